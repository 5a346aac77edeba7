/*
 * Tests the enrollment port mapping and the wait for the node's own mapping, without a real
 * gateway or real waiting. A mapper answers from a script that it shares with the test, and a
 * manual clock drives the keeper that renews the mapping. Each step follows the same order: wait
 * until the task under test is asleep, advance the clock, then wait for the effect, because the
 * work runs on the runtime's threads.
 */
#include "sdk/enrollment/portmap.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/nat/port_mapper_task.h"
#include "platform/runtime.h"
#include "support/addr.h"
#include "support/runtime_support.h"

namespace zev {
namespace enrollment_portmap_test {

using std::chrono::seconds;
using testing::addr;
using testing::eventually;

// A gateway whose answers the test scripts; every call is counted.
struct ScriptedPortMapper final : PortMapper {
  struct Script {
    // Guards renewals, renews and removed, which the mapper's coroutines change on the runtime
    // while the test reads them. The two flags are read without it, so a test sets them only
    // between calls of map().
    std::mutex mu;
    bool probe_ok = true;
    bool install_ok = true;
    std::deque<std::optional<SocketAddr>> renewals;  // nothing: a failure
    int renews = 0;
    std::vector<PortMapping> removed;
  };
  std::shared_ptr<Script> s;
  explicit ScriptedPortMapper(std::shared_ptr<Script> script) : s(std::move(script)) {}

  asio::awaitable<Status<PortMapError>> probe() override {
    if (!s->probe_ok) co_return err(PortMapError::unavailable());
    co_return Status<PortMapError>();
  }
  asio::awaitable<PortMapResult> install(uint16_t port, Duration ttl) override {
    if (!s->install_ok) co_return err(PortMapError::refused("conflict-in-mapping-entry"));
    co_return PortMapping{ttl, addr("198.51.100.20:7000"), port, PortMapProtocol::Upnp};
  }
  asio::awaitable<PortMapResult> renew(PortMapping m) override {
    std::lock_guard lock(s->mu);
    // Counted before the outcome is known, so a failed renewal also moves the count that period()
    // waits for. An empty queue fails in the same way as an entry without an address.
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
  asio::awaitable<void> remove(PortMapping m) override {
    std::lock_guard lock(s->mu);
    s->removed.push_back(m);
    co_return;
  }
};

struct EnrollmentPortMapTest : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<ScriptedPortMapper::Script> script = std::make_shared<ScriptedPortMapper::Script>();

  // The clock is declared after the runtime and so is destroyed before it; the runtime is stopped
  // here, while the clock still exists.
  void TearDown() override { rt->stop(); }
  std::optional<EnrollmentPortMap> map() {
    auto mapper = std::make_shared<ScriptedPortMapper>(script);
    auto mapping = map_enrollment_port(4100, mapper, *rt, clock);
    return rt->block_on(std::move(mapping)).value();
  }
  int renews() {
    std::lock_guard lock(script->mu);
    return script->renews;
  }
  size_t removed() {
    std::lock_guard lock(script->mu);
    return script->removed.size();
  }
  // One renewal period passes and its renewal has been asked for.
  void period(int renewals_before) {
    // Time may move only once the keeper is asleep. After an early advance the sleep would start
    // from the later time, and the renewal awaited below would not come due.
    ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(10)));
    clock.advance(kEnrollmentMappingRenewal);
    ASSERT_TRUE(eventually([&] { return renews() == renewals_before + 1; }));
  }
};

// Renewal scripts, one step per period: the keeper gives up at the third
// failure in a row only, and a success in between starts the count again.
TEST_F(EnrollmentPortMapTest, RemovedAtTheThirdFailureInARow) {
  struct Case {
    const char* name;
    std::vector<std::optional<SocketAddr>> renewals;
    int periods;  // until the mapping is removed
    std::optional<SocketAddr> last_published;  // before removal
  } cases[] = {
      {"three failures", {std::nullopt, std::nullopt, std::nullopt}, 3, addr("198.51.100.20:7000")},
      {"a success between",
       {std::nullopt, std::nullopt, addr("198.51.100.21:7001"), std::nullopt, std::nullopt,
        std::nullopt},
       6, addr("198.51.100.21:7001")},
  };
  // In the second case two failures, a success and three failures make 6 periods; without the
  // reset the removal would come at the fourth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script starts the renewal count at 0, which period(p) relies on.
    script = std::make_shared<ScriptedPortMapper::Script>();
    script->renewals.assign(c.renewals.begin(), c.renewals.end());
    std::optional<EnrollmentPortMap> m = map();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status->get(), addr("198.51.100.20:7000"));
    for (int p = 0; p < c.periods; ++p) {
      // Read before the last period runs, since the third failure lets the keeper clear the status
      // at any moment. Until then failures leave the last good address published.
      if (p + 1 == c.periods) { EXPECT_EQ(m->status->get(), c.last_published); }
      period(p);
      if (p + 1 < c.periods) { EXPECT_EQ(removed(), 0u) << "after period " << p + 1; }
    }
    // Joining the keeper first makes sure that the removal and the clearing of the status are done
    // before they are checked.
    ASSERT_TRUE(m->keeper.blocking_join().ok());
    ASSERT_EQ(removed(), 1u);
    // The mapping removed is the one last renewed.
    EXPECT_EQ(script->removed[0].external, c.last_published);
    EXPECT_FALSE(m->status->get());
  }
}

TEST_F(EnrollmentPortMapTest, StopRemovesTheMappingAndClearsTheStatus) {
  std::optional<EnrollmentPortMap> m = map();
  ASSERT_TRUE(m);
  // Stop has to work on a keeper that is asleep between renewals. The clock is not advanced, so no
  // renewal runs and the mapping removed is the one installed.
  ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(10)));
  EXPECT_EQ(script->removed.size(), 0u);
  m->stop(*rt, seconds(20));
  EXPECT_EQ(removed(), 1u);
  EXPECT_EQ(script->removed[0].internal_port, 4100);
  EXPECT_EQ(script->removed[0].ttl, kEnrollmentMappingLifetime);
  EXPECT_FALSE(m->status->get());
  EXPECT_EQ(renews(), 0);
}

TEST_F(EnrollmentPortMapTest, NoMappingWithoutAGatewayThatAnswers) {
  script->probe_ok = false;
  EXPECT_FALSE(map());
  script->probe_ok = true;
  script->install_ok = false;
  EXPECT_FALSE(map());
  // Called directly, since map() passes a mapper each time.
  auto none = map_enrollment_port(4100, nullptr, *rt, clock);
  EXPECT_FALSE(rt->block_on(std::move(none)).value());
  // No attempt got as far as an installed mapping, so there is nothing to take down.
  EXPECT_EQ(removed(), 0u);
}

// The node's UDP mapping is read every 100 ms: one that appears within the
// 4 s is returned, none after them gives nothing.
TEST_F(EnrollmentPortMapTest, WaitsForTheNodesOwnMappingAtMostFourSeconds) {
  auto status = std::make_shared<PortMapStatus>();
  auto first = spawn(*rt, wait_for_zori_mapping(status, clock));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(10)));
    clock.advance(kZoriMappingPoll);
  }
  // After ten polls, one second in all, the task has gone back to sleep, so the check below sees
  // it waiting and not merely slow to finish.
  ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(10)));
  EXPECT_FALSE(first.is_finished());
  status->mapped.store(std::optional<SocketAddr>(addr("198.51.100.30:5000")));
  clock.advance(kZoriMappingPoll);
  EXPECT_EQ(first.blocking_join().value(), addr("198.51.100.30:5000"));

  auto empty = std::make_shared<PortMapStatus>();
  auto second = spawn(*rt, wait_for_zori_mapping(empty, clock));
  // 40 polls of 100 ms make up the 4 s.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(10)));
    clock.advance(kZoriMappingPoll);
  }
  EXPECT_EQ(second.blocking_join().value(), std::nullopt);
}

}  // namespace enrollment_portmap_test
}  // namespace zev
