/*
 * Exercises the registry that maps an origin to a hosted daemon, the events it sends to an
 * observer, and the factory registry that is also looked up by origin. Fixture tests register
 * hosts built by host() and read them back by origin, while Recorder keeps the events in arrival
 * order for checks at the end. Time comes from a manual clock handed to the registry, so event
 * times can be compared exactly. The removal test adds a second thread that holds a host's lock
 * while the host is unregistered.
 */
#include "core/compute/daemon_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace zev {
namespace daemon_registry_test {
namespace {

struct NamedDaemon : HostedDaemon {
  explicit NamedDaemon(std::string n) : n(std::move(n)) {}
  std::string name() const override { return n; }
  std::string n;
};

struct Recorder : DaemonRegistryObserver {
  void on_event(const RegistryEvent& e) override { events.push_back(e); }
  std::vector<RegistryEvent> events;
};

// The default key is generated anew on each call, so hosts made without a key do not share an
// identity.
std::shared_ptr<DaemonHost> host(std::string name, EntityKeypair key = EntityKeypair::generate()) {
  return std::make_shared<DaemonHost>(std::make_shared<NamedDaemon>(std::move(name)), std::move(key));
}

class DaemonRegistryTest : public ::testing::Test {
 protected:
  // Has to stay above registry_: members are built in declaration order, and registry_ is built
  // from the clock.
  ManualClock clock_;
  DaemonRegistry registry_{clock_};
  std::shared_ptr<Recorder> seen_ = std::make_shared<Recorder>();
};

TEST_F(DaemonRegistryTest, RegistrationsAndRemovalsReachTheObserver) {
  registry_.set_observer(seen_);
  const Instant t0 = clock_.now();
  ASSERT_TRUE(registry_.register_host(0x2a, host("counter")).ok());
  clock_.advance(std::chrono::seconds(3));

  // A second registration of the origin is refused and the first host stays.
  auto again = registry_.register_host(0x2a, host("intruder"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "daemon process failed: daemon 0x2a already registered");
  EXPECT_EQ(registry_.get(0x2a)->daemon->name(), "counter");

  // A host whose lock is held (a snapshot under way) is reported nameless.
  ASSERT_TRUE(registry_.register_host(7, host("busy")).ok());
  std::shared_ptr<DaemonHost> busy = registry_.get(7);
  std::promise<void> held, removed;
  // The two promises bracket the removal: held tells the main thread that the lock is taken, and
  // removed keeps it taken until unregister has returned. An unregister that waited for this lock
  // would hang the test, because removed is set only afterwards.
  std::thread holder([&] {
    std::lock_guard hold(busy->lock);
    held.set_value();
    removed.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_TRUE(registry_.unregister(7).ok());
  removed.set_value();
  holder.join();
  ASSERT_TRUE(registry_.unregister(0x2a).ok());

  auto missing = registry_.unregister(0x2a);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "daemon not found: 0x2a");
  EXPECT_EQ(registry_.size(), 0u);

  // Two registrations and two removals make four events; the refused second registration and the
  // removal of a missing origin add none.
  ASSERT_EQ(seen_->events.size(), 4u);
  const auto& first = std::get<DaemonRegistered>(seen_->events[0]);
  EXPECT_EQ(first.origin, 0x2au);
  EXPECT_EQ(first.name, "counter");
  EXPECT_EQ(first.at, t0);
  EXPECT_EQ(std::get<DaemonRegistered>(seen_->events[1]).name, "busy");
  const auto& nameless = std::get<DaemonUnregistered>(seen_->events[2]);
  EXPECT_EQ(nameless.origin, 7u);
  EXPECT_EQ(nameless.name, "");
  const auto& last = std::get<DaemonUnregistered>(seen_->events[3]);
  EXPECT_EQ(last.name, "counter");
  // The clock moved once, by 3 s, after the first registration.
  EXPECT_EQ(last.at, t0 + std::chrono::seconds(3));
}

TEST_F(DaemonRegistryTest, WithoutAnObserverRemovalStillLands) {
  ASSERT_TRUE(registry_.register_host(1, host("a")).ok());
  ASSERT_TRUE(registry_.unregister(1).ok());
  EXPECT_FALSE(registry_.contains(1));
  // Installed afterwards, the observer hears only what follows.
  registry_.set_observer(seen_);
  // A failed removal sends no event, so the list stays empty even with the observer installed.
  EXPECT_FALSE(registry_.unregister(1).ok());
  EXPECT_TRUE(seen_->events.empty());
}

TEST_F(DaemonRegistryTest, KeypairCopiesKeepWhatTheHostHolds) {
  EntityKeypair full = EntityKeypair::generate();
  // Read before full is moved into the host below; the later checks compare against this id.
  const EntityId full_id = full.entity_id();
  EntityKeypair other = EntityKeypair::generate();
  const EntityId public_id = other.entity_id();
  ASSERT_TRUE(registry_.register_host(1, host("full", std::move(full))).ok());
  ASSERT_TRUE(registry_.register_host(2, host("public", EntityKeypair::from_public(public_id))).ok());

  std::optional<EntityKeypair> a = registry_.keypair(1);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->is_read_only());
  EXPECT_EQ(a->entity_id(), full_id);
  const Bytes message{1, 2, 3};
  // A signature made by the copy that verifies under the original id shows that the secret half
  // was copied too, not just the public one.
  EXPECT_TRUE(full_id.verify(message, a->sign(message)).ok());

  std::optional<EntityKeypair> b = registry_.keypair(2);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_read_only());
  EXPECT_EQ(b->entity_id(), public_id);

  EXPECT_FALSE(registry_.keypair(3));
}

TEST(DaemonHostError, Texts) {
  const std::pair<DaemonHostError, std::string> cases[] = {
      {DaemonHostError::process_failed("exit 3"), "daemon process failed: exit 3"},
      {DaemonHostError::snapshot_failed("busy"), "snapshot failed: busy"},
      {DaemonHostError::restore_failed("bad state"), "restore failed: bad state"},
      {DaemonHostError::not_found(0xabc), "daemon not found: 0xabc"},
      {DaemonHostError::stale(0),
       "daemon 0x0 was swapped or unregistered concurrently; mutation did not land"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(DaemonFactoryRegistry, LookupsByOrigin) {
  struct NoFactory : DaemonFactory {
    Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes) override {
      return err(DaemonHostError::restore_failed("none"));
    }
  };
  DaemonFactoryRegistry factories;
  factories.register_factory(5, DaemonFactoryRegistration{std::make_shared<NoFactory>(), NodeId{9}, nullptr});
  // Two optionals are nested here: the outer is empty when the origin has no factory, and the
  // inner is the registration's own orchestrator, NodeId 9. For origin 6 the outer one is empty,
  // whatever the callback would return.
  EXPECT_EQ(factories.with(5, [](const DaemonFactoryRegistration& r) { return r.orchestrator; }),
            std::optional<std::optional<NodeId>>(NodeId{9}));
  EXPECT_FALSE(factories.with(6, [](const DaemonFactoryRegistration&) { return 1; }));
  EXPECT_TRUE(factories.unregister(5));
  EXPECT_FALSE(factories.unregister(5));
}

}  // namespace
}  // namespace daemon_registry_test
}  // namespace zev
