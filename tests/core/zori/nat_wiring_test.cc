// The NAT hooks wired to the node's announcer: the reclassification tick
// sweeps only while the published reflex lags the node's own, and its
// re-announce carries what the sweep committed.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/nat/classify.h"
#include "core/nat/nat_traversal.h"
#include "core/nat/port_mapper_task.h"
#include "core/zori/inbound/live_node_support.h"
#include "platform/log_capture.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using inbound_test::LiveNode;
using inbound_test::start_live_node;
using inbound_test::stop_live_node;
using std::chrono::seconds;
using testing::eventually;

constexpr auto kReclassified = "nat-traversal: reclassified";

bool carries(const CapabilityAnnouncement& a, std::string_view tag) {
  auto tags = a.capabilities.sorted_tag_texts();
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Node a on a manual clock with two peers straight over loopback; the peers
// answer its probes and receive its announcements.
struct NatWiringTest : ::testing::Test {
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::unique_ptr<LiveNode> a, b, c;

  void SetUp() override {
    NodeEnvironment env;
    env.clock = &clock;
    a = start_live_node(*rt, 0x5A, [](ZoriNodeConfig& cfg) {
      cfg.reannounce_interval = WideDuration::from_secs(20);
      cfg.announce_spacing = WideDuration::from_secs(1);
      // The clock jumps whole periods; nothing here is about liveness.
      cfg.session_timeout = WideDuration::from_secs(3600);
      cfg.idle_timeout = WideDuration::from_secs(3600);
      cfg.pass_through.liveness_window = WideDuration::from_secs(3600);
      cfg.direct_upgrade_enabled = false;
    }, std::move(env));
    b = start_live_node(*rt);
    c = start_live_node(*rt);
    ASSERT_TRUE(a && b && c);
    for (LiveNode* p : {b.get(), c.get()}) {
      auto r = rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
        co_return co_await a->node->connect_via(p->addr(), p->node->noise_public_key(), p->id());
      });
      ASSERT_TRUE(r.ok() && r->ok());
    }
  }
  void TearDown() override {
    for (auto* n : {a.get(), b.get(), c.get()}) {
      if (n) stop_live_node(*rt, *n);
    }
    rt->stop();
  }
  uint64_t emissions() { return a->node->announcer().stamp().generation; }
  // One reclassification period, once the node's sleepers have settled.
  void tick() {
    testing::settled_sleepers(clock);
    clock.advance(seconds(20));
  }
  NatClass seen_by(LiveNode& at) {
    return rt->block_on([&]() -> asio::awaitable<NatClass> {
                co_return nat_node_of(*at.node).peer_nat_class(a->id());
              })
        .value();
  }
};

TEST_F(NatWiringTest, AClassChangePublishesOneAnnouncementThenNoSweepWhileTheReflexHolds) {
  LogCapture logs;
  NatTraversal& nat = *a->node->nat();
  EXPECT_EQ(nat.state.local_class(), NatClass::Unknown);
  EXPECT_FALSE(nat.published_reflex());  // nothing published yet
  EXPECT_TRUE(sweep_due(nat));
  const uint64_t before = emissions();

  // The first tick sweeps (both peers see the bound loopback address: Open)
  // and its re-announce carries the new class and reflex.
  tick();
  ASSERT_TRUE(eventually([&] { return emissions() == before + 1; }));
  EXPECT_EQ(logs.count(kReclassified), 1u);
  EXPECT_EQ(nat.state.local_class(), NatClass::Open);
  EXPECT_EQ(nat.state.reflex(), a->node->local_addr());
  auto cached = a->node->announcer().cached_announcement();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(carries(cached->announcement, "nat:open"));
  EXPECT_FALSE(carries(cached->announcement, "nat:unknown"));
  EXPECT_EQ(cached->announcement.reflex_addr, a->node->local_addr());
  EXPECT_EQ(nat.published_reflex(), std::optional<std::optional<SocketAddr>>(a->node->local_addr()));
  EXPECT_FALSE(sweep_due(nat));
  // The peers hold it.
  for (LiveNode* p : {b.get(), c.get()}) {
    ASSERT_TRUE(eventually([&] { return seen_by(*p) == NatClass::Open; }));
    EXPECT_EQ(p->node->folds().capability->announced_reflex(a->id()), a->node->local_addr());
  }

  // The published reflex is the node's: the next ticks announce, never sweep.
  for (uint64_t n = 2; n <= 3; ++n) {
    tick();
    ASSERT_TRUE(eventually([&] { return emissions() == before + n; }));
  }
  EXPECT_EQ(logs.count(kReclassified), 1u);

  // A reflex that moved (as a gateway would) makes the next tick sweep again.
  {
    std::lock_guard lock(nat.state.nat_state_lock);
    nat.state.local_reflex.store(std::optional<SocketAddr>(*SocketAddr::parse("203.0.113.5:9")));
  }
  EXPECT_TRUE(sweep_due(nat));
  tick();
  ASSERT_TRUE(eventually([&] { return emissions() == before + 4; }));
  EXPECT_EQ(logs.count(kReclassified), 2u);
  EXPECT_EQ(a->node->announcer().cached_announcement()->announcement.reflex_addr,
            a->node->local_addr());
}

// A gateway that maps every port to one public address.
struct OneAddressMapper final : PortMapper {
  SocketAddr external;
  explicit OneAddressMapper(SocketAddr e) : external(e) {}
  asio::awaitable<Status<PortMapError>> probe() override { co_return Status<PortMapError>(); }
  asio::awaitable<PortMapResult> install(uint16_t port, Duration ttl) override {
    co_return PortMapping{ttl, external, port, PortMapProtocol::NatPmp};
  }
  asio::awaitable<PortMapResult> renew(PortMapping m) override { co_return m; }
  asio::awaitable<void> remove(PortMapping) override { co_return; }
};

// A mapping's install and withdrawal reach the peers through the
// change-driven announce (its 100 ms debounce), not a period later.
TEST_F(NatWiringTest, APortMappingIsAnnouncedAndItsWithdrawalToo) {
  const SocketAddr mapped = *SocketAddr::parse("198.51.100.20:7000");
  std::shared_ptr<NatTraversal> nat = a->node->nat();
  auto stop = std::make_shared<ShutdownSignal>();
  PortMapperTaskInputs in;
  in.renew_cap = WideDuration::from_secs(1800);
  in.internal_port = a->node->local_addr().port;
  in.status = nat->port_map_status;
  in.nat = nat;
  in.shutdown = stop;
  in.clock = &clock;
  in.choose = [mapped] { return std::make_unique<OneAddressMapper>(mapped); };
  auto task = spawn(*rt, port_mapper_task(std::move(in)));
  ASSERT_TRUE(eventually([&] { return nat->state.reflex() == mapped; }));

  auto announced = [&](const char* tag, std::optional<SocketAddr> reflex) {
    auto cached = a->node->announcer().cached_announcement();
    return cached && carries(cached->announcement, tag) && cached->announcement.reflex_addr == reflex;
  };
  testing::settled_sleepers(clock);
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return announced("nat:open", mapped); }));
  ASSERT_TRUE(eventually([&] { return b->node->folds().capability->announced_reflex(a->id()) == mapped; }));

  stop->set();
  ASSERT_TRUE(task.blocking_join().ok());
  EXPECT_EQ(nat->state.local_class(), NatClass::Unknown);
  testing::settled_sleepers(clock);
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return announced("nat:unknown", std::nullopt); }));
}

}  // namespace
}  // namespace zev
