/*
 * Runs two live nodes over a real connection and sends signed fold records from A to B, then looks
 * at B's fold tables and its log. The fixture connects the nodes but leaves identity proof to each
 * test, so both the unpinned and the pinned sender can be tried. Sending and applying happen at
 * different times, so a test waits for a log line before it reads the tables.
 */
#include "core/zori/inbound/fold_arm.h"

#include <gtest/gtest.h>

#include "core/zori/egress/peer_failure.h"
#include "live_node_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using namespace inbound_test;

// A signs its own records; B takes them once it has pinned A.
struct FoldArmLive : ::testing::Test {
  // Declared before the nodes, so it is destroyed after them.
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::unique_ptr<LiveNode> a;
  std::unique_ptr<LiveNode> b;

  void SetUp() override {
    a = start_live_node(*rt);
    b = start_live_node(*rt);
    auto r = connect_live_node(*rt, *a, *b);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void prove() {
    auto s = prove_live_identity(*rt, *a, *b);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // Runs even when SetUp fails an assertion, hence the null checks. The nodes stop first because
  // stopping them needs the runtime.
  void TearDown() override {
    if (b) stop_live_node(*rt, *b);
    if (a) stop_live_node(*rt, *a);
    rt->stop();
  }
  Bytes record(uint16_t kind, uint64_t generation, std::variant<CapabilityBody, ResourceRecord, IslandRecord> body) {
    FoldEnvelope e;
    e.kind = kind;
    e.node_id = a->id();
    e.generation = generation;
    e.ttl_secs = 300;
    e.body = std::move(body);
    // Signed last, since a field changed after this point would no longer match the signature.
    const Signature sig = a->node->keypair()->sign(e.signed_bytes());
    e.signature.assign(sig.begin(), sig.end());
    return e.encode();
  }
  void send(std::vector<Bytes> events) {
    auto s = send_frame(*rt, *a, b->id(), subprotocol::kFolds, std::move(events));
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
};

TEST_F(FoldArmLive, UnpinnedSenderIsDroppedWithOneLinePerPacket) {
  LogCapture logs;
  CapabilityBody body;
  body.tags = {"x"};
  // Both records carry A's genuine signature, so the missing pin is what drops them.
  send({record(1, 1, body), record(1, 2, body)});  // two packets
  ASSERT_TRUE(eventually([&] { return logs.count("fold: missing peer EntityId, drop frame") >= 2; }));
  // The wait ends at two or more lines; this then rejects a third.
  EXPECT_EQ(logs.count("fold: missing peer EntityId, drop frame"), 2u);
  EXPECT_EQ(logs.count("fold: drop frame"), 0u);
  auto lines = logs.records();
  for (const auto& l : lines) {
    if (l.message != "fold: missing peer EntityId, drop frame") continue;
    EXPECT_EQ(l.level, LogLevel::Debug);
    EXPECT_EQ(l.field("from_node"), std::to_string(a->id()));
  }
  EXPECT_EQ(b->node->folds().capability->size(), 0u);
}

TEST_F(FoldArmLive, PinnedPeersRecordsAreAppliedAndRemovedWithIt) {
  prove();
  CapabilityBody cap;
  cap.tags = {std::string(kStreamAckRangesTag), "software.tool.0.tool_id=search"};
  ResourceRecord res;
  res.resource = 5;
  res.state.kind = ResourceState::Kind::Held;
  res.state.holder = a->id();
  IslandRecord isl;
  isl.island = 6;
  isl.owner = a->id();
  isl.weight = 1;
  LogCapture logs;
  Bytes forged = record(1, 3, cap);
  forged.back() ^= 1;  // the last signature byte
  AckRangeSupport& ack = *b->egress_node->stream_control->ack_ranges;
  EXPECT_FALSE(ack.node_supports(a->id()));
  // The forged record goes last and the wait below is for its log line, so the table checks count
  // on the three good ones having been handled by then.
  send({record(1, 1, cap), record(3, 1, res), record(4, 1, isl), forged});
  const NodeFolds& folds = b->node->folds();
  ASSERT_TRUE(eventually([&] { return logs.count("fold: drop frame") == 1; }));
  EXPECT_TRUE(folds.capability->find_entry({0, a->id()}));
  EXPECT_TRUE(folds.resource->find(5));
  EXPECT_TRUE(folds.island->find(6));
  for (const auto& l : logs.records()) {
    if (l.message == "fold: drop frame") {
      EXPECT_EQ(l.field("error"), "wire / verify / apply failed: signature verification failed");
    }
  }
  ack.forget(a->id());  // the stream tasks may have cached the answer before
  EXPECT_TRUE(ack.node_supports(a->id()));

  // The failure is handed over directly, so the test need not wait for a detector to give A up.
  LivenessEvent dead;
  dead.node = a->id();
  on_peer_failure(*b->egress_node, dead);
  EXPECT_FALSE(folds.capability->find_entry({0, a->id()}));
  EXPECT_EQ(folds.capability->stats().removed.load(), 1u);
}

}  // namespace
}  // namespace zev
