/*
 * Checks the bytes build_pingwave writes from a graph's settings, its running sequence, a
 * capability summary and the wall clock. One test pins the whole 72-byte layout and decodes it
 * again; the others cover missing input, parallel builders and the summary's own encoding.
 */
#include "core/zori/egress/pingwave.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/hex.h"

namespace zev {
namespace {

// Nearly every byte within a field differs, so a swapped byte order or a shifted field shows up in
// the golden bytes.
ProximitySettings settings() {
  ProximitySettings s;
  s.own_identity = proximity_id_of(0x0807060504030201);
  s.own_identity[8] = 0xEE;  // bytes 8-31 are copied verbatim
  s.forward_budget = 6;
  s.attribute_byte = 0x42;
  s.attribute_word = 0x1122334455667788;
  s.version = 0xA0B0C0D0;
  return s;
}

TEST(PingwaveBuild, GoldenBytes) {
  ProximityGraph graph(settings());
  CapabilitySummaryCell caps;
  caps.set(CapabilitySummary{true, 0x5A, 3, 0xDEADBEEF}.pack());
  // In hex this is 0x00060a24181e4001, written low byte first; the final 1 would be lost if the
  // time were rounded to milliseconds.
  WallTime now{std::chrono::microseconds(1'700'000'000'000'001)};
  auto b = build_pingwave(graph, &caps, now);
  ASSERT_EQ(b.size(), 72u);
  EXPECT_EQ(hex_encode(b),
            "0102030405060708ee0000000000000000000000000000000000000000000000"  // origin
            "0000000000000000"                                                  // sequence 0
            "06"                                                                // budget
            "00"                                                                // hop count
            "01401e18240a0600"                                                  // timestamp us
            "8877665544332211"                                                  // attribute word
            "d0c0b0a0"                                                          // version
            "42"                                                                // attribute byte
            "00"                                                                // byte 63
            "01" "5a" "0300" "efbeadde");                                       // summary
  EXPECT_NE(b[0], 0x59);  // never mistaken for a sealed packet
  // The receiving side reads back what was written.
  Pingwave p = Pingwave::decode(b);
  EXPECT_EQ(p.origin_node_id(), 0x0807060504030201u);
  EXPECT_EQ(CapabilitySummary::from_wire(p.capability_summary),
            (CapabilitySummary{true, 0x5A, 3, 0xDEADBEEF}));
}

TEST(PingwaveBuild, NoCapabilitySetLeavesTheSummaryZeroAndSequencesAdvance) {
  ProximityGraph graph(settings());
  WallTime before_epoch{std::chrono::seconds(-5)};
  auto a = build_pingwave(graph, nullptr, before_epoch);
  CapabilitySummaryCell empty;
  // A cell that was never set must give the same zero summary as a null pointer.
  auto b = build_pingwave(graph, &empty, before_epoch);
  // Bytes 64 to 71 hold the summary, the last field of the packet.
  for (size_t i = 64; i < 72; ++i) EXPECT_EQ(a[i], 0) << i;
  for (size_t i = 42; i < 50; ++i) EXPECT_EQ(a[i], 0) << i;  // clock before the epoch
  EXPECT_EQ(Pingwave::decode(a).sequence, 0u);
  EXPECT_EQ(Pingwave::decode(b).sequence, 1u);
  EXPECT_EQ(graph.pingwaves_built.load(), 2u);
}

TEST(PingwaveBuild, ConcurrentBuildsTakeDistinctSequences) {
  ProximityGraph graph(settings());
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread appends only to its own vector, and the outer vector never resizes, so the
    // sequence counter in the shared graph is what is under contention.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        seen[t].push_back(Pingwave::decode(build_pingwave(graph, nullptr, {})).sequence);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // 4000 distinct unsigned values with a maximum of 3999 must be exactly 0 to 3999, so no sequence
  // was repeated or skipped.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.rbegin(), 3999u);
}

TEST(PingwaveBuild, SizeClassTable) {
  struct Case {
    uint64_t count;
    uint16_t cls;
  };
  // The pairs sit on both sides of each class limit: 4 is still class 1 while 5 is class 2, and
  // everything above 128 stays in class 7.
  for (Case c : std::vector<Case>{{0, 0}, {1, 0}, {2, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {16, 3},
                                  {17, 4}, {32, 4}, {33, 5}, {64, 5}, {65, 6}, {128, 6}, {129, 7},
                                  {UINT64_MAX, 7}}) {
    EXPECT_EQ(capability_size_class(c.count), c.cls) << c.count;
  }
  CapabilitySummary s{true, 0xAB, 7, 0x01020304};
  // From the top: 0x01 for true, 0x0007, 0xAB, then 0x01020304. The wire form in the golden bytes
  // puts the single byte before the 16-bit value, so the two layouts are not interchangeable.
  EXPECT_EQ(s.pack(), 0x0100'07AB'0102'0304ull);
  EXPECT_EQ(CapabilitySummary::unpack(s.pack()), s);
}

}  // namespace
}  // namespace zev
