/*
 * Drives the port mapping task through its whole life: probe, install, periodic renewal and
 * teardown. The first half scripts the mapper's answers and moves a manual clock, so each wait is
 * stepped through exactly; the last test runs a whole node against miniupnpd in a gateway lab. In
 * both, the task publishes through the NatTraversal's port_map_status and state, which the
 * assertions read. The clock may be advanced only once the task is asleep on it, or the step would
 * pass before the wait begins.
 */
#include "core/nat/port_mapper_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/announce/announcer.h"
#include "core/nat/classify.h"
#include "core/nat/nat_traversal.h"
#include "core/zori/session_tables.h"
#include "core/zori/zori_test_support.h"
#include "platform/log_capture.h"
#include "support/runtime_support.h"
#include "tests/core/natmap/gateway_lab_support.h"
#include "support/addr.h"

namespace zev {
namespace port_mapper_task_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::eventually;

using testing::addr;

TEST(RenewInterval, HalfTheLifetimeUnderTheCap) {
  struct Case {
    Duration ttl;
    WideDuration cap;
    Duration want;
  };
  // Half the lifetime wins when it is below the cap: 121 s gives 60.5 s, so halves are not rounded
  // to seconds. A 300 ms cap is honoured as it is, but a zero cap gives 1 s and a zero lifetime
  // gives 1800 s, so neither zero leads to a renewal loop without a pause.
  const Case cases[] = {
      {seconds(3600), WideDuration::from_secs(1800), seconds(1800)},
      {seconds(3600), WideDuration::from_secs(7200), seconds(1800)},
      {seconds(120), WideDuration::from_secs(1800), seconds(60)},
      {seconds(121), WideDuration::from_secs(1800), milliseconds(60500)},
      {seconds(3600), WideDuration::from_secs(600), seconds(600)},
      {seconds(3600), WideDuration::zero(), seconds(1)},
      {seconds(3600), WideDuration::from_millis(300), milliseconds(300)},
      {Duration::zero(), WideDuration::from_secs(1800), seconds(1800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl.count());
    EXPECT_EQ(renew_interval(c.ttl, c.cap), c.want);
  }
}

// A mapper whose answers the test scripts; every call is counted.
struct FakeMapper final : PortMapper {
  // The mutex covers the renewal queue and the counters. probe_ok and granted are read without it,
  // so a test must set them before start().
  struct Script {
    std::mutex mu;
    bool probe_ok = true;
    Duration granted = seconds(3600);
    std::deque<std::optional<SocketAddr>> renewals;  // nothing: a failure
    int renews = 0;
    int removes = 0;
  };
  std::shared_ptr<Script> s;
  explicit FakeMapper(std::shared_ptr<Script> script) : s(std::move(script)) {}

  // A failed probe is how a test says that no gateway answers; the task is then expected to end
  // without installing.
  asio::awaitable<Status<PortMapError>> probe() override {
    if (!s->probe_ok) co_return err(PortMapError::unavailable());
    co_return Status<PortMapError>();
  }
  // The requested lifetime is ignored in favour of the scripted grant, which lets a test choose
  // the renewal interval.
  asio::awaitable<PortMapResult> install(uint16_t port, Duration) override {
    co_return PortMapping{s->granted, addr("198.51.100.20:7000"), port, PortMapProtocol::NatPmp};
  }
  // The attempt is counted before its outcome is known, so tests wait on this counter for failures
  // and on port_map_status for successes. An empty queue fails like an empty entry does, so a
  // script without renewals fails each time. On success only the external address changes;
  // lifetime, internal port and protocol are carried over.
  asio::awaitable<PortMapResult> renew(PortMapping m) override {
    std::lock_guard lock(s->mu);
    ++s->renews;
    std::optional<SocketAddr> next;
    if (!s->renewals.empty()) {
      next = s->renewals.front();
      s->renewals.pop_front();
    }
    if (!next) co_return err(PortMapError::timeout());
    m.external = *next;
    co_return m;
  }
  asio::awaitable<void> remove(PortMapping) override {
    std::lock_guard lock(s->mu);
    ++s->removes;
    co_return;
  }
};

// The runtime is declared first and so destroyed last, after the clock the task sleeps on.
// TearDown therefore stops it while the other members still exist.
struct PortMapperTaskTest : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<FakeMapper::Script> script = std::make_shared<FakeMapper::Script>();
  std::shared_ptr<NatTraversal> nat;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  LogCapture logs;

  // Starts the task with the status object that belongs to nat, so what the task writes is what
  // the tests read. With the default grant of 3600 s and cap of 1800 s, renewals fall 1800 s
  // apart. A configured address goes both to nat, as its starting reflex, and to the task, which
  // puts it back at teardown.
  JoinHandle<void> start(std::optional<SocketAddr> configured = std::nullopt,
                         WideDuration cap = WideDuration::from_secs(1800)) {
    nat = std::make_shared<NatTraversal>(1, clock, NatTraversalSettings{}, configured,
                                         std::make_shared<KeepAliveObservers>());
    PortMapperTaskInputs in;
    in.renew_cap = cap;
    in.internal_port = 4000;
    in.status = nat->port_map_status;
    in.nat = nat;
    in.configured_reflex = configured;
    in.shutdown = shutdown;
    in.clock = &clock;
    auto s = script;
    // The mapper is created by the task, so the test keeps its hold on it through the shared
    // script.
    in.choose = [s] { return std::make_unique<FakeMapper>(s); };
    return spawn(*rt, port_mapper_task(std::move(in)));
  }
  void TearDown() override { rt->stop(); }
  int renews() {
    std::lock_guard lock(script->mu);
    return script->renews;
  }
  // Call this before each advance that is meant to end a wait of the task.
  void sleeping() { ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(10))); }
};

// Follows one mapping from install through two renewals, the first keeping the address and the
// second moving it, to removal at shutdown.
TEST_F(PortMapperTaskTest, PublishesRenewsAndTearsDownAtShutdown) {
  script->granted = seconds(120);  // a short grant shortens the interval
  script->renewals = {addr("198.51.100.20:7000"), addr("198.51.100.21:7001")};
  auto h = start();
  sleeping();
  EXPECT_TRUE(nat->port_map_status->active.load());
  EXPECT_EQ(*nat->port_map_status->mapped.load(), addr("198.51.100.20:7000"));
  EXPECT_EQ(nat->state.local_class(), NatClass::Open);
  EXPECT_EQ(nat->state.reflex(), addr("198.51.100.20:7000"));
  EXPECT_TRUE(nat->state.reflex_override.load());

  // Half of the 120 s grant is 60 s, so nothing may be renewed at 59 s and the next second
  // triggers it.
  clock.advance(seconds(59));
  EXPECT_EQ(renews(), 0);
  clock.advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return nat->port_map_status->renewals.load() == 1; }));
  EXPECT_EQ(nat->state.reflex(), addr("198.51.100.20:7000"));  // the same address
  sleeping();
  clock.advance(seconds(60));
  ASSERT_TRUE(eventually([&] { return nat->port_map_status->renewals.load() == 2; }));
  EXPECT_EQ(nat->state.reflex(), addr("198.51.100.21:7001"));
  EXPECT_EQ(*nat->port_map_status->mapped.load(), addr("198.51.100.21:7001"));

  // Waiting first makes the shutdown arrive during the interval, not in the middle of a renewal.
  sleeping();
  shutdown->set();
  ASSERT_TRUE(h.blocking_join().ok());
  // The join has finished the task, so the counter can be read without the lock.
  EXPECT_EQ(script->removes, 1);
  EXPECT_FALSE(nat->port_map_status->active.load());
  EXPECT_FALSE(*nat->port_map_status->mapped.load());
  EXPECT_EQ(nat->state.local_class(), NatClass::Unknown);
  EXPECT_FALSE(nat->state.reflex());
  EXPECT_FALSE(nat->state.reflex_override.load());
}

// A round is one renewal, a 200 ms pause and one retry. Three rounds failing in a row end the task
// and remove the mapping.
TEST_F(PortMapperTaskTest, ThreeFailedRenewalsTearDown) {
  auto h = start(addr("203.0.113.5:4000"));
  sleeping();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    clock.advance(seconds(1800));
    // Two attempts per round: the counter reads 1 then 2 in round one, 3 then 4 in round two, 5
    // then 6 in round three.
    ASSERT_TRUE(eventually([&] { return renews() == 2 * round - 1; }));
    sleeping();  // the 200 ms pause
    clock.advance(milliseconds(200));
    ASSERT_TRUE(eventually([&] { return renews() == 2 * round; }));
    // After the third round the task ends and does not sleep again, so waiting for a sleeper would
    // time out.
    if (round < 3) sleeping();
  }
  ASSERT_TRUE(h.blocking_join().ok());
  EXPECT_EQ(logs.count("PortMapper renew: transient failure, retrying after 200ms"), 3u);
  EXPECT_EQ(script->removes, 1);
  // A configured public address comes back, override and all.
  EXPECT_EQ(nat->state.reflex(), addr("203.0.113.5:4000"));
  EXPECT_EQ(nat->state.local_class(), NatClass::Open);
  EXPECT_TRUE(nat->state.reflex_override.load());
}

TEST_F(PortMapperTaskTest, ShutdownInTheRetryPauseTearsDownWithoutTheRetry) {
  auto h = start();
  sleeping();
  clock.advance(seconds(1800));
  ASSERT_TRUE(eventually([&] { return renews() == 1; }));
  // The task is now in the 200 ms pause, and the clock is not advanced again, so only the shutdown
  // can wake it.
  sleeping();
  shutdown->set();
  ASSERT_TRUE(h.blocking_join().ok());
  EXPECT_EQ(renews(), 1);
  // The message is absent although the first attempt failed and the pause had begun: it is logged
  // when the pause has run out and the retry goes ahead, not when the failure happens.
  EXPECT_EQ(logs.count("PortMapper renew: transient failure, retrying after 200ms"), 0u);
  EXPECT_EQ(script->removes, 1);
  EXPECT_FALSE(nat->state.reflex());
}

TEST_F(PortMapperTaskTest, AFailedProbeTouchesNothing) {
  script->probe_ok = false;
  auto h = start();
  // The join needs no clock step because a failed probe ends the task before its first wait.
  ASSERT_TRUE(h.blocking_join().ok());
  EXPECT_FALSE(nat->port_map_status->active.load());
  EXPECT_EQ(nat->state.local_class(), NatClass::Unknown);
  EXPECT_FALSE(nat->state.reflex());
  // Nothing was installed, so there is nothing to remove and the state keeps its initial values.
  EXPECT_EQ(script->removes, 0);
}

}  // namespace
}  // namespace port_mapper_task_test
}  // namespace zev

namespace zev {
namespace port_mapper_task_test {
namespace {

using testing::GatewayLab;

// A node in the gateway lab's LAN with port mapping on: its own task maps
// its port on miniupnpd, which the gateway's own list confirms.
struct PortMapperLabTest : ::testing::Test {
  ManualClock clock;
  std::unique_ptr<GatewayLab> lab;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<ZoriNode> node;
  LogCapture logs;

  // The order matters: the node shuts down on a running runtime with the gateway still there to
  // take the unmapping, then the runtime stops, and the lab goes last. The null checks cover a
  // skipped test, an early failure and a test that has already released its node.
  void TearDown() override {
    if (node) zori_test::shutdown_node(*rt, node);
    node.reset();
    if (rt) rt->stop();
    rt.reset();
    lab.reset();
  }
  std::string upnpc_list() { return lab->upnpc("-l"); }
  // Filled in once the node has started; listed() compares against it, so it must be set before
  // the first call.
  uint16_t bound_port = 0;
  // Looks for the external port, the LAN address and the internal port together, so a mapping to
  // another host or port does not count.
  bool listed(uint16_t external) {
    const std::string want = std::to_string(external) + "->" + GatewayLab::kLanIp + ":" +
                             std::to_string(bound_port);
    return upnpc_list().find(want) != std::string::npos;
  }
  std::shared_ptr<const CachedAnnouncement> cached() {
    return node->announcer().cached_announcement();
  }
};

TEST_F(PortMapperLabTest, MappedAddressIsTheAnnouncedReflexUntilShutdown) {
  if (auto why = GatewayLab::unavailable()) GTEST_SKIP() << "gateway lab: " << *why;
  lab = std::make_unique<GatewayLab>();
  ASSERT_TRUE(lab->ok()) << lab->error();
  ASSERT_TRUE(lab->enter_lan());
  rt = testing::make_runtime(2);
  ZoriNodeConfig cfg = zori_test::loopback_config();
  // Port 0 leaves the choice to the system; the actual port is read back after the start.
  cfg.bind_addr = *SocketAddr::parse(std::string(GatewayLab::kLanIp) + ":0");
  cfg.port_mapping = true;
  NodeEnvironment env;
  // The node's waits follow this clock, so the debounce and the renewals happen when the test
  // advances it.
  env.clock = &clock;
  node = zori_test::build_node(*rt, std::move(cfg), std::move(env));
  ASSERT_TRUE(node);
  auto started = rt->block_on([this]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(started.ok() && started->ok());
  bound_port = node->local_addr().port;
  // This extra owner keeps the NatTraversal alive past node.reset(), since the last assertions
  // still read its state and status.
  const std::shared_ptr<NatTraversal> held = node->nat();
  NatTraversal& nat = *held;
  PortMapStatus& status = *nat.port_map_status;

  // Installed: the mapping is the reflex, Open, under the override.
  ASSERT_TRUE(eventually([&] { return status.active.load(); }, seconds(20))) << lab->daemon_log();
  // The first star reads the loaded pointer, the second the optional address inside it. The wait
  // for active must come first, because without a mapping the optional is empty.
  const SocketAddr mapped = **status.mapped.load();
  EXPECT_EQ(mapped.ip_string(), GatewayLab::kExternalIp);
  EXPECT_EQ(nat.state.reflex(), mapped);
  EXPECT_EQ(nat.state.local_class(), NatClass::Open);
  EXPECT_TRUE(nat.state.reflex_override.load());
  EXPECT_TRUE(listed(mapped.port)) << upnpc_list();

  // Announced after the change-driven debounce, not a period later.
  testing::settled_sleepers(clock);
  clock.advance(milliseconds(100));
  // The cache may still be null at this point, hence the check before the reflex is compared.
  ASSERT_TRUE(eventually([&] { auto c = cached(); return c && c->announcement.reflex_addr == mapped; }));
  const auto tags = cached()->announcement.capabilities.sorted_tag_texts();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "nat:open"), tags.end());

  // A sweep running beside the mapping commits nothing, whatever its
  // peers report.
  NatNode view = rt->block_on([this]() -> asio::awaitable<NatNode> { co_return nat_node_of(*node); })
                     .value();
  // The view gets a session layer of its own, so the invented peers do not enter the live node's
  // table. Its NatTraversal is not replaced, which is what lets the sweep reach the state under
  // test.
  view.sessions = std::make_shared<SessionLayer>(*view.clock);
  for (NodeId peer : {NodeId{2}, NodeId{3}}) {
    view.sessions->peers->insert(peer, PeerEntry{PeerPath::direct(PeerAddr::udp(addr("10.77.1.9:1"))),
                                                 nullptr, peer, {}, std::nullopt, std::nullopt});
  }
  // Peer 2 reports port 5002 and peer 3 port 5003, both on an address other than the mapped one,
  // so a sweep that committed its findings would visibly change the reflex.
  auto elsewhere = [](NatNode, NodeId peer) -> asio::awaitable<Result<SocketAddr, std::string>> {
    co_return SocketAddr::v4({203, 0, 113, 7}, static_cast<uint16_t>(5000 + peer));
  };
  ASSERT_TRUE(rt->block_on([&]() -> asio::awaitable<void> { co_await classify_nat_sweep(view, elsewhere); })
                  .ok());
  EXPECT_EQ(nat.state.reflex(), mapped);
  EXPECT_EQ(nat.state.local_class(), NatClass::Open);
  EXPECT_EQ(logs.count("nat-traversal: reclassified"), 0u);

  // Renewed on miniupnpd every 1800 s, keeping the port.
  for (uint64_t n = 1; n <= 2; ++n) {
    testing::settled_sleepers(clock);
    // Each step is a full interval and is matched by exactly one renewal, so the count equals n
    // after round n.
    clock.advance(seconds(1800));
    ASSERT_TRUE(eventually([&] { return status.renewals.load() == n; }, seconds(20)));
  }
  EXPECT_EQ(nat.state.reflex(), mapped);
  EXPECT_TRUE(listed(mapped.port)) << upnpc_list();

  // Shutdown removes the mapping and gives the class back.
  zori_test::shutdown_node(*rt, node);
  node.reset();
  // Shutdown has already waited for the teardown, so these are plain checks without polling. No
  // address was configured, so the class falls back to Unknown and the override is cleared.
  EXPECT_FALSE(status.active.load());
  EXPECT_FALSE(*status.mapped.load());
  EXPECT_EQ(nat.state.local_class(), NatClass::Unknown);
  EXPECT_FALSE(nat.state.reflex());
  EXPECT_FALSE(nat.state.reflex_override.load());
  EXPECT_FALSE(listed(mapped.port)) << upnpc_list();
}

}  // namespace
}  // namespace port_mapper_task_test
}  // namespace zev
