#include <gtest/gtest.h>

#include <asio/buffer.hpp>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/zori/egress/batch_grants.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/egress/stream_send.h"
#include "core/zori/egress/stream_tasks.h"
#include "platform/log.h"
#include "egress_test_support.h"
#include "stream_pair_support.h"
#include "wire/stream.h"

namespace zev {
namespace stream_control_test {
namespace {

using namespace std::chrono_literals;
using egress_test::SeenPacket;
using egress_test::StreamPair;

constexpr StreamId kStream = 0x77;

// Drops the datagrams whose 1-based position among UDP sends is listed.
class DropNth : public SendFaults {
 public:
  explicit DropNth(std::set<int> which) : which_(std::move(which)) {}
  Action decide(const SocketAddr&, ByteSpan) override {
    return which_.count(++n_) ? Action{Action::Kind::Drop, {}} : Action{};
  }

 private:
  std::set<int> which_;
  int n_ = 0;
};

// Holds back the Nth UDP datagram (1-based); the test sends it later.
class HoldNth : public SendFaults {
 public:
  explicit HoldNth(int which) : which_(which) {}
  Action decide(const SocketAddr& to, ByteSpan d) override {
    if (++n_ != which_) return {};
    held.assign(d.begin(), d.end());
    target = to;
    return {Action::Kind::Drop, {}};
  }
  Bytes held;
  SocketAddr target;

 private:
  int which_;
  int n_ = 0;
};

std::vector<SeenPacket> of(const std::vector<SeenPacket>& all, SubprotocolId s) {
  std::vector<SeenPacket> out;
  for (const auto& p : all) {
    if (p.header.subprotocol_id == s) out.push_back(p);
  }
  return out;
}

ReliableStream& reliable(PeerSession& s, StreamId id) {
  return static_cast<ReliableStream&>(*s.streams().get(id)->reliability);
}

TEST(StreamControl, LostPacketIsNackedAndSentAgainWithAFreshNonce) {
  StreamPair p;
  p.open_reliable(kStream);
  p.a.ctx->transport.set_faults(std::make_shared<DropNth>(std::set<int>{3}));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.send(p.a, kStream, 100), static_cast<uint64_t>(i));
  auto data = p.pump(p.b);
  ASSERT_EQ(data.size(), 4u);  // sequence 2 was lost
  const uint64_t lost_nonce = 2;  // the third packet sealed on the session

  // B's grant cycle: the window with the cumulative ack, a NACK for 2, and
  // the range received above it.
  p.grant_cycle(p.b);
  auto control = p.pump(p.a);
  auto windows = of(control, 0x0B00);
  auto nacks = of(control, 0x0B01);
  auto ranges = of(control, 0x0B03);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_EQ(nacks.size(), 1u);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(windows[0].header.stream_id, kNoStream);
  auto w = StreamWindowFrame::decode(windows[0].events.at(0)).value();
  EXPECT_EQ(w.ack, 2u);
  EXPECT_EQ(w.granted, 4u * 104);
  EXPECT_EQ(StreamNackFrame::decode(nacks[0].events.at(0)).value(),
            (StreamNackFrame{kStream, 2, 0}));
  auto r = StreamAckRangesFrame::decode(ranges[0].events.at(0)).value();
  EXPECT_EQ(r.ranges, (std::vector<SeqRange>{{3, 5}}));

  // A applied the ack and the ranges: only sequence 2 stays unacknowledged,
  // and the NACK made it go again.
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 1u);
  EXPECT_EQ(p.a.ctx->stats->grants_received.load(), 1u);
  auto again = p.pump(p.b);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.stream_seq, 2u);
  EXPECT_EQ(again[0].header.stream_id, kStream);
  EXPECT_EQ(again[0].header.flags, packet_flags::kReliable);
  EXPECT_GT(again[0].header.nonce_counter, lost_nonce);
  EXPECT_TRUE(egress_test::eventually(
      [&] { return p.a.ctx->stats->retransmitted_packets.load() == 1; }));
  EXPECT_EQ(p.b.accepted[kStream], (std::vector<uint64_t>{0, 1, 3, 4, 2}));

  // B acknowledges everything; A's window empties.
  p.grant_cycle(p.b);
  auto done = p.pump(p.a);
  EXPECT_EQ(of(done, 0x0B01).size(), 0u);
  EXPECT_EQ(StreamWindowFrame::decode(of(done, 0x0B00).at(0).events.at(0))->ack, 5u);
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 0u);
}

// A NACK copied and sent again from another address (a forged source) must
// not aim the retransmission there: it goes to the peer's own path.
TEST(StreamControl, NackIsAnsweredOnlyOnThePeersOwnRoute) {
  StreamPair p;
  p.open_reliable(kStream);
  p.b.ctx->ack_ranges_enabled = false;
  p.a.ctx->transport.set_faults(std::make_shared<DropNth>(std::set<int>{2}));
  for (int i = 0; i < 3; ++i) p.send(p.a, kStream, 100);
  ASSERT_EQ(p.pump(p.b).size(), 2u);  // sequence 1 was lost
  p.a.ctx->transport.set_faults(nullptr);

  // B's window and NACK are taken off A's socket and replayed to A by a
  // stranger.
  p.grant_cycle(p.b);
  std::vector<Bytes> copied;
  while (auto got = egress_test::receive(*p.a.socket, copied.empty() ? 500ms : 50ms)) {
    copied.push_back(std::move(got->bytes));
  }
  ASSERT_EQ(copied.size(), 2u);
  auto stranger = egress_test::bind_loopback(*p.rt);
  for (const Bytes& d : copied) {
    stranger->send_to(asio::buffer(d.data(), d.size()), to_udp_endpoint(p.a.addr.socket_addr()));
  }
  auto seen = p.pump(p.a);
  ASSERT_EQ(of(seen, 0x0B01).size(), 1u);
  auto again = p.pump(p.b);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.stream_seq, 1u);
  EXPECT_FALSE(egress_test::receive(*stranger, 100ms));

  // A NACK on behalf of a node this one has no peer entry for resends
  // nothing; the same NACK from the peer does.
  p.a.ctx->transport.set_faults(std::make_shared<DropNth>(std::set<int>{1}));
  ASSERT_EQ(p.send(p.a, kStream, 10), 3u);
  p.a.ctx->transport.set_faults(nullptr);
  auto nack = StreamNackFrame{kStream, 3, 0}.encode();
  const ByteSpan events[] = {nack};
  on_stream_nack(*p.a.ctx, p.a.session, events, 99);
  EXPECT_TRUE(p.pump(p.b, 100ms).empty());
  on_stream_nack(*p.a.ctx, p.a.session, events, p.b.id);
  auto resent = p.pump(p.b);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].header.stream_seq, 3u);
  EXPECT_TRUE(egress_test::eventually(
      [&] { return p.a.ctx->stats->retransmitted_packets.load() == 2; }));
}

TEST(StreamControl, ReorderedArrivalsAreDeliveredOnceWithOrWithoutANack) {
  for (bool nack_first : {false, true}) {
    SCOPED_TRACE(nack_first);
    StreamPair p;
    p.open_reliable(kStream);
    auto hold = std::make_shared<HoldNth>(2);
    p.a.ctx->transport.set_faults(hold);
    for (int i = 0; i < 5; ++i) p.send(p.a, kStream, 50);
    ASSERT_EQ(p.pump(p.b).size(), 4u);
    p.a.ctx->transport.set_faults(nullptr);
    if (nack_first) {
      // The gap is reported before the late packet shows up: it is sent again.
      p.grant_cycle(p.b);
      p.pump(p.a);
      ASSERT_TRUE(egress_test::eventually(
          [&] { return p.a.ctx->stats->retransmitted_packets.load() == 1; }));
    }
    // The overtaken datagram arrives late.
    auto late = p.rt->block_on(p.a.ctx->transport.send_udp(hold->target, hold->held));
    ASSERT_TRUE(late.ok());
    p.pump(p.b);
    EXPECT_EQ(p.b.accepted[kStream], (std::vector<uint64_t>{0, 2, 3, 4, 1}));
    EXPECT_EQ(p.b.session->streams().get(kStream)->reliability->next_expected(), 5u);
    p.grant_cycle(p.b);
    auto control = p.pump(p.a);
    EXPECT_EQ(of(control, 0x0B01).size(), 0u);
    EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 0u);
    EXPECT_EQ(p.a.ctx->stats->retransmitted_packets.load(), nack_first ? 1u : 0u);
  }
}

// The stream send path with header fields of its own, then the timer's
// retransmission: the peer reads the same header both times but for the
// nonce counter, and the next plain packet carries none of those fields.
TEST(StreamControl, TimerRetransmissionRepeatsTheFirstSendsHeader) {
  const RetainedHeader cases[] = {
      {},
      {.multi_packet = MultiPacketFields{3, 120, multi_packet_flags::kPart},
       .channel_hash = 0x0102,
       .origin_hash = 0xA1A2A3A4A5A6A7A8ULL},
      {.flags = packet_flags::kOpenMarker,  // the reliable bit is the stream's to add
       .multi_packet = MultiPacketFields{3, 240, multi_packet_flags::kLast}},
  };
  for (const RetainedHeader& fields : cases) {
    SCOPED_TRACE(fields.channel_hash * 1000 + fields.flags);
    StreamPair p;
    p.open_reliable(kStream);
    const PeerRoute route =
        route_to_peer(*p.a.layer->peers->get(p.b.id), p.a.ctx->routing_id());
    std::vector<SharedBytes> events{SharedBytes::copy_of(Bytes(30, 0x5A)),
                                    SharedBytes::copy_of(Bytes(2, 1))};
    auto sent = p.rt->block_on(send_stream_packet(
        {p.a.ctx->transport, route, p.a.session, kStream, &p.clock}, events, fields));
    ASSERT_TRUE(sent.ok() && sent->ok());
    auto first = of(p.pump(p.b), 0x0000);
    ASSERT_EQ(first.size(), 1u);
    p.clock.advance(2001ms);
    p.ack_cycle(p.a);
    auto again = of(p.pump(p.b), 0x0000);
    ASSERT_EQ(again.size(), 1u);

    EXPECT_EQ(first[0].header.flags, fields.flags | packet_flags::kReliable);
    EXPECT_EQ(first[0].header.channel_hash, fields.channel_hash);
    EXPECT_EQ(first[0].header.message_offset,
              fields.multi_packet ? fields.multi_packet->message_offset : 0);
    EXPECT_GT(again[0].header.nonce_counter, first[0].header.nonce_counter);
    PacketHeader want = first[0].header;
    want.nonce_counter = again[0].header.nonce_counter;
    EXPECT_EQ(again[0].header, want);
    EXPECT_EQ(again[0].events, first[0].events);

    ASSERT_EQ(p.send(p.a, kStream, 10), 1u);
    auto plain = of(p.pump(p.b), 0x0000);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].header.flags, packet_flags::kReliable);
    EXPECT_EQ(plain[0].header.channel_hash, 0);
    EXPECT_EQ(plain[0].header.origin_hash, 0u);
    EXPECT_EQ(plain[0].header.message_id, 0);
    EXPECT_EQ(plain[0].header.multi_packet_flags, 0);
  }
}

TEST(StreamControl, RetransmitTimerResendsAndGivingUpResetsTheStream) {
  StreamPair p;
  p.open_reliable(kStream);
  // Every datagram A sends from now on is lost.
  class DropAll : public SendFaults {
    Action decide(const SocketAddr&, ByteSpan) override { return {Action::Kind::Drop, {}}; }
  };
  p.a.ctx->transport.set_faults(std::make_shared<DropAll>());
  ASSERT_EQ(p.send(p.a, kStream, 10), 0u);
  // Nothing is due before the timer.
  p.ack_cycle(p.a);
  EXPECT_EQ(p.a.ctx->stats->retransmitted_packets.load(), 0u);
  // Each expiry (the timeout doubling per retry, capped at 2 s) sends it again.
  for (int i = 0; i < 7; ++i) {
    p.clock.advance(2001ms);
    p.ack_cycle(p.a);
  }
  EXPECT_EQ(p.a.ctx->stats->retransmitted_packets.load(), 7u);
  // Its retries spent, it still goes at every expiry while less than 20 s
  // have passed since its first send.
  for (int i = 0; i < 2; ++i) {
    p.clock.advance(2001ms);
    p.ack_cycle(p.a);
  }
  EXPECT_EQ(p.a.ctx->stats->retransmitted_packets.load(), 9u);
  EXPECT_EQ(p.a.ctx->stats->reset_packets.load(), 0u);
  // The first expiry past 20 s gives up: the stream is reset once, even
  // when the session's own bookkeeping also queued it.
  p.a.session->streams().note_stream_reset(kStream);
  p.a.ctx->transport.set_faults(nullptr);
  p.clock.advance(2001ms);
  p.ack_cycle(p.a);
  EXPECT_EQ(p.a.ctx->stats->reset_packets.load(), 1u);
  EXPECT_EQ(p.a.ctx->stats->reset_frames.load(), 1u);
  auto resets = of(p.pump(p.b), 0x0B02);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(StreamResetFrame::decode(resets[0].events.at(0))->stream_id, kStream);
  EXPECT_EQ(p.b.ctx->stats->resets_received.load(), 1u);
  // A further pass has nothing to say.
  p.ack_cycle(p.a);
  EXPECT_EQ(p.a.ctx->stats->reset_packets.load(), 1u);
}

// A receiver that missed the reset of a give-up holds the marked packet
// behind its old place and acknowledges below it (what it reports held is
// kept to be sent again: the reset drops it there). The reset goes again just
// ahead of the marked packet's next resend, once grants came back since
// the last one and the longest resend timeout has passed; the receiver
// realigns at that packet, and once an acknowledgement passes the marker no
// reset follows.
TEST(StreamControl, AResetTheReceiverMissedGoesAgainUntilItRealigns) {
  StreamPair p;
  p.open_reliable(kStream);
  class DropWhileOn : public SendFaults {
   public:
    Action decide(const SocketAddr&, ByteSpan) override {
      return on.load() ? Action{Action::Kind::Drop, {}} : Action{};
    }
    std::atomic<bool> on{true};
  };
  auto lose = std::make_shared<DropWhileOn>();
  p.a.ctx->transport.set_faults(lose);
  StreamControlStats& st = *p.a.ctx->stats;
  ASSERT_EQ(p.send(p.a, kStream, 10), 0u);
  for (int i = 0; i < 20 && st.reset_frames.load() == 0; ++i) {
    p.clock.advance(ReliableStream::kMaxRto + 1ms);
    p.ack_cycle(p.a);
  }
  ASSERT_EQ(st.reset_frames.load(), 1u);  // lost with the packet
  lose->on.store(false);
  ASSERT_EQ(p.send(p.a, kStream, 10), 1u);
  ASSERT_EQ(of(p.pump(p.b), 0x0000).size(), 1u);
  StreamRef at_b = p.b.session->streams().get(kStream);
  auto b_cursor = [&] {
    std::lock_guard lock(at_b->lock);
    return at_b->reliability->next_expected();
  };
  EXPECT_EQ(b_cursor(), 0u);
  p.grant_cycle(p.b);
  p.pump(p.a);
  // Reported held, it stays to be sent again: the reset drops it there.
  ASSERT_GE(p.b.ctx->stats->ack_range_frames.load(), 1u);
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 1u);

  // The give-up backed the timeout off to its cap, and no valid sample
  // came since: the marked packet waits the longest timeout each time.
  struct Step {
    const char* what;
    Duration advance;
    bool grant_back;  // the receiver's grant reaches the sender first
    uint64_t resets;
    uint64_t b_cursor;
    bool resends;
  };
  const Step steps[] = {
      {"within the longest timeout of the last reset", ReliableStream::kMaxRto - 1ms, false, 1, 0, false},
      {"past it, with a grant since", ReliableStream::kMaxRto, false, 2, 2, true},
      {"no grant since the last reset", ReliableStream::kMaxRto + 1ms, false, 2, 2, true},
      {"an acknowledgement passed the marker", 2 * ReliableStream::kMaxRto, true, 2, 2, false},
  };
  uint64_t resets = st.reset_frames.load();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.grant_back) {
      p.grant_cycle(p.b);
      p.pump(p.a);
    }
    const uint64_t resent = st.retransmitted_packets.load();
    p.clock.advance(s.advance);
    p.ack_cycle(p.a);
    EXPECT_EQ(st.reset_frames.load(), s.resets);
    EXPECT_EQ(st.retransmitted_packets.load() - resent, s.resends ? 1u : 0u);
    if (!s.resends) continue;
    std::vector<SeenPacket> seen = p.pump(p.b);
    ASSERT_FALSE(seen.empty());
    // A reset goes ahead of the marked packet.
    const bool reset_first = seen.front().header.subprotocol_id == kStreamResetSubprotocol;
    EXPECT_EQ(reset_first, s.resets > resets);
    EXPECT_EQ(b_cursor(), s.b_cursor);
    resets = s.resets;
  }
  EXPECT_FALSE(reliable(*p.a.session, kStream).has_unacked());
  EXPECT_FALSE(reliable(*p.a.session, kStream).reopen_armed());
}

// The acknowledgement task sleeps while no stream needs it: beside a live
// session whose streams are idle or not reliable it only looks again after
// kAckIdleRecheck. A reliable send and a queued reset wake it into its
// 25 ms passes, which go on while a packet is unacknowledged; once all is
// acknowledged and sent it sleeps again.
TEST(StreamControl, AckTaskPassesOnlyWhileAStreamNeedsIt) {
  StreamPair p;
  auto stop = std::make_shared<ShutdownSignal>();
  auto task = spawn(*p.rt, stream_ack_maintenance_task(p.a.ctx, stop));
  auto asleep = [&] { return p.clock.wait_for_sleeper_until(p.clock.now() + kAckIdleRecheck, 10s); };
  auto passing = [&] { return p.clock.wait_for_sleeper_until(p.clock.now() + kAckTaskCycle, 10s); };
  ASSERT_TRUE(asleep());
  constexpr StreamId kLoose = 0x78;
  p.a.session->streams().open_stream(kLoose, 0, 1, kControlStreamWindow);
  ASSERT_NE(p.send(p.a, kLoose, 100), UINT64_MAX);
  p.clock.advance(kAckIdleRecheck);
  ASSERT_TRUE(asleep());

  p.open_reliable(kStream);
  ASSERT_EQ(p.send(p.a, kStream, 10), 0u);
  ASSERT_TRUE(passing());
  p.clock.advance(kAckTaskCycle);
  ASSERT_TRUE(passing());  // the packet still waits for its acknowledgement
  p.pump(p.b);
  p.grant_cycle(p.b);
  p.pump(p.a);
  ASSERT_FALSE(reliable(*p.a.session, kStream).has_unacked());
  p.clock.advance(kAckTaskCycle);
  ASSERT_TRUE(asleep());

  p.a.session->streams().note_stream_reset(kStream);
  ASSERT_TRUE(passing());
  p.clock.advance(kAckTaskCycle);
  EXPECT_EQ(of(p.pump(p.b), 0x0B02).size(), 1u);
  ASSERT_TRUE(asleep());
  EXPECT_EQ(p.a.ctx->stats->retransmitted_packets.load(), 0u);
  stop->set();
  EXPECT_TRUE(task.blocking_join().ok());
}

// Timeout resends to one peer are bounded per pass: sixteen streams whose
// packets expired together go out 32 a pass, and a packet left for the next
// pass keeps its retries, so none is given up for a burst its receiver could
// not have taken.
TEST(StreamControl, TimeoutResendsToOnePeerAreBoundedPerPass) {
  StreamPair p;
  std::vector<StreamId> ids;
  for (StreamId i = 0; i < 16; ++i) ids.push_back(p.open_reliable(0x7700 + i));
  class DropAll : public SendFaults {
    Action decide(const SocketAddr&, ByteSpan) override { return {Action::Kind::Drop, {}}; }
  };
  p.a.ctx->transport.set_faults(std::make_shared<DropAll>());
  for (StreamId id : ids) {
    for (int k = 0; k < 4; ++k) p.send(p.a, id, 100);
  }
  StreamControlStats& st = *p.a.ctx->stats;
  // With no sample yet each packet sent again backs its stream's timeout
  // off before the next is looked at (50, 100, 200, 400 ms): past 400 ms
  // all four of each stream are due.
  p.clock.advance(401ms);
  p.ack_cycle(p.a);
  EXPECT_EQ(st.retransmitted_packets.load(), 32u);
  // The rest, still due, in the next pass; the first 32 are not due again.
  p.ack_cycle(p.a);
  EXPECT_EQ(st.retransmitted_packets.load(), 64u);
  p.ack_cycle(p.a);
  EXPECT_EQ(st.retransmitted_packets.load(), 64u);
  for (StreamId id : ids) EXPECT_EQ(reliable(*p.a.session, id).unacked_count(), 4u);
  EXPECT_EQ(st.reset_packets.load(), 0u);
}

TEST(StreamControl, ResetDropsTheHeldArrivalsWithAWarning) {
  StreamPair p;
  p.open_reliable(kStream);
  StreamRef s = p.b.session->streams().get(kStream);
  {
    std::lock_guard lock(s->lock);
    ASSERT_TRUE(s->reliability->on_receive(0));
    ASSERT_TRUE(s->reliability->on_receive(5));
  }
  HeldFrame held;
  held.plaintext = SharedBytes::copy_of(Bytes(10, 1));
  p.b.session->streams().hold_frame(*s, 5, held);
  p.b.session->streams().hold_frame(*s, 6, held);

  LogCapture logs;
  auto frame = StreamResetFrame{kStream}.encode();
  const ByteSpan events[] = {frame, ByteSpan(frame.data(), 7)};
  ASSERT_EQ(p.b.session->streams().held_frames(), 2u);
  on_stream_reset(*p.b.ctx, *p.b.session, events);
  EXPECT_EQ(s->hold.size(), 0u);
  EXPECT_EQ(s->held_bytes, 0u);
  EXPECT_EQ(p.b.session->streams().held_frames(), 0u);
  EXPECT_EQ(s->reliability->next_expected(), 0u);
  EXPECT_TRUE(s->reliability->received_ranges(16).empty());
  ASSERT_EQ(logs.count("stream reset: the sender gave up on a gap, so arrivals held behind it "
                       "can never be delivered in order"),
            1u);
  auto rec = logs.records().at(0);
  EXPECT_EQ(rec.target, "zez_wire::session");
  EXPECT_EQ(rec.field("stream_id"), "0x77");
  EXPECT_EQ(rec.field("discarded"), "2");
  // Nothing held: no warning.
  logs.clear();
  on_stream_reset(*p.b.ctx, *p.b.session, std::span<const ByteSpan>(events, 1));
  EXPECT_EQ(logs.size(), 0u);
}

TEST(StreamControl, WindowGrantsReturnCreditAndSurviveMalformedNeighbours) {
  StreamPair p;
  p.open_reliable(kStream);
  StreamRef s = p.a.session->streams().get(kStream);
  // 300 bytes reserved, credit spent down to what the window allows.
  s->bytes_sent.store(300);
  s->credit.store(65536 - 300);
  s->credit_debt.store(100);
  auto grant = [&](uint64_t granted, uint64_t ack) {
    auto b = StreamWindowFrame{kStream, granted, ack}.encode();
    return Bytes(b.begin(), b.end());
  };
  // +60 pays debt only; then +100 clears the debt and adds 60.
  Bytes g1 = grant(60, 0), bad(25, 0), g2 = grant(160, 0);
  LogCapture logs;
  const ByteSpan events[] = {g1, bad, g2};
  on_stream_window(*p.a.ctx, *p.a.session, events);
  EXPECT_EQ(s->credit_debt.load(), 0u);
  EXPECT_EQ(s->credit.load(), 65536u - 300 + 60);
  EXPECT_EQ(p.a.ctx->stats->grants_received.load(), 2u);
  EXPECT_EQ(s->grants_received.load(), 2u);
  ASSERT_EQ(logs.count("malformed StreamWindow grant"), 1u);
  EXPECT_EQ(logs.records().at(0).field("error"),
            "oversize stream subprotocol message: 25 bytes (need 24)");
  // A lower grant adds nothing; a grant above the bytes reserved is clamped
  // and credit never passes the window.
  Bytes low = grant(100, 0), high = grant(1'000'000, 0);
  const ByteSpan more[] = {low, high};
  on_stream_window(*p.a.ctx, *p.a.session, more);
  EXPECT_EQ(s->bytes_consumed.load(), 300u);
  EXPECT_EQ(s->credit.load(), 65536u - 300 + 60 + 140);
  s->bytes_sent.store(400);
  s->credit.store(65500);
  Bytes top = grant(400, 0);
  on_stream_window(*p.a.ctx, *p.a.session, std::vector<ByteSpan>{top});
  EXPECT_EQ(s->credit.load(), 65536u);
  // Unknown streams are dropped silently; a recently closed one with a line.
  logs.clear();
  auto other = StreamWindowFrame{0x99, 1, 1}.encode();
  on_stream_window(*p.a.ctx, *p.a.session, std::vector<ByteSpan>{other});
  EXPECT_EQ(logs.size(), 0u);
  p.a.session->streams().remove(kStream);
  p.a.session->streams().mark_stream_evicted(kStream, p.a.session->streams().mono_ns());
  on_stream_window(*p.a.ctx, *p.a.session, std::vector<ByteSpan>{g1});
  ASSERT_EQ(logs.count("dropping StreamWindow grant for recently-closed stream"), 1u);
  EXPECT_EQ(logs.records().at(0).field("stream_id"), "0x77");
}

// Several packets handed to the socket at once: as many as the credit
// allows, in sequence order, each kept for retransmission; when not even
// the first fits, nothing is sent and the error says why.
TEST(StreamControl, BatchedSendStopsWhereTheCreditEnds) {
  StreamPair p;
  p.open_reliable(kStream);
  StreamRef s = p.a.session->streams().get(kStream);
  s->credit.store(3 * 1004 + 500);  // three packets of 1000 bytes, not four
  std::vector<Bytes> payloads;
  for (uint8_t i = 0; i < 5; ++i) payloads.emplace_back(1000, i);
  std::vector<std::vector<ByteSpan>> packets;
  for (const Bytes& b : payloads) packets.push_back({ByteSpan(b)});
  const std::span<const std::vector<ByteSpan>> all(packets);
  const PeerRoute route = route_to_peer(*p.a.layer->peers->get(p.b.id), p.a.ctx->routing_id());
  auto send = [&](std::span<const std::vector<ByteSpan>> which) {
    return p.rt->block_on(send_stream_packets({p.a.ctx->transport, route, p.a.session, kStream, &p.clock}, which))
        .value();
  };

  auto first = send(all);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 3u);
  auto got = p.pump(p.b);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header.stream_seq, i);
    EXPECT_TRUE(got[i].header.flags & packet_flags::kReliable);
    ASSERT_EQ(got[i].events.size(), 1u);
    EXPECT_EQ(got[i].events[0], payloads[i]);
  }
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 3u);
  EXPECT_EQ(s->credit.load(), 500u);

  auto none = send(all.subspan(3));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), StreamSendError::CreditExhausted);
  EXPECT_TRUE(p.pump(p.b, 100ms).empty());

  s->credit.store(kControlStreamWindow);
  auto rest = send(all.subspan(3));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, 2u);
  got = p.pump(p.b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.stream_seq, 3u);
  EXPECT_EQ(got[1].header.stream_seq, 4u);
  EXPECT_EQ(got[1].events.at(0), payloads[4]);
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 5u);
}

// Shared event buffers are kept as they are for retransmission: the stream
// holds the caller's storage, not a copy, until the peer acknowledges it,
// and a lost packet goes again with the same bytes.
TEST(StreamControl, SharedEventsAreHeldUntilAcknowledgedAndResentAsTheyWere) {
  StreamPair p;
  p.open_reliable(kStream);
  p.a.ctx->transport.set_faults(std::make_shared<DropNth>(std::set<int>{2}));
  std::vector<SharedBytes> payloads;
  for (uint8_t i = 0; i < 3; ++i) payloads.push_back(SharedBytes::copy_of(Bytes(1000, i)));
  {
    std::vector<std::vector<SharedBytes>> packets;
    for (const SharedBytes& b : payloads) packets.push_back({b});
    const PeerRoute route = route_to_peer(*p.a.layer->peers->get(p.b.id), p.a.ctx->routing_id());
    const std::span<const std::vector<SharedBytes>> all(packets);
    auto sent = p.rt->block_on(send_stream_packets({p.a.ctx->transport, route, p.a.session, kStream, &p.clock}, all));
    ASSERT_TRUE(sent.value().ok());
    EXPECT_EQ(*sent.value(), 3u);
  }
  for (const SharedBytes& b : payloads) EXPECT_FALSE(b.unique());  // the stream holds each
  auto got = p.pump(p.b);
  ASSERT_EQ(got.size(), 2u);  // sequence 1 was lost
  EXPECT_EQ(got[1].events.at(0), payloads[2].to_bytes());

  // The ack of 0 lets its buffer go; the NACK brings 1 again, same bytes.
  p.grant_cycle(p.b);
  (void)p.pump(p.a);
  EXPECT_TRUE(egress_test::eventually([&] { return payloads[0].unique(); }));
  EXPECT_FALSE(payloads[1].unique());
  auto again = p.pump(p.b);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.stream_seq, 1u);
  EXPECT_EQ(again[0].events.at(0), payloads[1].to_bytes());

  p.grant_cycle(p.b);
  (void)p.pump(p.a);
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 0u);
  EXPECT_TRUE(egress_test::eventually([&] { return payloads[1].unique() && payloads[2].unique(); }));
}

TEST(StreamControl, GrantCycleShapes) {
  StreamPair p;
  // 300 streams with grants: 289 + 11 window frames; no gaps, no NACKs.
  for (StreamId id = 1; id <= 300; ++id) {
    p.b.session->streams().open_stream(id, 1, 1, kControlStreamWindow);
    p.b.grants->queue(p.b.session, id, 10, p.a.addr, kControlStreamWindow);
  }
  // Two grants for one stream before a cycle: the later count wins.
  p.b.grants->queue(p.b.session, 1, 99, p.a.addr, kControlStreamWindow);
  // A stream evicted since gets its window with ack 0.
  p.b.grants->queue(p.b.session, 5000, 7, p.a.addr, kControlStreamWindow);
  p.grant_cycle(p.b);
  auto got = p.pump(p.a);
  auto windows = of(got, 0x0B00);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].events.size() + windows[1].events.size(), 301u);
  EXPECT_EQ(std::max(windows[0].events.size(), windows[1].events.size()), 289u);
  EXPECT_EQ(of(got, 0x0B01).size(), 0u);
  std::map<StreamId, StreamWindowFrame> by_id;
  for (const auto& w : windows) {
    for (const Bytes& e : w.events) {
      auto f = StreamWindowFrame::decode(e).value();
      by_id[f.stream_id] = f;
    }
  }
  EXPECT_EQ(by_id[1].granted, 99u);
  EXPECT_EQ(by_id[5000].granted, 7u);
  EXPECT_EQ(by_id[5000].ack, 0u);
  EXPECT_EQ(p.b.ctx->stats->window_packets.load(), 2u);
  EXPECT_EQ(p.b.ctx->stats->window_frames.load(), 301u);
  // Every stream still open counted its grant once; the evicted one has none.
  for (StreamId id = 1; id <= 300; ++id) {
    EXPECT_EQ(p.b.session->streams().get(id)->grants_sent.load(), 1u) << id;
  }

  // A partitioned address gets nothing.
  p.b.ctx->partitioned->insert(p.a.addr, Unit{});
  p.b.grants->queue(p.b.session, 1, 100, p.a.addr, kControlStreamWindow);
  p.grant_cycle(p.b);
  EXPECT_TRUE(p.pump(p.a, 100ms).empty());
}

// A receive loop holds its table's wake-ups while it routes a batch and
// sends the batch's grants itself. The hold stays on that thread and that
// table (a wake lost anywhere else leaves a sender waiting for credit), and
// the flush sends the newest count once.
TEST(StreamControl, BatchGrantsWakeNobodyAndLeaveWithTheFlush) {
  StreamPair p;
  p.open_reliable(kStream);
  const BatchGrants batch{p.b.ctx, p.b.grants};
  PendingGrants& table = *p.b.grants;
  auto queue = [&](PendingGrants& t, uint64_t consumed) {
    t.queue(p.b.session, kStream, consumed, p.a.addr, kControlStreamWindow);
  };
  const uint64_t start = table.notify().epoch();
  const uint64_t other_start = p.a.grants->notify().epoch();
  {
    const BatchGrantsHeld held(&batch);
    queue(table, 100);
    queue(table, 200);
    EXPECT_EQ(table.notify().epoch(), start);
    queue(*p.a.grants, 1);
    EXPECT_EQ(p.a.grants->notify().epoch(), other_start + 1);
    std::thread([&] { queue(table, 300); }).join();
    EXPECT_EQ(table.notify().epoch(), start + 1);
  }
  queue(table, 500);
  EXPECT_EQ(table.notify().epoch(), start + 2);

  ASSERT_TRUE(p.rt->block_on(flush_batch_grants(batch)).ok());
  EXPECT_EQ(table.size(), 0u);
  auto windows = of(p.pump(p.a), 0x0B00);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_EQ(windows[0].events.size(), 1u);
  EXPECT_EQ(StreamWindowFrame::decode(windows[0].events[0]).value().granted, 500u);
  // Nothing queued, nothing sent.
  ASSERT_TRUE(p.rt->block_on(flush_batch_grants(batch)).ok());
  EXPECT_TRUE(p.pump(p.a, 100ms).empty());
}

TEST(StreamControl, AckRangeSettingOffSendsNoRanges) {
  StreamPair p;
  p.open_reliable(kStream);
  p.b.ctx->ack_ranges_enabled = false;
  p.a.ctx->transport.set_faults(std::make_shared<DropNth>(std::set<int>{1}));
  ASSERT_EQ(p.send(p.a, kStream, 10), 0u);
  ASSERT_EQ(p.send(p.a, kStream, 10), 1u);
  p.pump(p.b);
  p.grant_cycle(p.b);
  p.ack_cycle(p.b);
  auto got = p.pump(p.a);
  EXPECT_EQ(of(got, 0x0B03).size(), 0u);
  EXPECT_EQ(of(got, 0x0B01).size(), 2u);  // one from each task
}

TEST(StreamControl, AckRangesDropAcknowledgedPackets) {
  StreamPair p;
  p.open_reliable(kStream);
  for (int i = 0; i < 6; ++i) p.send(p.a, kStream, 10);
  ASSERT_EQ(p.pump(p.b).size(), 6u);
  Bytes frame = ack_ranges_to_vec(kStream, 1, std::vector<SeqRange>{{4, 6}, {2, 3}});
  Bytes bad(40);
  LogCapture logs;
  on_stream_ack_ranges(*p.a.ctx, *p.a.session, std::vector<ByteSpan>{bad, frame});
  EXPECT_EQ(logs.count("malformed StreamAckRanges"), 1u);
  // Acked below 1, and 2, 4, 5 inside ranges: 1 and 3 remain.
  EXPECT_EQ(reliable(*p.a.session, kStream).unacked_count(), 2u);
}

}  // namespace
}  // namespace stream_control_test
}  // namespace zev
