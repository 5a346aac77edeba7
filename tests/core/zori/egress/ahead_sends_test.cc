#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/zori/egress/ahead_sends.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/retained_packet.h"
#include "core/zori/egress/stream_control.h"
#include "egress_test_support.h"
#include "platform/notify.h"
#include "stream_pair_support.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

namespace zev {
namespace ahead_sends_test {
namespace {

using egress_test::Endpoint;
using egress_test::SeenPacket;
using egress_test::StreamPair;

constexpr StreamId kStream = 0x2000000000000077ULL;
constexpr size_t kSlice = 8000;
// Credit one slice takes: the slice and its length.
constexpr uint64_t kCost = kSlice + 4;
// Packets kControlStreamWindow holds.
constexpr size_t kPerWindow = kControlStreamWindow / kCost;

std::vector<SeenPacket> data_of(const std::vector<SeenPacket>& all) {
  std::vector<SeenPacket> out;
  for (const SeenPacket& p : all) {
    if (p.header.subprotocol_id == 0x0000) out.push_back(p);
  }
  return out;
}

struct Queue {
  std::shared_ptr<AheadPackets> packets;
  SharedBytes slab;  // every slice is cut from it
};

// `count` slices of one slab sealed ahead on A's stream, registered where
// A's receive path looks for them.
Queue seal_slices(StreamPair& p, size_t count, size_t refill_below) {
  Endpoint& a = p.a;
  const PeerRoute route = route_to_peer(*a.layer->peers->get(p.b.id), a.ctx->routing_id());
  StreamPacketSend send{a.ctx->transport, route, a.session, kStream, &p.clock};
  Queue q;
  q.packets = std::make_shared<AheadPackets>(send, a.session->streams().get(kStream), refill_below);
  Bytes bytes(count * kSlice);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / kSlice);
  q.slab = SharedBytes::copy_of(bytes);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(q.packets->seal({q.slab.slice(i * kSlice, kSlice)}).ok());
  return q;
}

// B takes what came and grants it; A's receive path applies the grant.
// The packets B took.
std::vector<SeenPacket> round_trip(StreamPair& p) {
  std::vector<SeenPacket> got = data_of(p.pump(p.b));
  p.grant_cycle(p.b);
  (void)p.pump(p.a);
  return got;
}

TEST(AheadSends, AGrantSendsTheWaitingPacketsFromTheReceivePathNeverPastTheWindow) {
  struct Case {
    std::string name;
    size_t packets;
    size_t refill_below;  // the sender is woken once fewer are queued
  };
  const Case cases[] = {
      {"three windows", 3 * kPerWindow, 1},
      {"a window and a half", kPerWindow + kPerWindow / 2, 1},
      {"the sender wakes to refill", 3 * kPerWindow, kPerWindow + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    p.open_reliable(kStream);
    p.a.ctx->ahead = std::make_shared<AheadSends>();
    Queue q = seal_slices(p, c.packets, c.refill_below);
    const AheadRegistration registered(p.a.ctx->ahead, p.a.session->session_id(), kStream, q.packets);
    StreamState& s = *p.a.session->streams().get(kStream);
    const Notify& room = *s.room;

    // Only what the window holds leaves; the rest waits sealed.
    EXPECT_EQ(q.packets->send_now(), kPerWindow);
    EXPECT_EQ(q.packets->queued(), c.packets - kPerWindow);
    std::vector<uint64_t> seqs;
    size_t left = c.packets - kPerWindow;
    while (seqs.size() < c.packets) {
      const uint64_t epoch = room.epoch();
      const size_t queued = q.packets->queued();
      // No task runs: each grant's packets are sent by the path that
      // applied it, as far as the grant made room and no further.
      std::vector<SeenPacket> got = round_trip(p);
      ASSERT_FALSE(got.empty());
      for (const SeenPacket& d : got) {
        seqs.push_back(d.header.stream_seq);
        ASSERT_EQ(d.events.size(), 1u);
        EXPECT_EQ(d.events[0], Bytes(kSlice, static_cast<uint8_t>(d.header.stream_seq)));
      }
      const size_t now_sent = std::min(left, kPerWindow);
      EXPECT_EQ(q.packets->queued(), queued - now_sent);
      EXPECT_LE(q.packets->sent() * kCost, p.b.consumed[kStream] + kControlStreamWindow);
      // The sender hears of the room only once it has something to refill.
      EXPECT_EQ(room.epoch() != epoch, q.packets->queued() < c.refill_below);
      left -= now_sent;
    }
    std::vector<uint64_t> want(c.packets);
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(seqs, want);
    EXPECT_EQ(p.b.accepted[kStream], want);
    EXPECT_EQ(q.packets->queued(), 0u);
  }
}

// Drops the stream data packet of one sequence, once.
class DropSeq final : public SendFaults {
 public:
  explicit DropSeq(uint64_t seq) : seq_(seq) {}
  Action decide(const SocketAddr&, ByteSpan datagram) override {
    auto h = PacketHeader::parse(datagram);
    if (!h || h->subprotocol_id != 0 || h->stream_seq != seq_ || dropped_) return {};
    dropped_ = true;
    return {Action::Kind::Drop, {}};
  }

 private:
  uint64_t seq_;
  bool dropped_ = false;
};

// The peer's grants count what it holds behind a gap, but its hold takes
// only its window past its cursor: the receive path's sends stop there, so
// nothing it sends is dropped for want of room and sent again.
TEST(AheadSends, BehindAGapTheSendsStayWithinWhatThePeerHolds) {
  StreamPair p;
  p.open_reliable(kStream);
  p.a.ctx->ahead = std::make_shared<AheadSends>();
  Queue q = seal_slices(p, 3 * kPerWindow, 1);
  const AheadRegistration registered(p.a.ctx->ahead, p.a.session->session_id(), kStream, q.packets);
  p.a.ctx->transport.set_faults(std::make_shared<DropSeq>(1));
  EXPECT_EQ(q.packets->send_now(), kPerWindow);
  p.a.ctx->transport.set_faults(nullptr);
  // Sequence 1 is missing: everything else of the window is held and granted.
  std::vector<SeenPacket> held = round_trip(p);
  ASSERT_EQ(held.size(), kPerWindow - 1);
  std::vector<SeenPacket> more = data_of(p.pump(p.b));
  ASSERT_FALSE(more.empty());
  // The gap's own packet comes again too, sent for the peer's gap report.
  uint64_t highest = 0;
  for (const SeenPacket& d : more) {
    SCOPED_TRACE(d.header.stream_seq);
    EXPECT_LE((d.header.stream_seq - 1) * kCost, kControlStreamWindow);
    highest = std::max(highest, d.header.stream_seq);
  }
  EXPECT_EQ(highest, 1 + kControlStreamWindow / kCost);
}

TEST(AheadSends, APacketWhoseSequenceOrNonceMovedIsSealedAgainBeforeItLeaves) {
  struct Case {
    std::string name;
    size_t other_packets;   // sent on the stream past the queue
    size_t other_session;   // sent on another stream of the session
  };
  const Case cases[] = {
      {"a send on the stream took the next sequence", 1, 0},
      {"the session moved half a replay window on", 0, AntiReplayWindow::kWindowSize / 2},
  };
  constexpr StreamId kOther = 0x99;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    p.open_reliable(kStream);
    p.a.session->streams().open_stream(kOther, 0, 1, UINT32_MAX);
    p.a.ctx->ahead = std::make_shared<AheadSends>();
    Queue q = seal_slices(p, 2 * kPerWindow, 1);
    const AheadRegistration registered(p.a.ctx->ahead, p.a.session->session_id(), kStream, q.packets);
    EXPECT_EQ(q.packets->send_now(), kPerWindow);
    for (size_t i = 0; i < c.other_packets; ++i) ASSERT_NE(p.send(p.a, kStream, 10), UINT64_MAX);
    for (size_t i = 0; i < c.other_session; ++i) {
      PooledBuilder builder = PooledBuilder::checkout(p.a.session->pool());
      (void)seal_stream_packet(*builder, route_to_peer(*p.a.layer->peers->get(p.b.id), 1), kOther, i, {},
                               RetainedHeader{});
    }
    ASSERT_EQ(data_of(p.pump(p.b)).size(), kPerWindow + c.other_packets);
    const uint64_t next_before = p.a.session->streams().get(kStream)->next_send_seq.load();
    const Notify& room = *p.a.session->streams().get(kStream)->room;
    const uint64_t epoch = room.epoch();
    p.grant_cycle(p.b);
    (void)p.pump(p.a);
    // The receive path sent nothing it would have to seal again: it woke
    // the sender, and gave back what it reserved.
    EXPECT_EQ(q.packets->queued(), kPerWindow);
    EXPECT_EQ(p.a.session->streams().get(kStream)->next_send_seq.load(), next_before);
    EXPECT_NE(room.epoch(), epoch);
    // The sender seals them again and they go, on the sequences after the
    // other send's, with nonces the peer still takes.
    auto sent = p.rt->block_on(q.packets->send());
    ASSERT_TRUE(sent.ok() && sent->ok());
    EXPECT_EQ(**sent, kPerWindow);
    std::vector<SeenPacket> second = data_of(p.pump(p.b));
    ASSERT_EQ(second.size(), kPerWindow);
    for (size_t i = 0; i < second.size(); ++i) {
      EXPECT_EQ(second[i].header.stream_seq, kPerWindow + c.other_packets + i);
      EXPECT_EQ(second[i].events.at(0), Bytes(kSlice, static_cast<uint8_t>(kPerWindow + i)));
    }
    EXPECT_EQ(p.b.accepted[kStream].size(), 2 * kPerWindow + c.other_packets);
  }
}

TEST(AheadSends, AStreamOrSessionThatEndsWhilePacketsWaitLosesNothingAndLeaksNothing) {
  enum class End { StreamClosed, SenderGone };
  struct Case {
    std::string name;
    End end;
  };
  const Case cases[] = {
      {"the stream closes", End::StreamClosed},
      {"the sender ends (a reset or its session's end)", End::SenderGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    p.open_reliable(kStream);
    p.a.ctx->ahead = std::make_shared<AheadSends>();
    Queue q = seal_slices(p, 2 * kPerWindow, 1);
    auto registered =
        std::make_unique<AheadRegistration>(p.a.ctx->ahead, p.a.session->session_id(), kStream, q.packets);
    EXPECT_EQ(q.packets->send_now(), kPerWindow);
    ASSERT_EQ(data_of(p.pump(p.b)).size(), kPerWindow);
    const uint64_t sent_before = p.a.ctx->transport.counters().udp_sent.load();
    if (c.end == End::StreamClosed) {
      StreamRef s = p.a.session->streams().get(kStream);
      EXPECT_EQ(p.a.session->streams().close_stream(kStream, p.a.session->session_id(), s->serial), 0);
    } else {
      registered.reset();
    }
    p.grant_cycle(p.b);
    (void)p.pump(p.a);
    // The grant found nothing to send: no datagram left after it.
    EXPECT_EQ(p.a.ctx->transport.counters().udp_sent.load(), sent_before);
    if (c.end == End::StreamClosed) {
      auto sent = p.rt->block_on(q.packets->send());
      ASSERT_TRUE(sent.ok());
      ASSERT_FALSE(sent->ok());
      EXPECT_EQ(sent->error(), StreamSendError::NoStream);
      EXPECT_EQ(q.packets->queued(), kPerWindow);
    } else {
      // Still open, the stream kept its credit and sequence for the next
      // sender: nothing was reserved for what never left.
      StreamState& s = *p.a.session->streams().get(kStream);
      EXPECT_EQ(s.next_send_seq.load(), kPerWindow);
      EXPECT_EQ(s.credit.load(), kControlStreamWindow);
    }
    registered.reset();
    EXPECT_EQ(p.a.ctx->ahead->size(), 0u);
    // Once the sender lets go, nothing holds the sealed packets or their
    // slices but what the stream retains for what did leave.
    const std::weak_ptr<AheadPackets> weak = q.packets;
    q.packets.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(q.slab.unique());
  }
}

}  // namespace
}  // namespace ahead_sends_test
}  // namespace zev
