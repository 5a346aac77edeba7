/*
 * Checks the 18-byte routing header: its byte layout, how it is originated, how forward() changes
 * it at a hop, and when a datagram counts as routed. Headers are encoded and read back, or set
 * field by field and forwarded, while LogCapture records the warnings raised on the way. Those
 * warnings are thinned out by count, so the tests compare how many lines appear as well as what
 * they say.
 */
#include "wire/routing_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/log.h"
#include "wire/replay_window.h"

namespace zev {
namespace {

TEST(RoutingHeader, WireLayoutAndRoundTrip) {
  RoutingHeader h;
  h.destination = 0x0102030405060708;
  h.source_id = 0xA1A2A3A4;
  h.ttl = 8;
  h.hop_count = 3;
  h.flags = RouteFlags{0x05};
  h.reserved = 0x77;
  auto raw = h.encode();
  // Magic, ttl, hop count, flags and reserved come first, then source_id and destination, both
  // little-endian.
  const uint8_t want[18] = {0x52, 0x54, 8,    3,    0x05, 0x77, 0xA4, 0xA3, 0xA2,
                            0xA1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(raw.data(), want, 18), 0);
  EXPECT_EQ(RoutingHeader::read(raw), h);

  EXPECT_FALSE(RoutingHeader::read(ByteSpan(raw.data(), 17)));
  raw[1] = 0x59;
  EXPECT_FALSE(RoutingHeader::read(raw));
}

TEST(RoutingHeader, OriginateKeepsLow32BitsOfOwnId) {
  // The upper half 0xDEADBEEF is dropped, so two ids that share their low 32 bits give the same
  // source_id.
  auto h = RoutingHeader::originate(0xDEADBEEF12345678, 42, kDefaultTtl);
  EXPECT_EQ(h.source_id, 0x12345678u);
  EXPECT_EQ(h.destination, 42u);
  EXPECT_EQ(h.ttl, 8);
  EXPECT_EQ(h.hop_count, 0);
  EXPECT_EQ(h.flags.bits, 0);
  EXPECT_EQ(h.reserved, 0);
}

TEST(RoutingHeader, HighFlagBitsAreStrippedOnRead) {
  RoutingHeader h = RoutingHeader::originate(1, 2, 5);
  auto raw = h.encode();
  raw[4] = 0x1F;
  LogCapture logs;
  auto read = RoutingHeader::read(raw);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Warn);
  EXPECT_EQ(recs[0].message.rfind("route flags: high-nibble bits set on inbound wire byte", 0), 0u);
  // 0x1F is 31. Its high nibble is reported in place as 0x10 = 16, not shifted down to 1.
  EXPECT_EQ(recs[0].field("wire_byte"), "31");
  EXPECT_EQ(recs[0].field("high_nibble"), "16");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->flags.bits, 0x0F);
  read->forward();
  EXPECT_EQ(read->encode()[4], 0x0F);  // a forwarded header never carries the high nibble
  EXPECT_EQ(RouteFlags::from_u8(0xF0).bits, 0);
  EXPECT_EQ(logs.size(), 2u);  // the first two such bytes read
  EXPECT_EQ(RouteFlags::from_u8(0x0A).bits, 0x0A);
  EXPECT_EQ(logs.size(), 2u);
}

// What a peer can make the wire layer log, per packet, costs a line at each
// power of two of its count, not one per packet.
TEST(RoutingHeader, PeerTriggeredLinesOfAFloodAreCounted) {
  constexpr int kFlood = 5'000;
  // Shared by the calls of the reset case: each moves the counter on by 5000, past the jump of
  // 1024 that forces a reset, so each one counts.
  AntiReplayWindow window;
  uint64_t counter = 0;
  struct Case {
    const char* name;
    const char* message;
    std::function<void()> once;
  } cases[] = {
      {"high flag bits", "route flags: high-nibble bits set on inbound wire byte and silently stripped "
                         "\u2014 peer may be running a newer schema. Widen RouteFlags::from_u8's mask in "
                         "lock-step before any production peer relies on a high-nibble bit.",
       [] { (void)RouteFlags::from_u8(0x3F); }},
      {"saturated hop count", "RoutingHeader::forward: hop_count saturated at 255; indirect-route metrics on "
                              "this packet are inaccurate",
       [] {
         // A new header per call, because forward() lowers ttl and does nothing at 0: a shared one
         // would stop logging after nine calls.
         RoutingHeader h;
         h.ttl = 9;
         h.hop_count = 255;
         h.forward();
       }},
      {"anti-replay reset", "anti-replay bitmap reset on large forward jump; prior 1024 counters lost "
                            "replay tracking",
       [&] { (void)window.check(counter += 5'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    for (int i = 0; i < kFlood; ++i) c.once();
    const auto recs = logs.records();
    // 4096 = 2^12 is the last power of two up to 5000, which makes 13 lines from 2^0 on.
    EXPECT_EQ(logs.count(c.message), 13u);  // 1, 2, 4, ... 4096
    // Stops the test here if nothing was logged, since back() on an empty list is undefined.
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().field("count"), "4096");
  }
}

TEST(RoutingHeader, ForwardTable) {
  struct Case {
    uint8_t ttl, hops, want_ttl, want_hops;
  };
  const Case cases[] = {
      {16, 0, 15, 1},
      {1, 7, 0, 8},
      {5, 255, 4, 255},  // saturated
      {0, 3, 0, 3},      // never forwarded: unchanged
      {0, 255, 0, 255},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    RoutingHeader h;
    h.ttl = c.ttl;
    h.hop_count = c.hops;
    h.reserved = 9;
    h.forward();
    // The casts make the values print as numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(h.ttl, c.want_ttl) << int(c.ttl) << "/" << int(c.hops);
    EXPECT_EQ(h.hop_count, c.want_hops) << int(c.ttl) << "/" << int(c.hops);
    EXPECT_EQ(h.reserved, 9);
    // With ttl 0 no hop is taken, so a hop_count of 255 goes unreported.
    EXPECT_EQ(logs.count("RoutingHeader::forward: hop_count saturated at 255; indirect-route "
                         "metrics on this packet are inaccurate"),
              c.hops == 255 && c.ttl != 0 ? 1u : 0u);
  }
}

TEST(RoutingHeader, RoutedDatagramNeedsAWholePacketBehindIt) {
  // 18 header bytes and 68 behind them; 85 is one too few. The 68 are zeros, so their number is
  // what counts here, not their content.
  Bytes d(86, 0);
  RoutingHeader::originate(1, 2, 8).encode(d.data());
  EXPECT_TRUE(is_routed_datagram(d));
  EXPECT_FALSE(is_routed_datagram(ByteSpan(d.data(), 85)));
  d[0] = 0;
  EXPECT_FALSE(is_routed_datagram(d));
}

}  // namespace
}  // namespace zev
