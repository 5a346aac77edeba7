#include "core/zori/inbound/migration_arm.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/compute/migration_message.h"
#include "platform/log_capture.h"

namespace zev {
namespace migration_arm_test {
namespace {

constexpr NodeId kLocal = 0x10;
constexpr NodeId kPeer = 0x20;
constexpr const char* kLoopbackExceeded =
    "migration handler loopback exceeded MAX_MIGRATION_LOOPBACK_DEPTH; dropping remaining queue to keep the dispatch "
    "task responsive to other peers. A correct handler should converge in a small bounded number of self-bounces.";
constexpr const char* kMultiEvent =
    "migration subprotocol received multi-event frame (protocol design is single-event per frame); processing each "
    "message in order";

Bytes message(uint64_t origin, MigrationMessage::Body body) { return MigrationMessage{origin, std::move(body)}.encode().value(); }

// Answers each message by a scripted rule and records what it saw.
struct ScriptedService : MigrationService {
  std::function<Result<MigrationSends, std::string>(ByteSpan, NodeId)> rule;
  std::vector<std::pair<NodeId, Bytes>> seen;
  Result<MigrationSends, std::string> handle_event(ByteSpan event, NodeId from) override {
    seen.emplace_back(from, Bytes(event.begin(), event.end()));
    return rule(event, from);
  }
  void peer_lost(NodeId) override {}
  void expire_stalled() override {}
};

struct Arm {
  Arm() {
    tables.slot = std::make_shared<MigrationServiceSlot>();
    tables.local = kLocal;
    tables.send = [this](NodeId to, std::vector<Bytes> list) { sent.emplace_back(to, std::move(list)); };
  }
  void dispatch(std::vector<Bytes> events, NodeId from = kPeer) {
    std::vector<ByteSpan> spans(events.begin(), events.end());
    dispatch_migration(tables, spans, from);
  }
  MigrationArmTables tables;
  std::vector<std::pair<NodeId, std::vector<Bytes>>> sent;
};

TEST(MigrationArm, WithoutAServiceOnlySnapshotRequestsAreRefused) {
  struct Case {
    const char* name;
    Bytes event;
    bool answered;
  };
  const Case cases[] = {
      {"TakeSnapshot", message(0x77, MigrationTakeSnapshot{5}), true},
      {"SnapshotReady", message(0x77, MigrationMessage::SnapshotReady{1, 0, 1, Bytes{1}}), true},
      {"CutoverNotify", message(0x77, MigrationMessage::CutoverNotify{5}), false},
      {"ActivateTarget", message(0x77, MigrationMessage::ActivateTarget{}), false},
      {"a TakeSnapshot cut short", Bytes{0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm arm;
    arm.dispatch({c.event});
    if (!c.answered) {
      EXPECT_TRUE(arm.sent.empty());
      continue;
    }
    ASSERT_EQ(arm.sent.size(), 1u);
    EXPECT_EQ(arm.sent[0].first, kPeer);
    ASSERT_EQ(arm.sent[0].second.size(), 1u);
    EXPECT_EQ(arm.sent[0].second[0],
              message(0x77, MigrationMessage::MigrationFailed{{MigrationFailureReason::Kind::NoComputeRuntime, {}, 0}}));
  }
}

// Messages for this node go straight back into the service, at most 32 per
// received message; the count starts again with the next event.
TEST(MigrationArm, LoopbacksAreBoundedPerReceivedMessage) {
  Arm arm;
  auto service = std::make_shared<ScriptedService>();
  const Bytes ping = message(1, MigrationMessage::CleanupComplete{});
  const Bytes to_peer = message(1, MigrationMessage::ActivateAck{3});
  // The received message loops back once; every loopback loops back again
  // and queues one message for the peer behind that.
  service->rule = [&](ByteSpan, NodeId from) -> Result<MigrationSends, std::string> {
    if (from == kPeer) return MigrationSends{{kLocal, ping}};
    return MigrationSends{{kLocal, ping}, {kPeer, to_peer}};
  };
  arm.tables.slot->set(service);
  LogCapture logs;
  arm.dispatch({ping, ping});
  // Per event: the received message and 32 loopbacks.
  EXPECT_EQ(service->seen.size(), 2u * 33u);
  EXPECT_EQ(logs.count(kLoopbackExceeded), 2u);
  EXPECT_EQ(logs.count(kMultiEvent), 1u);
  for (const CapturedLog& r : logs.records()) {
    if (r.message != kLoopbackExceeded) continue;
    EXPECT_EQ(r.field("depth"), "33");
    EXPECT_EQ(r.field("cap"), "32");
  }
  // 32 loopbacks queued 32 messages for the peer; the last was still queued
  // at the 33rd loopback and went with it. One list per event.
  ASSERT_EQ(arm.sent.size(), 2u);
  for (const auto& [to, list] : arm.sent) {
    EXPECT_EQ(to, kPeer);
    EXPECT_EQ(list.size(), 31u);
  }
}

TEST(MigrationArm, OutputsLeaveInOrderOneListPerPeer) {
  Arm arm;
  auto service = std::make_shared<ScriptedService>();
  const Bytes a = message(1, MigrationMessage::RestoreComplete{1});
  const Bytes b = message(1, MigrationMessage::RestoreComplete{2});
  const Bytes self = message(1, MigrationMessage::CleanupComplete{});
  const Bytes c = message(1, MigrationMessage::RestoreComplete{3});
  service->rule = [&](ByteSpan event, NodeId from) -> Result<MigrationSends, std::string> {
    if (from == kLocal) return MigrationSends{{0x30, c}};
    if (Bytes(event.begin(), event.end()) == a) return err(std::string("refused"));
    return MigrationSends{{0x30, a}, {kLocal, self}, {0x40, b}, {0x30, b}};
  };
  arm.tables.slot->set(service);
  LogCapture logs;
  arm.dispatch({message(1, MigrationMessage::ActivateTarget{})});
  ASSERT_EQ(arm.sent.size(), 2u);
  EXPECT_EQ(arm.sent[0], (std::pair<NodeId, std::vector<Bytes>>{0x30, {a, b, c}}));
  EXPECT_EQ(arm.sent[1], (std::pair<NodeId, std::vector<Bytes>>{0x40, {b}}));
  EXPECT_EQ(service->seen[1].first, kLocal);

  // A refusal is logged and nothing leaves for it.
  arm.sent.clear();
  arm.dispatch({a});
  EXPECT_TRUE(arm.sent.empty());
  EXPECT_EQ(logs.count("migration handler error"), 1u);
  EXPECT_EQ(logs.count(kMultiEvent), 0u);
}

// Hands out its messages one at a time.
struct ListRun : MigrationMessageRun {
  explicit ListRun(std::vector<Bytes> m) : messages(std::move(m)) {}
  std::optional<SharedBytes> next() override {
    if (at == messages.size()) return std::nullopt;
    return SharedBytes::copy_of(messages[at++]);
  }
  size_t remaining() const override { return messages.size() - at; }
  std::vector<Bytes> messages;
  size_t at = 0;
};

struct RecordingSender : MigrationSender {
  void send(NodeId peer, std::vector<Bytes> messages) override { lists.emplace_back(peer, std::move(messages)); }
  void send_run(NodeId peer, std::shared_ptr<MigrationMessageRun> run) override {
    lists.emplace_back(peer, std::vector<Bytes>{});
    runs.push_back(std::move(run));
  }
  void forget(NodeId) override {}
  std::vector<std::pair<NodeId, std::vector<Bytes>>> lists;  // a run: an empty list in its place
  std::vector<std::shared_ptr<MigrationMessageRun>> runs;
};

// A run keeps its place among a peer's messages: a sender takes it whole,
// to make its messages as they leave; without one its messages are made at
// once; one addressed to this node is fed back message by message.
TEST(MigrationArm, RunsKeepTheirPlace) {
  const Bytes a = message(1, MigrationMessage::RestoreComplete{1});
  const Bytes x = message(1, MigrationMessage::RestoreComplete{2});
  const Bytes y = message(1, MigrationMessage::RestoreComplete{3});
  const Bytes b = message(1, MigrationMessage::RestoreComplete{4});
  const Bytes c = message(1, MigrationMessage::RestoreComplete{5});
  const Bytes self = message(1, MigrationMessage::CleanupComplete{});
  for (bool with_sender : {false, true}) {
    SCOPED_TRACE(with_sender ? "with a sender" : "without a sender");
    Arm arm;
    auto service = std::make_shared<ScriptedService>();
    service->rule = [&](ByteSpan, NodeId from) -> Result<MigrationSends, std::string> {
      if (from == kLocal) return MigrationSends{{0x30, c, nullptr}};
      return MigrationSends{{0x30, a, nullptr},
                            {0x30, {}, std::make_shared<ListRun>(std::vector<Bytes>{x, y})},
                            {kLocal, {}, std::make_shared<ListRun>(std::vector<Bytes>{self, self})},
                            {0x30, b, nullptr}};
    };
    arm.tables.slot->set(service);
    auto sender = std::make_shared<RecordingSender>();
    if (with_sender) arm.tables.slot->set_sender(sender);
    arm.dispatch({message(1, MigrationMessage::ActivateTarget{})});
    ASSERT_EQ(service->seen.size(), 3u);  // the received message and two loopbacks
    EXPECT_EQ(service->seen[1], (std::pair<NodeId, Bytes>{kLocal, self}));
    if (!with_sender) {
      ASSERT_EQ(arm.sent.size(), 1u);
      EXPECT_EQ(arm.sent[0], (std::pair<NodeId, std::vector<Bytes>>{0x30, {a, x, y, b, c, c}}));
      continue;
    }
    EXPECT_TRUE(arm.sent.empty());
    using List = std::pair<NodeId, std::vector<Bytes>>;
    EXPECT_EQ(sender->lists, (std::vector<List>{{0x30, {a}}, {0x30, {}}, {0x30, {b, c, c}}}));
    ASSERT_EQ(sender->runs.size(), 1u);
    EXPECT_EQ(sender->runs[0]->remaining(), 2u);  // nothing made before it leaves
  }

  // Expanded for a caller that wants plain messages.
  MigrationSends expanded = expand_migration_runs(
      {{0x30, a, nullptr}, {0x40, {}, std::make_shared<ListRun>(std::vector<Bytes>{x, y})}});
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_EQ(expanded[1].to, 0x40u);
  EXPECT_EQ(expanded[2].message, y);
  EXPECT_FALSE(expanded[2].run);
}

}  // namespace
}  // namespace migration_arm_test
}  // namespace zev
