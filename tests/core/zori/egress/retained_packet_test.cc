#include "core/zori/egress/retained_packet.h"

#include <gtest/gtest.h>

#include "core/zori/egress/stream_control_send.h"
#include "core/zori/zori_test_support.h"
#include "platform/clock.h"
#include "wire/builder_pool.h"
#include "wire/routing_header.h"
#include "wire/session.h"

namespace zev {
namespace {

constexpr StreamId kRetainedStream = 0x2000000000000042ULL;

struct Case {
  const char* name;
  RetainedHeader header;
};

const Case kCases[] = {
    {"plain reliable", {}},
    {"open marker", {.flags = packet_flags::kReliable | packet_flags::kOpenMarker}},
    {"first part of a message",
     {.multi_packet = MultiPacketFields{7, 0, multi_packet_flags::kPart}}},
    {"last part with hashes",
     {.multi_packet = MultiPacketFields{7, 8000, multi_packet_flags::kLast},
      .channel_hash = 0xBEEF,
      .origin_hash = 0x1122334455667788ULL}},
};

// What a packet carries, read back: the routing header (routed sends) and
// the packet header with the nonce counter set aside.
struct Read {
  std::optional<RoutingHeader> route;
  PacketHeader header;
};

Read read(const SharedBytes& datagram, bool routed) {
  ByteSpan d = datagram.span();
  Read r;
  if (routed) {
    r.route = RoutingHeader::read(d);
    d = d.subspan(kRoutingHeaderSize);
  }
  r.header = PacketHeader::parse(d).value();
  return r;
}

// A retransmission seals again from the retained copy: every header byte is
// the first send's but the nonce counter, on a direct and on a routed route.
TEST(RetainedPacket, RetransmitRepeatsTheFirstHeader) {
  auto keys = zori_test::handshake_keys(1, 2);
  WireSession session(keys.initiator, 2, false, SystemClock::instance());
  PeerRoute direct;
  direct.address = PeerAddr::udp(SocketAddr::v4_loopback(4000));
  PeerRoute routed = direct;
  routed.routed = true;
  routed.destination = 2;
  routed.source_id = 1;
  const Bytes a(40, 0x5A), b(3, 1);
  const ByteSpan events[] = {a, b};

  for (const PeerRoute& route : {direct, routed}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (route.routed ? ", routed" : ""));
      SharedBytes first;
      {
        PooledBuilder builder = PooledBuilder::checkout(session.pool());
        first = seal_stream_packet(*builder, route, kRetainedStream, 9, events, c.header);
        // The pooled builder keeps none of it for the next sender.
        EXPECT_EQ(builder->channel_hash(), 0);
        EXPECT_EQ(builder->origin_hash(), 0u);
      }
      auto kept = make_retained_packet({SharedBytes::copy_of(a), SharedBytes::copy_of(b)}, 9,
                                       c.header);
      auto again = rebuild_for_retransmit(session, route, kRetainedStream, {kept}, std::nullopt);
      ASSERT_EQ(again.size(), 1u);
      ASSERT_EQ(again[0].size(), first.size());

      const Read r1 = read(first, route.routed);
      const Read r2 = read(again[0], route.routed);
      EXPECT_EQ(r1.route.has_value(), route.routed);
      EXPECT_EQ(r2.route, r1.route);
      EXPECT_GT(r2.header.nonce_counter, r1.header.nonce_counter);
      PacketHeader want = r1.header;
      want.nonce_counter = r2.header.nonce_counter;
      EXPECT_EQ(r2.header, want);
      // And the first header says what the fields asked for.
      const MultiPacketFields m = c.header.multi_packet.value_or(MultiPacketFields{});
      EXPECT_EQ(r1.header.flags, c.header.flags);
      EXPECT_EQ(r1.header.message_id, m.message_id);
      EXPECT_EQ(r1.header.message_offset, m.message_offset);
      EXPECT_EQ(r1.header.multi_packet_flags, m.flags);
      EXPECT_EQ(r1.header.channel_hash, c.header.channel_hash);
      EXPECT_EQ(r1.header.origin_hash, c.header.origin_hash);
      EXPECT_EQ(r1.header.stream_id, kRetainedStream);
      EXPECT_EQ(r1.header.stream_seq, 9u);
      EXPECT_EQ(r1.header.event_count, 2u);
    }
  }
}

// Several retained packets rebuilt with one builder: the multi-packet fields
// of one never leak into the next, nor the open marker that the packet of
// the marked sequence carries (its retained copy stays as it was).
TEST(RetainedPacket, RebuiltPacketsKeepTheirOwnFields) {
  auto keys = zori_test::handshake_keys(1, 2);
  WireSession session(keys.initiator, 1, false, SystemClock::instance());
  PeerRoute route;
  route.address = PeerAddr::udp(SocketAddr::v4_loopback(4000));
  std::vector<RetainedPacketRef> packets;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    packets.push_back(make_retained_packet({SharedBytes::copy_of(Bytes{1, 2})}, i, kCases[i].header));
  }
  packets.push_back(packets[0]);  // plain again after the hashes
  constexpr uint64_t kMarked = 2;  // a packet without the marker of its own
  auto sealed = rebuild_for_retransmit(session, route, kRetainedStream, packets, kMarked);
  ASSERT_EQ(sealed.size(), packets.size());
  EXPECT_EQ(packets[kMarked]->header, kCases[kMarked].header);
  for (size_t i = 0; i < sealed.size(); ++i) {
    const PacketHeader h = read(sealed[i], false).header;
    const RetainedHeader& want = packets[i]->header;
    SCOPED_TRACE(i);
    EXPECT_EQ(h.stream_seq, packets[i]->seq);
    EXPECT_EQ(h.flags, want.flags | (packets[i]->seq == kMarked ? packet_flags::kOpenMarker : 0));
    EXPECT_EQ(h.message_id, want.multi_packet ? want.multi_packet->message_id : 0);
    EXPECT_EQ(h.multi_packet_flags, want.multi_packet ? want.multi_packet->flags : 0);
    EXPECT_EQ(h.channel_hash, want.channel_hash);
    EXPECT_EQ(h.origin_hash, want.origin_hash);
  }
}

}  // namespace
}  // namespace zev
