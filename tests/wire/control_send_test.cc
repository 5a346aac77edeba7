#include "wire/control_send.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/handshake_keys.h"

namespace zev {
namespace {

constexpr uint64_t kSelf = 0xAAAABBBB00001111;
constexpr uint64_t kPeer = 0x99998888CCCC2222;

// A node with one peer; records what its egress was asked to send.
class FakeNode final : public ControlEgress {
 public:
  FakeNode() {
    auto keys = testing::handshake_keys(kSelf, kPeer);
    ours = std::make_shared<WireSession>(keys.initiator, 4, false, clock);
    theirs = std::make_shared<WireSession>(keys.responder, 4, false, clock);
  }

  uint64_t local_node_id() const override { return kSelf; }
  std::optional<ControlPeer> find_peer(uint64_t id) override {
    if (id != kPeer) return std::nullopt;
    return ControlPeer{ours, routed, relayed};
  }
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t id, SharedBytes d) override {
    sent.push_back({id, false, d.to_bytes()});
    if (fail || (fail_at && sent.size() == *fail_at + 1)) {
      co_return err(AdapterError::connection("send failed: no route"));
    }
    co_return Status<AdapterError>();
  }
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t id, SharedBytes d) override {
    sent.push_back({id, true, d.to_bytes()});
    if (!relay_path) co_return err(AdapterError::connection("relay tunnel closed"));
    co_return Status<AdapterError>();
  }

  struct Sent {
    uint64_t peer;
    bool relayed;
    Bytes datagram;
  };
  ManualClock clock;
  std::shared_ptr<WireSession> ours, theirs;
  bool routed = false, relayed = false, fail = false, relay_path = true;
  std::optional<size_t> fail_at;  // the datagram (counted from the first sent) that fails
  std::vector<Sent> sent;
};

Status<AdapterError> send(FakeNode& node, uint64_t peer, SubprotocolId s, Bytes payload) {
  asio::io_context io;
  std::optional<Status<AdapterError>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await send_subprotocol_frame(node, peer, s, std::move(payload));
      },
      asio::detached);
  io.run();
  return std::move(*result);
}

Status<AdapterError> send_all(FakeNode& node, uint64_t peer, SubprotocolId s,
                              std::vector<Bytes> payloads) {
  asio::io_context io;
  std::optional<Status<AdapterError>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await send_subprotocol_frames(node, peer, s, std::move(payloads));
      },
      asio::detached);
  io.run();
  return std::move(*result);
}

// Opens a datagram the fake recorded; its one event, or nothing.
std::optional<Bytes> open_event(FakeNode& node, size_t i, uint64_t expect_seq) {
  Bytes d = node.sent.at(i).datagram;
  MutableByteSpan packet(d);
  if (is_routed_datagram(d)) packet = packet.subspan(kRoutingHeaderSize);
  auto opened = node.theirs->receive_sealed(packet);
  if (!opened.ok()) return std::nullopt;
  EXPECT_EQ(opened->header.stream_seq, expect_seq);
  auto events = split_events(opened->plaintext, opened->header.event_count);
  if (events.size() != 1) return std::nullopt;
  return Bytes(events[0].begin(), events[0].end());
}

TEST(ControlSend, UnknownPeer) {
  FakeNode node;
  auto r = send(node, 12345, 0x0C00, {1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection error: unknown peer");
  EXPECT_TRUE(node.sent.empty());
}

TEST(ControlSend, DirectFrameOpensAtThePeer) {
  FakeNode node;
  node.clock.advance(std::chrono::nanoseconds(1000));
  ASSERT_TRUE(send(node, kPeer, 0x0C00, Bytes(100, 7)).ok());
  ASSERT_TRUE(send(node, kPeer, 0x0C00, Bytes(5, 8)).ok());
  ASSERT_EQ(node.sent.size(), 2u);
  EXPECT_FALSE(node.sent[0].relayed);
  for (uint64_t i = 0; i < 2; ++i) {
    Bytes d = node.sent[i].datagram;
    auto opened = node.theirs->receive_sealed(d);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->header.subprotocol_id, 0x0C00);
    EXPECT_EQ(opened->header.stream_id, 0x0C00u);
    EXPECT_EQ(opened->header.stream_seq, i);
    EXPECT_EQ(opened->header.flags, 0);
    auto events = split_events(opened->plaintext, opened->header.event_count);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), i == 0 ? 100u : 5u);
  }
  auto stream = node.ours->streams().get(0x0C00);
  EXPECT_EQ(stream->bytes_sent, 100u + 88 + 5 + 88);
  EXPECT_EQ(stream->credit, 65536u - 281);
  EXPECT_EQ(stream->last_activity_ns, node.ours->streams().mono_ns());
  EXPECT_EQ(node.ours->last_activity_ns, node.ours->streams().mono_ns());
}

TEST(ControlSend, CreditChargeBySubprotocol) {
  struct Case {
    SubprotocolId s;
    uint32_t charge;
  };
  const Case cases[] = {
      {0x0400, 98}, {0x0702, 98}, {0x0A00, 98}, {0x0C04, 98}, {0x1100, 98},
      {0x0A01, 0},  {0x0B00, 0},  {0x0B03, 0},  {0x0703, 0},  {0x0C02, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_credit_charge(c.s, 10), c.charge) << std::hex << c.s;
    FakeNode node;
    ASSERT_TRUE(send(node, kPeer, c.s, Bytes(10, 1)).ok());
    auto stream = node.ours->streams().get(c.s);
    EXPECT_EQ(stream->bytes_sent, c.charge) << std::hex << c.s;
    EXPECT_EQ(stream->next_send_seq, 1u);  // the sequence is taken either way
  }
  EXPECT_EQ(control_credit_charge(0x0C00, size_t{UINT32_MAX}), UINT32_MAX);
}

// A frame is one event of one packet: the largest that fits goes (routed or
// not), one byte more is an error before anything is charged or sent.
TEST(ControlSend, OversizedFrameIsAnErrorNotAnAbort) {
  for (bool routed : {false, true}) {
    SCOPED_TRACE(routed);
    FakeNode node;
    node.routed = routed;
    ASSERT_TRUE(send(node, kPeer, 0x0C00, Bytes(kMaxChunk, 1)).ok());
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(node.sent[0].datagram.size(), kMaxPacket + (routed ? kRoutingHeaderSize : 0));
    auto r = send(node, kPeer, 0x0C00, Bytes(kMaxChunk + 1, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "fatal error: control frame of 8105 bytes exceeds the 8104-byte limit of one packet");
    EXPECT_EQ(node.sent.size(), 1u);
    auto stream = node.ours->streams().get(0x0C00);
    EXPECT_EQ(stream->bytes_sent, kMaxChunk + 88);
    EXPECT_EQ(stream->next_send_seq, 1u);
    // A frame for a subprotocol not yet used opens no stream.
    EXPECT_FALSE(send(node, kPeer, 0x0500, Bytes(20000, 1)).ok());
    EXPECT_FALSE(node.ours->streams().get(0x0500));
  }
}

TEST(ControlSend, RoutedPeerGetsARoutingHeader) {
  FakeNode node;
  node.routed = true;
  ASSERT_TRUE(send(node, kPeer, 0x0500, {1, 2, 3}).ok());
  ASSERT_EQ(node.sent.size(), 1u);
  Bytes d = node.sent[0].datagram;
  ASSERT_TRUE(is_routed_datagram(d));
  auto rh = RoutingHeader::read(d);
  EXPECT_EQ(rh->ttl, 8);
  EXPECT_EQ(rh->hop_count, 0);
  EXPECT_EQ(rh->flags.bits, 0);
  EXPECT_EQ(rh->reserved, 0);
  EXPECT_EQ(rh->source_id, 0x00001111u);
  EXPECT_EQ(rh->destination, kPeer);
  auto opened = node.theirs->receive_sealed(MutableByteSpan(d).subspan(kRoutingHeaderSize));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.subprotocol_id, 0x0500);
}

TEST(ControlSend, RelayedPeerIsSentThroughItsRelayPath) {
  FakeNode node;
  node.relayed = true;
  ASSERT_TRUE(send(node, kPeer, 0x0C00, {4}).ok());
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_TRUE(node.sent[0].relayed);
  EXPECT_TRUE(node.theirs->receive_sealed(node.sent[0].datagram).ok());

  node.relay_path = false;  // no relay path: the error comes back
  auto r = send(node, kPeer, 0x0C00, {4});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection error: relay tunnel closed");
}

TEST(ControlSend, FailedSendGivesCreditAndSequenceBack) {
  FakeNode node;
  ASSERT_TRUE(send(node, kPeer, 0x0C00, Bytes(12, 0)).ok());
  const uint64_t activity = node.ours->last_activity_ns;
  node.clock.advance(std::chrono::nanoseconds(5000));
  node.fail = true;
  auto r = send(node, kPeer, 0x0C00, Bytes(50, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection error: send failed: no route");
  auto stream = node.ours->streams().get(0x0C00);
  EXPECT_EQ(stream->bytes_sent, 100u);  // only the first frame's charge
  EXPECT_EQ(stream->credit, 65536u - 100);
  EXPECT_EQ(stream->next_send_seq, 1u);
  EXPECT_EQ(node.ours->last_activity_ns, activity);
}

// A batch is the single sends in one go: each frame its own packet, in
// order, on consecutive sequences, each charged; routed or relayed alike.
TEST(ControlSendBatch, EveryFrameSealedInOrderAndChargedEach) {
  struct Case {
    const char* name;
    bool routed, relayed;
  };
  const Case cases[] = {{"direct", false, false}, {"routed", true, false}, {"relayed", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    node.routed = c.routed;
    node.relayed = c.relayed;
    ASSERT_TRUE(send(node, kPeer, 0x0E00, Bytes(7, 0xEE)).ok());  // sequence 0
    std::vector<Bytes> payloads;
    for (uint8_t i = 0; i < 5; ++i) payloads.push_back(Bytes(i == 2 ? kMaxChunk : 10u + i, i));
    const std::vector<Bytes> expected = payloads;
    ASSERT_TRUE(send_all(node, kPeer, 0x0E00, payloads).ok());
    ASSERT_EQ(node.sent.size(), 6u);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(node.sent[i + 1].relayed, c.relayed);
      EXPECT_EQ(is_routed_datagram(node.sent[i + 1].datagram), c.routed);
      auto event = open_event(node, i + 1, i + 1);
      ASSERT_TRUE(event);
      EXPECT_EQ(*event, expected[i]);
    }
    auto stream = node.ours->streams().get(0x0E00);
    uint64_t charged = 7 + 88;
    for (const auto& p : expected) charged += p.size() + 88;
    EXPECT_EQ(stream->bytes_sent, charged);
    EXPECT_EQ(stream->credit, 65536u - charged);
    EXPECT_EQ(stream->next_send_seq, 6u);
  }
}

// The egress stops at a frame: the frames before it stay charged, that
// frame and the later ones give credit and sequence back, so the next send
// takes the sequence after the last frame that went.
TEST(ControlSendBatch, AFailedFrameGivesItsCreditAndTheRestsBack) {
  struct Case {
    size_t fail_at;
  };
  for (const Case c : {Case{0}, Case{2}, Case{4}}) {
    SCOPED_TRACE(c.fail_at);
    FakeNode node;
    node.fail_at = c.fail_at;
    std::vector<Bytes> payloads;
    for (size_t i = 0; i < 5; ++i) payloads.push_back(Bytes(100 * (i + 1), 1));
    const uint64_t before = node.ours->last_activity_ns;
    node.clock.advance(std::chrono::nanoseconds(5000));
    auto r = send_all(node, kPeer, 0x0C00, payloads);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "connection error: send failed: no route");
    EXPECT_EQ(node.sent.size(), c.fail_at + 1);  // nothing after the failure is tried
    uint64_t kept = 0;
    for (size_t i = 0; i < c.fail_at; ++i) kept += 100 * (i + 1) + 88;
    auto stream = node.ours->streams().get(0x0C00);
    EXPECT_EQ(stream->bytes_sent, kept);
    EXPECT_EQ(stream->credit, 65536u - kept);
    EXPECT_EQ(stream->next_send_seq, c.fail_at);
    // Activity is stamped only when something went.
    EXPECT_EQ(node.ours->last_activity_ns == before, c.fail_at == 0);

    node.fail_at.reset();
    node.sent.clear();
    ASSERT_TRUE(send(node, kPeer, 0x0C00, Bytes(3, 3)).ok());
    ASSERT_TRUE(open_event(node, 0, c.fail_at));
  }
}

// An oversized frame anywhere fails the batch before anything is charged,
// sent or opened; an empty batch sends nothing; an unknown peer is refused.
TEST(ControlSendBatch, RefusedBeforeAnythingIsCharged) {
  FakeNode node;
  std::vector<Bytes> payloads{Bytes(10, 1), Bytes(kMaxChunk + 1, 2), Bytes(10, 3)};
  auto r = send_all(node, kPeer, 0x0500, payloads);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "fatal error: control frame of 8105 bytes exceeds the 8104-byte limit of one packet");
  EXPECT_TRUE(node.sent.empty());
  EXPECT_FALSE(node.ours->streams().get(0x0500));

  EXPECT_TRUE(send_all(node, kPeer, 0x0500, {}).ok());
  EXPECT_TRUE(node.sent.empty());

  auto unknown = send_all(node, 12345, 0x0500, {Bytes(1)});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "connection error: unknown peer");
  EXPECT_FALSE(node.ours->streams().get(0x0500));
}

}  // namespace
}  // namespace zev
