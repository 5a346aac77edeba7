/*
 * Tests how replication messages leave a node, using small in-memory egress and transport classes
 * in place of a network. One egress knows no peer, one transport implements only the single send,
 * and one egress keeps both ends of a session, so a datagram sealed by one end can be opened and
 * inspected with the other. Each test builds a runtime and runs its coroutines to completion
 * through block_on before checking what was recorded.
 */
#include "core/hulvo/replication_transport.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"
#include "support/runtime_support.h"
#include "wire/control_send.h"
#include "wire/session.h"

namespace zev {
namespace replication_transport_test {
namespace {

const ChannelId kChan = ChannelId::derive("orders");

// Both sends report success, so an error seen through this egress has to come from the failed peer
// lookup and not from sending.
class NoPeers final : public ControlEgress {
 public:
  uint64_t local_node_id() const override { return 1; }
  std::optional<ControlPeer> find_peer(uint64_t) override { return std::nullopt; }
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t, SharedBytes) override {
    co_return Status<AdapterError>();
  }
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t, SharedBytes) override {
    co_return Status<AdapterError>();
  }
};

TEST(ReplicationTransport, AnUnknownPeerIsAConnectionError) {
  auto rt = testing::make_runtime(1);
  NodeReplicationTransport t(std::make_shared<NoPeers>());
  // The trailing value() unwraps the result of block_on itself; what remains is the Status the
  // coroutine returned.
  auto sent = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                  auto r = co_await t.send_heartbeat(42, kChan, Heartbeat{});
                  co_return r;
                }).value();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, AdapterError::Kind::Connection);
  // The peer id is printed in hex: 42 is 2 * 16 + 10, hence 0x2a.
  EXPECT_EQ(sent.error().message(), "connection error: replication: peer 0x2a unknown");
  auto many = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                  // Two messages go to the same unknown peer, yet the batch yields one error with
                  // the same text as a single send.
                  std::vector<ReplicationBody> bodies{Heartbeat{}, Heartbeat{}};
                  auto r = co_await t.send_many(42, kChan, std::move(bodies));
                  co_return r;
                }).value();
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "connection error: replication: peer 0x2a unknown");
}

// Sends through `send` only, failing from the `fail_from`-th message on.
class OneByOne final : public ReplicationTransport {
 public:
  asio::awaitable<Status<AdapterError>> send(NodeId, ChannelId, ReplicationBody body) override {
    // The check runs before the push, so a refused message is never recorded. With fail_from at 2,
    // tails 0 and 1 are kept and the third call fails; as the vector then stops growing, later
    // calls fail too.
    if (sent.size() >= fail_from) co_return err(AdapterError::connection("send failed: no route"));
    // std::get throws for another alternative, so this transport must be given heartbeats only.
    // The tail serves as the mark that shows order.
    sent.push_back(std::get<Heartbeat>(body).tail);
    co_return Status<AdapterError>();
  }
  size_t fail_from = SIZE_MAX;
  std::vector<uint64_t> sent;
};

TEST(ReplicationTransport, SendManyByDefaultSendsInOrderUntilOneFails) {
  auto rt = testing::make_runtime(1);
  // Covers failure on the first message, failure midway, and no failure at all.
  for (size_t fail_from : {size_t{0}, size_t{2}, SIZE_MAX}) {
    SCOPED_TRACE(fail_from);
    OneByOne t;
    t.fail_from = fail_from;
    auto r = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                 std::vector<ReplicationBody> bodies;
                 for (uint64_t i = 0; i < 4; ++i) bodies.push_back(Heartbeat{i, ReplicaRole::Leader, 0});
                 auto s = co_await t.send_many(7, kChan, std::move(bodies));
                 co_return s;
               }).value();
    EXPECT_EQ(r.ok(), fail_from == SIZE_MAX);
    const std::vector<uint64_t> all{0, 1, 2, 3};
    // The clamp to 4 keeps the end iterator inside the vector when fail_from is SIZE_MAX. A value
    // of 0 expects nothing sent, and 2 expects {0, 1}.
    EXPECT_EQ(t.sent, std::vector<uint64_t>(all.begin(), all.begin() + std::min<size_t>(fail_from, 4)));
  }
}

// One peer with a real session; records the datagrams sent to it.
class OnePeer final : public ControlEgress {
 public:
  OnePeer() {
    // The two sessions take opposite halves of one handshake, which lets the second open what the
    // first seals.
    auto keys = testing::handshake_keys(1, 2);
    ours = std::make_shared<WireSession>(keys.initiator, 4, false, SystemClock::instance());
    theirs = std::make_shared<WireSession>(keys.responder, 4, false, SystemClock::instance());
  }
  uint64_t local_node_id() const override { return 1; }
  std::optional<ControlPeer> find_peer(uint64_t id) override {
    if (id != 2) return std::nullopt;
    return ControlPeer{ours, false, false};
  }
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t, SharedBytes d) override {
    sent.push_back(d.to_bytes());
    co_return Status<AdapterError>();
  }
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t, SharedBytes d) override {
    sent.push_back(d.to_bytes());
    co_return Status<AdapterError>();
  }
  asio::awaitable<DatagramsSent> send_datagrams(uint64_t, std::vector<SharedBytes> ds) override {
    // Counts calls, not datagrams, so a test can tell one batch from several single sends that
    // leave the same records.
    ++batches;
    for (const auto& d : ds) sent.push_back(d.to_bytes());
    co_return DatagramsSent{ds.size(), {}};
  }

  // The events of the datagrams recorded, opened in order.
  std::vector<Bytes> events() {
    // A datagram that fails to open or does not hold exactly one event is reported and skipped
    // without ending the test. The result is then shorter than the list of datagrams, so comparing
    // it with the expected list fails as well.
    std::vector<Bytes> out;
    for (Bytes& d : sent) {
      auto opened = theirs->receive_sealed(d);
      EXPECT_TRUE(opened.ok());
      if (!opened.ok()) continue;
      EXPECT_EQ(opened->header.subprotocol_id, kReplicationSubprotocol);
      auto evs = split_events(opened->plaintext, opened->header.event_count);
      EXPECT_EQ(evs.size(), 1u);
      if (evs.size() == 1) out.emplace_back(evs[0].begin(), evs[0].end());
    }
    return out;
  }

  std::shared_ptr<WireSession> ours, theirs;
  std::vector<Bytes> sent;
  int batches = 0;
};

// Messages written straight into their packets carry exactly the bytes of
// their encoding, one message an event, whether sent alone or together.
TEST(ReplicationTransport, EachMessageIsTheEventOfItsOwnPacketAloneOrTogether) {
  auto rt = testing::make_runtime(1);
  // The bodies mix large, one-byte and empty payloads with several message kinds, so packets of
  // very different sizes share one batch.
  SyncResponse part{10, 3, 77, {}};
  part.entries.push_back(ChunkEntry{10, HulvoBytes(Bytes(4000, 0x11))});
  part.entries.push_back(ChunkEntry{11, HulvoBytes(Bytes(1, 0x22))});
  const std::vector<ReplicationBody> bodies{
      part,
      SyncResponse{12, 3, 77, {}},
      SyncPiece{77, 12, 3, 9000, 0, HulvoBytes(Bytes(5000, 0x33))},
      SyncNack{5, NackReason::Backpressure, 3, 78, "busy"},
      Heartbeat{12, ReplicaRole::Leader, 99},
      SyncRequest{12, kSyncRequestBudget, 79, SyncClass::Normal},
  };
  std::vector<Bytes> expected;
  for (const auto& b : bodies) expected.push_back(encode_replication_message(kChan, b));

  auto egress = std::make_shared<OnePeer>();
  NodeReplicationTransport t(egress);
  auto alone = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                   for (const auto& b : bodies) {
                     // The send consumes its argument, and the same bodies are needed again for
                     // the batched round.
                     ReplicationBody copy = b;
                     auto s = co_await t.send(2, kChan, std::move(copy));
                     if (!s.ok()) co_return s;
                   }
                   co_return Status<AdapterError>();
                 }).value();
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(egress->batches, 0);
  EXPECT_EQ(egress->events(), expected);

  // Without this, events() would go over the first round's datagrams again ahead of the new ones.
  egress->sent.clear();
  auto together = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                      std::vector<ReplicationBody> copy = bodies;
                      auto s = co_await t.send_many(2, kChan, std::move(copy));
                      co_return s;
                    }).value();
  ASSERT_TRUE(together.ok());
  EXPECT_EQ(egress->batches, 1);
  EXPECT_EQ(egress->events(), expected);
  // Each packet takes one sequence number from the session's stream, and both rounds share that
  // stream: 6 sent alone plus 6 together gives 12.
  EXPECT_EQ(egress->ours->streams().get(kReplicationSubprotocol)->next_send_seq.load(), 2 * bodies.size());
}

}  // namespace
}  // namespace replication_transport_test
}  // namespace zev
