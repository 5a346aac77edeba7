#include "core/zori/inbound/handshake_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/zori/config.h"

namespace zev {
namespace handshake_budget_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kT0 = Instant{} + std::chrono::hours(1);
constexpr Duration kSessionTimeout = seconds(30);

PeerAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return PeerAddr::udp(SocketAddr::v4({a, b, c, d}, 4000));
}

PeerAddr v6(std::string_view text) { return PeerAddr::udp(SocketAddr::parse(text).value()); }

// Message 1s from one source at one instant until one is refused (or `cap`).
int answered(HandshakeWorkBudget& budget, const PeerAddr& from, Instant at, int cap = 10'000) {
  int n = 0;
  while (n < cap && budget.try_take(from, at)) ++n;
  return n;
}

// Four a second in the open part: a full second's worth at the start, one
// more for each quarter second that passes, and never more than a second's
// worth saved. Each try comes from a host and site of its own, so that no
// source's share is what refuses it.
TEST(HandshakeWorkBudget, RefillsOnTheClockUpToOneSecond) {
  HandshakeWorkBudget budget(5);  // four open, one kept for known addresses
  struct Step {
    const char* name;
    milliseconds at;
    int taken;  // of as many tries as it takes to be refused
  };
  const Step steps[] = {
      {"full at the start", milliseconds(0), 4},
      {"spent", milliseconds(0), 0},
      {"not yet a quarter second", milliseconds(249), 0},
      {"a quarter second", milliseconds(250), 1},
      {"the clock going back gives nothing", milliseconds(100), 0},
      {"half a second more", milliseconds(750), 2},
      {"ten seconds saved are one second's worth", milliseconds(10750), 4},
  };
  uint32_t next = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    int taken = 0;
    while (taken < 100) {
      ++next;
      if (!budget.try_take(v4(10, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next), 1),
                           kT0 + s.at)) {
        break;
      }
      ++taken;
    }
    EXPECT_EQ(taken, s.taken);
  }
}

// 64 a second: 48 open, 16 kept for known addresses, 8 for one host, 16 for
// one site. One source floods; the rows that follow at the same instant
// show who is still answered.
TEST(HandshakeWorkBudget, AFloodFromOneSourceLeavesTheOthersTheirShares) {
  constexpr uint64_t kPerSecond = 64;
  constexpr int kHost = kPerSecond / kHandshakeHostShare;
  constexpr int kSite = kPerSecond / kHandshakeSiteShare;
  constexpr int kKept = kPerSecond / kHandshakeKnownShare;
  constexpr int kOpen = kPerSecond - kKept;
  static_assert(kHost == 8 && kSite == 16 && kKept == 16 && kOpen == 48);
  HandshakeWorkBudget budget(kPerSecond, kSessionTimeout);
  // Sessions proved from these addresses, one within the session timeout
  // and one longer ago; both in the flood's site.
  budget.note_known(v4(10, 0, 0, 9), kT0 - seconds(29));
  budget.note_known(v4(10, 0, 0, 10), kT0 - seconds(31));

  struct Row {
    const char* name;
    PeerAddr from;
    int answered;
  };
  const Row rows[] = {
      {"the flooding source gets its host's share", v4(10, 0, 0, 1), kHost},
      {"the flooding source from another port is the same host",
       PeerAddr::udp(SocketAddr::v4({10, 0, 0, 1}, 5000)), 0},
      {"a site-mate gets what is left of the site's share", v4(10, 0, 0, 2), kSite - kHost},
      {"a second site-mate finds the site's share spent", v4(10, 0, 0, 3), 0},
      {"a stranger elsewhere gets its host's share", v4(192, 0, 2, 1), kHost},
      {"a recently known site-mate is answered from the kept part", v4(10, 0, 0, 9), kHost},
      {"one known longer ago than the session timeout is a stranger", v4(10, 0, 0, 10), 0},
      // The open part has 48 - 8 - 8 - 8 = 24 left: three more hosts.
      {"a stranger of a third site", v4(198, 51, 100, 1), kHost},
      {"a stranger of a fourth site", v4(203, 0, 113, 1), kHost},
      {"a stranger of a fifth site", v4(172, 16, 0, 1), kHost},
      {"the open part is spent for every stranger", v4(172, 17, 0, 1), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(answered(budget, r.from, kT0), r.answered);
  }
  // What strangers spent never reached the part kept for known addresses.
  budget.note_known(v4(172, 18, 0, 1), kT0);
  EXPECT_EQ(answered(budget, v4(172, 18, 0, 1), kT0), kKept - kHost);
  // A second later every share is back.
  EXPECT_EQ(answered(budget, v4(10, 0, 0, 1), kT0 + seconds(1)), kHost);
  EXPECT_EQ(answered(budget, v4(10, 0, 0, 3), kT0 + seconds(1)), kHost);
}

// Floods at the node's own budget, on the clock: message 1s from a few
// sources (or relay channels) spread evenly over them, as fast as the row
// says, for twelve seconds. Newcomers from addresses of their own arrive
// while it runs, each trying again after a handshake timeout when its
// message 1 is dropped; every one must be answered on its first or second.
TEST(HandshakeWorkBudget, AFloodFromOneSourceLeavesTheOthersTheirSharesOverTime) {
  const SocketAddr relay = SocketAddr::v4({192, 0, 2, 50}, 7000);
  // `hosts` hosts in each of `sites` /24s.
  auto direct = [](int sites, int hosts) {
    std::vector<PeerAddr> v;
    for (int s = 0; s < sites; ++s) {
      for (int h = 0; h < hosts; ++h) v.push_back(v4(10, 1, static_cast<uint8_t>(s), static_cast<uint8_t>(h + 1)));
    }
    return v;
  };
  auto channels = [&](uint32_t n) {
    std::vector<PeerAddr> v;
    for (uint32_t c = 1; c <= n; ++c) v.push_back(PeerAddr::relayed(relay, 0x1000 + c));
    return v;
  };
  enum class Newcomer { FreshSite, FloodedSite, RelayChannel };
  struct Row {
    const char* name;
    std::vector<PeerAddr> flood;
    uint64_t per_second;
    Newcomer newcomer;
  };
  const Row rows[] = {
      {"four relay channels at full speed, a newcomer through the relay", channels(4), 100'000,
       Newcomer::RelayChannel},
      {"six sources in three /24s at 155,000 a second", direct(3, 2), 155'000, Newcomer::FreshSite},
      {"eight sources in four /24s at 160,000 a second", direct(4, 2), 160'000, Newcomer::FreshSite},
      {"eight sources in four /24s, a newcomer inside one of them", direct(4, 2), 160'000,
       Newcomer::FloodedSite},
      {"sixteen sources in eight /24s at 50,000 a second", direct(8, 2), 50'000, Newcomer::FreshSite},
      {"256 sources in 32 /24s at 5,000 a second", direct(32, 8), 5'000, Newcomer::FreshSite},
  };
  constexpr int kNewcomers = 16;
  constexpr auto kFlood = seconds(12);
  constexpr Duration kRetry = seconds(5);  // the handshake timeout
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HandshakeWorkBudget budget(kMaxHandshakesPerSecond, kSessionTimeout);
    // A newcomer's tries: its address and when each is due.
    struct Try {
      Instant at;
      int newcomer;
      int attempt;
    };
    std::vector<Try> due;
    auto newcomer_addr = [&](int i) {
      switch (r.newcomer) {
        case Newcomer::FreshSite: return v4(10, 2, static_cast<uint8_t>(i), 1);
        case Newcomer::FloodedSite: return v4(10, 1, 0, static_cast<uint8_t>(100 + i));
        case Newcomer::RelayChannel: return PeerAddr::relayed(relay, 0x2000 + static_cast<uint32_t>(i));
      }
      return v4(0, 0, 0, 0);
    };
    // Spread over the flood's first half at uneven offsets.
    for (int i = 0; i < kNewcomers; ++i) {
      due.push_back({kT0 + milliseconds(1'000 + 377 * i + 13 * (i % 3)), i, 1});
    }
    std::vector<int> answered_on(kNewcomers, 0);
    const Duration gap = std::chrono::nanoseconds(1'000'000'000 / r.per_second);
    const uint64_t total = r.per_second * static_cast<uint64_t>(kFlood.count());
    uint64_t flood_answered = 0;
    size_t next_try = 0;
    for (uint64_t k = 0; k < total; ++k) {
      const Instant at = kT0 + gap * static_cast<int64_t>(k);
      while (next_try < due.size() && due[next_try].at <= at) {
        const Try t = due[next_try++];
        if (budget.try_take(newcomer_addr(t.newcomer), t.at)) {
          answered_on[static_cast<size_t>(t.newcomer)] = t.attempt;
        } else if (t.attempt < 2) {
          Try again = t;
          again.at = t.at + kRetry;
          ++again.attempt;
          auto pos = std::upper_bound(due.begin() + static_cast<ptrdiff_t>(next_try), due.end(), again,
                                      [](const Try& a, const Try& b) { return a.at < b.at; });
          due.insert(pos, again);
        }
      }
      if (budget.try_take(r.flood[k % r.flood.size()], at)) ++flood_answered;
    }
    for (int i = 0; i < kNewcomers; ++i) {
      EXPECT_NE(answered_on[static_cast<size_t>(i)], 0) << "newcomer " << i << " was never answered";
    }
    // The flood was still answered, and never past the budget.
    EXPECT_GT(flood_answered, 0u);
    EXPECT_LE(flood_answered, kMaxHandshakesPerSecond * (static_cast<uint64_t>(kFlood.count()) + 1));
  }
}

// An IPv6 host is its /64 and its site the /56 around it; an IPv4-mapped
// address counts as its IPv4 address.
TEST(HandshakeWorkBudget, IPv6SourcesCountByTheirPrefixes) {
  HandshakeWorkBudget budget(64, kSessionTimeout);
  struct Row {
    const char* name;
    PeerAddr from;
    int answered;
  };
  const Row rows[] = {
      {"a host", v6("[2001:db8:0:100::1]:4000"), 8},
      {"another address of its /64", v6("[2001:db8:0:100::2]:4000"), 0},
      {"another /64 of its /56", v6("[2001:db8:0:1ff::1]:4000"), 8},
      {"a third /64 of that /56", v6("[2001:db8:0:1fe::1]:4000"), 0},
      {"the next /56", v6("[2001:db8:0:200::1]:4000"), 8},
      {"an IPv4 host", v4(192, 0, 2, 7), 8},
      {"the same IPv4 host, mapped", v6("[::ffff:192.0.2.7]:4000"), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(answered(budget, r.from, kT0), r.answered);
  }
}

// Through a relay each channel is a host and the relay their site.
TEST(HandshakeWorkBudget, RelayChannelsShareTheRelaysSite) {
  HandshakeWorkBudget budget(64, kSessionTimeout);
  const SocketAddr relay = SocketAddr::v4({192, 0, 2, 50}, 7000);
  EXPECT_EQ(answered(budget, PeerAddr::relayed(relay, 1), kT0), 8);
  EXPECT_EQ(answered(budget, PeerAddr::relayed(relay, 2), kT0), 8);
  EXPECT_EQ(answered(budget, PeerAddr::relayed(relay, 3), kT0), 0);
  // The relay's own address sending directly is a host of another site.
  EXPECT_EQ(answered(budget, PeerAddr::udp(relay), kT0), 8);
}

// A flood from many spoofed addresses makes an entry only for each message
// 1 answered: what the budget tracks stays within a few seconds' worth of
// it, however many sources the flood names.
TEST(HandshakeWorkBudget, ManySpoofedSourcesKeepTheTablesBounded) {
  constexpr uint64_t kPerSecond = 64;
  HandshakeWorkBudget budget(kPerSecond, kSessionTimeout);
  size_t most = 0;
  uint64_t answered_total = 0;
  for (uint32_t i = 0; i < 200'000; ++i) {
    // 20,000 a second for ten seconds, each from an address of its own.
    const Instant at = kT0 + std::chrono::microseconds(50) * i;
    if (budget.try_take(v4(static_cast<uint8_t>(11 + (i >> 16)), static_cast<uint8_t>(i >> 8),
                           static_cast<uint8_t>(i), 1),
                        at)) {
      ++answered_total;
    }
    most = std::max(most, budget.tracked_sources());
  }
  // Hosts and sites of the answered ones, over at most two seconds (the
  // sweep runs once a second), and a second's saving on top.
  EXPECT_LE(most, 2 * 3 * kPerSecond);
  EXPECT_LE(answered_total, 11 * kPerSecond);
}

}  // namespace
}  // namespace handshake_budget_test
}  // namespace zev
