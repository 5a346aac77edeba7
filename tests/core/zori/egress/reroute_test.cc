#include "core/zori/egress/reroute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "platform/log.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

PeerAddr addr(uint16_t port) { return PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, port)); }

constexpr NodeId kNodeF = 0xF;
const PeerAddr kF = addr(15);

struct Fixture {
  ManualClock clock;
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>(clock, 90s);
  std::map<NodeId, PeerSessionView> sessions;
  std::function<void()> between;  // runs inside each session lookup
  std::map<NodeId, uint64_t> current_event;
  Reroute reroute{routes, [this](NodeId n) -> std::optional<PeerSessionView> {
                    if (between) between();
                    auto it = sessions.find(n);
                    if (it == sessions.end()) return std::nullopt;
                    return it->second;
                  }};
  Fixture() {
    reroute.set_event_check([this](NodeId n, uint64_t e) {
      auto it = current_event.find(n);
      return it != current_event.end() && it->second == e;
    });
    // kNodeF is a direct peer known at kF, failed with event 5 on session 0x55.
    routes->update_direct_adjacency_routes(kNodeF, kF);
    sessions[kNodeF] = {0x55, kF, true};
    current_event[kNodeF] = 5;
  }
};

TEST(Reroute, ClearsEverySlotThroughTheFailedPeer) {
  Fixture f;
  // 1: both slots through kNodeF (by address and by node): one write, counted once.
  f.routes->offer_route_candidate_by_addr(1, kF, 3);
  ASSERT_TRUE(f.routes->write_if_token(1, f.routes->entry(1)->token, [&](auto& e, auto&) {
    e.second = RouteSlot::by_node(kNodeF, addr(99), 2, f.clock.now());
  }).ok());
  // 2: second slot address-only at kNodeF's address (cleared too: a tie would pick it).
  f.routes->offer_route_candidate_by_addr(2, addr(20), 3);
  ASSERT_TRUE(f.routes->write_if_token(2, f.routes->entry(2)->token, [&](auto& e, auto&) {
    e.second = RouteSlot::by_addr(kF, 3, f.clock.now());
  }).ok());
  // 3: not through kNodeF.
  f.routes->offer_route_candidate_by_addr(3, addr(30), 2);
  const uint64_t entries = f.routes->entry_count();

  LogCapture logs;
  auto r = f.reroute.remove_failed_peer(kNodeF, 0x55, 5);
  EXPECT_EQ(r.affected_routes, 3u);  // 1, 2 and kNodeF's own route
  EXPECT_EQ(r.removed, 3u);
  EXPECT_FALSE(f.routes->entry(1));
  EXPECT_FALSE(f.routes->entry(kNodeF));
  EXPECT_EQ(f.routes->entry_count(), entries - 2);
  ASSERT_TRUE(f.routes->entry(2));
  EXPECT_TRUE(f.routes->entry(2)->second.empty());
  EXPECT_EQ(f.routes->next_hop(2), addr(20));
  EXPECT_EQ(f.routes->next_hop(3), addr(30));
  auto recs = logs.records();
  ASSERT_EQ(logs.count("removed route candidates invalidated by failed peer"), 1u);
  for (const auto& rec : recs) {
    if (rec.message != "removed route candidates invalidated by failed peer") continue;
    EXPECT_EQ(rec.target, "zez::adapter::zez::reroute");
    EXPECT_EQ(rec.field("failed_node"), "0xf");
    EXPECT_EQ(rec.field("affected_routes"), "3");
    EXPECT_EQ(rec.field("removed"), "3");
  }
}

TEST(Reroute, StaleEventsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    SessionId s;
    uint64_t e;
    bool removes;
  };
  const std::vector<Case> cases = {
      {"newer session", [](Fixture&) {}, 0x54, 5, false},
      {"session 0 passes", [](Fixture&) {}, 0, 5, true},
      {"recovered since", [](Fixture& f) { f.current_event[kNodeF] = 6; }, 0x55, 5, false},
      {"event 0 skips the check", [](Fixture& f) { f.current_event[kNodeF] = 6; }, 0x55, 0, true},
      {"unknown address", [](Fixture& f) { f.routes->forget_address(kNodeF); }, 0x55, 5, false},
      {"no peer entry", [](Fixture& f) { f.sessions.clear(); }, 0x55, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.routes->offer_route_candidate_by_addr(1, kF, 3);
    c.setup(f);
    auto r = f.reroute.remove_failed_peer(kNodeF, c.s, c.e);
    EXPECT_EQ(r.removed > 0, c.removes);
    EXPECT_EQ(f.routes->entry(1).has_value(), !c.removes);
  }
}

TEST(Reroute, RepeatedContentionGivesUpOnOneDestinationOnly) {
  Fixture f;
  f.routes->offer_route_candidate_by_addr(1, kF, 3);
  f.routes->offer_route_candidate_by_addr(2, kF, 3);
  // Another writer touches destination 1 between every snapshot and write.
  int lookups = 0;
  f.between = [&] {
    if (++lookups >= 2 && lookups <= 5) {
      // Re-offer with a changed metric: the token moves, the route still leads through kNodeF.
      auto e = f.routes->entry(1);
      ASSERT_TRUE(f.routes->write_if_token(1, e->token, [&](auto& en, auto&) {
        en.first.metric = static_cast<uint16_t>(10 + lookups);
      }).ok());
    }
  };
  LogCapture logs;
  auto r = f.reroute.remove_failed_peer(kNodeF, 0x55, 5);
  EXPECT_EQ(logs.count("failure removal gave up after repeated contention; the candidate ages "
                       "out unless a fresh write settles it first"),
            1u);
  EXPECT_TRUE(f.routes->entry(1));   // left to age out
  EXPECT_FALSE(f.routes->entry(2));  // still repaired
  EXPECT_EQ(r.removed, 2u);          // 2 and kNodeF's own route
}

TEST(Reroute, NothingLoggedWhenEveryRouteAlreadyMoved) {
  Fixture f;
  f.routes->offer_route_candidate_by_addr(1, kF, 3);
  // The route moves away after the collection walk (at the second lookup).
  int lookups = 0;
  f.between = [&] {
    if (++lookups == 2) f.routes->offer_route_candidate_by_addr(1, addr(7), 1);
  };
  f.routes->clear_direct_if_token(kNodeF, f.routes->entry(kNodeF)->token);
  LogCapture logs;
  auto r = f.reroute.remove_failed_peer(kNodeF, 0x55, 5);
  EXPECT_EQ(r.affected_routes, 1u);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_EQ(logs.size(), 0u);
}

TEST(Reroute, RecoveryInstallsTheOwnRouteOnce) {
  // Protected peer without an entry: second slot, by node, metric 1.
  {
    Fixture f;
    f.routes->clear_direct_if_token(kNodeF, f.routes->entry(kNodeF)->token);
    ASSERT_FALSE(f.routes->entry(kNodeF));
    LogCapture logs;
    EXPECT_TRUE(f.reroute.install_recovered_route(kNodeF, 0x55, 5));
    auto e = f.routes->entry(kNodeF);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->first.empty());
    EXPECT_EQ(e->second.kind, SlotKind::ByNode);
    EXPECT_EQ(e->second.next_hop_node, kNodeF);
    EXPECT_EQ(e->second.next_hop, kF);
    EXPECT_EQ(e->second.metric, 1);
    EXPECT_EQ(logs.count("installed recovered peer's own route from its live session"), 1u);
    EXPECT_EQ(logs.records().at(0).field("addr"), "127.0.0.1:15");
    EXPECT_EQ(logs.records().at(0).field("protected"), "true");
    // Already in place: nothing written, nothing logged.
    EXPECT_FALSE(f.reroute.install_recovered_route(kNodeF, 0x55, 5));
    EXPECT_EQ(logs.size(), 1u);
  }
  // A peer that is not protected, whose best route already leads to its address.
  {
    Fixture f;
    f.sessions[kNodeF].protected_peer = false;
    EXPECT_FALSE(f.reroute.install_recovered_route(kNodeF, 0x55, 5));
    f.routes->clear_direct_if_token(kNodeF, f.routes->entry(kNodeF)->token);
    EXPECT_TRUE(f.reroute.install_recovered_route(kNodeF, 0x55, 5));
    EXPECT_EQ(f.routes->entry(kNodeF)->first.kind, SlotKind::ByAddr);
    EXPECT_EQ(f.routes->next_hop(kNodeF), kF);
  }
  // No peer entry: the address map supplies the address; without it nothing happens.
  {
    Fixture f;
    f.sessions.clear();
    f.routes->clear_direct_if_token(kNodeF, f.routes->entry(kNodeF)->token);
    EXPECT_TRUE(f.reroute.install_recovered_route(kNodeF, 0, 0));
    EXPECT_EQ(f.routes->entry(kNodeF)->first.next_hop, kF);
    Fixture g;
    g.sessions.clear();
    g.routes->forget_address(kNodeF);
    EXPECT_FALSE(g.reroute.install_recovered_route(kNodeF, 0, 0));
  }
  // Stale recovery events and newer sessions write nothing.
  {
    Fixture f;
    f.routes->clear_direct_if_token(kNodeF, f.routes->entry(kNodeF)->token);
    EXPECT_FALSE(f.reroute.install_recovered_route(kNodeF, 0x54, 5));
    EXPECT_FALSE(f.reroute.install_recovered_route(kNodeF, 0x55, 4));
    EXPECT_FALSE(f.routes->entry(kNodeF));
  }
}

}  // namespace
}  // namespace zev
