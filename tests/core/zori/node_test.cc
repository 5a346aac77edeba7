/*
 * Builds nodes on loopback sockets, then starts and shuts them down, checking what each step
 * leaves behind. The build tests look at bound addresses, installed configuration, and descriptors
 * and build numbers after a failure. The start tests look at the kept task list and the router's
 * running flag. A start has to be called inside the runtime, so those tests go through block_on,
 * and a started node is shut down before its test ends.
 */
#include "core/zori/node.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "core/org/authority_directory.h"
#include "core/org/node_org_state.h"
#include "core/zori/build_records.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/router.h"
#include "core/zori/transport.h"
#include "platform/log.h"
#include "support/temp_dir.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::open_fd_count;
using zori_test::try_build_node;

// Covers the state between build and start: both sockets are bound, but no task is kept and the
// router loop is not running.
TEST(NodeBuild, BindsAndReportsTheAssignedPort) {
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  EXPECT_NE(node->local_addr().port, 0);
  // Only the address part is compared, because the port is chosen at bind time.
  EXPECT_EQ(node->local_addr().ip, SocketAddr::v4_loopback(0).ip);
  EXPECT_FALSE(node->local_addr().is_v6());
  // The router's socket is a separate loopback socket.
  const SocketAddr& r = node->router()->socket()->local_addr();
  EXPECT_EQ(r.ip, SocketAddr::v4_loopback(0).ip);
  EXPECT_NE(r.port, node->local_addr().port);
  EXPECT_EQ(node->router()->capacity(), 1024u);
  // Pingwave waves on demand: at most one every 250 ms.
  EXPECT_EQ(node->egress()->settings.pingwave_min_interval, std::chrono::milliseconds(250));
  EXPECT_FALSE(node->router()->dispatch_running.load());
  EXPECT_FALSE(node->started());
  EXPECT_TRUE(node->kept_tasks().empty());
  EXPECT_EQ(*node->org_routing_cell()->load(), OrgRoutingStatus::fenced());
  EXPECT_EQ(node->org_routing_stats()->incarnation.load(), 0u);
  EXPECT_EQ(node->node_id(), node->keypair()->node_id());
  // The Noise static key is generated when none is configured.
  EXPECT_NE(node->noise_public_key(), ByteArray<32>{});
  node.reset();
}

TEST(NodeBuild, GivenNoiseKeyAndIpv6) {
  auto rt = make_runtime();
  ZoriNodeConfig c = loopback_config();
  // This is ::1 with port 0. The family applies to the node's own socket only; the router's stays
  // IPv4, as checked below.
  c.bind_addr = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
  c.noise_static_key = zori_test::secret_of(7);
  // Derived before the config is moved into the build.
  auto want = noise::keypair_from_secret(*c.noise_static_key).public_key;
  auto node = build_node(*rt, std::move(c));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->local_addr().is_v6());
  EXPECT_NE(node->local_addr().port, 0);
  EXPECT_FALSE(node->router()->socket()->local_addr().is_v6());
  EXPECT_EQ(node->noise_public_key(), want);
}

TEST(NodeBuild, FailuresCloseEverySocket) {
  auto rt = make_runtime();
  // Keep one node so that its port can be asked for twice.
  auto first = build_node(*rt, loopback_config());
  ASSERT_TRUE(first);
  // Taken once the first node is up, so its descriptors are part of the baseline that every failed
  // build must return to.
  const size_t fds = open_fd_count();
  // Other tests in the same process may have built nodes already, so the checks use differences
  // from this number.
  const uint64_t before = node_builds_so_far();

  // One way to spoil a good config. The edit also gets the first node's address, which is known
  // only at run time, for the case that asks for a used port.
  struct Case {
    const char* name;
    void (*edit)(ZoriNodeConfig&, const SocketAddr&);
    AdapterError::Kind kind;
    const char* prefix;
  };
  // A refused setting or authority directory is Fatal, while a socket that cannot be bound is a
  // Connection error.
  const Case cases[] = {
      {"zero heartbeat", [](ZoriNodeConfig& c, const SocketAddr&) { c.heartbeat_interval = {}; },
       AdapterError::Kind::Fatal, "heartbeat interval must be greater than zero"},
      {"address not on this host",
       [](ZoriNodeConfig& c, const SocketAddr&) { c.bind_addr = SocketAddr::v4({192, 0, 2, 1}, 0); },
       AdapterError::Kind::Connection, "bind failed: "},
      // No address reuse: a second node cannot take the first one's port.
      {"port in use", [](ZoriNodeConfig& c, const SocketAddr& used) { c.bind_addr = used; },
       AdapterError::Kind::Connection, "bind failed: Address already in use"},
      {"zero rate limit",
       [](ZoriNodeConfig& c, const SocketAddr&) { c.admission_rate_limit.max_entries_per_caller = 0; },
       AdapterError::Kind::Fatal,
       "invalid admission rate-limit config: max_entries_per_caller must be > 0"},
      {"replay cache reserve at its total",
       [](ZoriNodeConfig& c, const SocketAddr&) {
         // The reserve must be strictly below the total, so equal values, 65536 each, are the
         // smallest reserve that is refused.
         c.admission_replay.owner_reserved_entries = c.admission_replay.max_entries;
       },
       AdapterError::Kind::Fatal,
       "invalid AdmissionReplayConfig: replay owner_reserved_entries (65536) must be < "
       "max_entries (65536)"},
      {"authority directory that does not load",
       [](ZoriNodeConfig& c, const SocketAddr&) { c.node_authority_dir = "/tmp"; },
       AdapterError::Kind::Fatal, "node authority startup refusal: "},
  };
  uint64_t builds = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ZoriNodeConfig c = loopback_config();
    tc.edit(c, first->local_addr());
    auto r = try_build_node(*rt, std::move(c));
    ++builds;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tc.kind);
    // rfind from position 0 matches only at the start, so this is a prefix test; some texts go on
    // with details that are not pinned here.
    EXPECT_EQ(r.error().text.rfind(tc.prefix, 0), 0u) << r.error().message();
    // Checked within the loop, so that a leaked descriptor is reported under the case that caused
    // it.
    EXPECT_EQ(open_fd_count(), fds);
  }
  // Each build took its number, failed or not.
  EXPECT_EQ(node_builds_so_far(), before + builds);
  auto next = build_node(*rt, loopback_config());
  ASSERT_TRUE(next);
  // Six failed builds took numbers before + 1 to before + 6, so this one gets before + 7.
  EXPECT_EQ(next->instance(), before + builds + 1);
  EXPECT_GT(next->instance(), first->instance());
}

// A socket set aside beforehand becomes the node that binds its address's
// own, made non-blocking and close-on-exec as one the node binds; a hold no
// node took closes its socket. Only a bound UDP socket can be set aside.
TEST(NodeBuild, TakesTheSocketSetAsideForItsAddress) {
  auto rt = make_runtime();
  using asio::ip::udp;
  // Returns the port and the open descriptor. The port is read first, because release takes the
  // descriptor out of the asio socket; without the release, the socket would close it at the end
  // of the lambda.
  const auto bound_socket = [&] {
    udp::socket s(rt->io_context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = s.local_endpoint().port();
    return std::pair{port, UniqueFd(s.release(), default_file_ops())};
  };
  auto [port, fd] = bound_socket();
  auto held = HeldUdpSocket::set_aside(std::move(fd));
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(held->addr(), SocketAddr::v4_loopback(port));
  // Opened while the first socket still holds its port, so the two ports differ. It is used
  // further down for the hold that no node takes.
  auto [other_port, other_fd] = bound_socket();
  ASSERT_NE(other_port, port);
  EXPECT_TRUE(held->waiting());
  ZoriNodeConfig c = loopback_config();
  c.bind_addr = SocketAddr::v4_loopback(port);
  auto node = build_node(*rt, std::move(c));
  ASSERT_TRUE(node);
  // The build found the hold by its address and took the socket, so the hold has nothing left to
  // give.
  EXPECT_FALSE(held->waiting());
  EXPECT_EQ(node->local_addr(), SocketAddr::v4_loopback(port));
  const int native = node->transport()->native_handle();
  // Read from the kernel, not from a wrapper's own record. Non-blocking is a file status flag and
  // close-on-exec a descriptor flag, hence the two different fcntl commands.
  EXPECT_NE(::fcntl(native, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(native, F_GETFD) & FD_CLOEXEC, 0);

  // Not taken: dropping the hold closes it, and the port binds again.
  const size_t fds = open_fd_count();
  {
    auto unused = HeldUdpSocket::set_aside(std::move(other_fd));
    ASSERT_TRUE(unused.ok()) << unused.error();
    EXPECT_EQ(open_fd_count(), fds);
  }
  EXPECT_EQ(open_fd_count(), fds - 1);
  ZoriNodeConfig again = loopback_config();
  again.bind_addr = SocketAddr::v4_loopback(other_port);
  // A socket left open would make this bind fail with the address in use. The node is a temporary
  // and goes at the end of the statement.
  EXPECT_TRUE(build_node(*rt, std::move(again)));

  struct Refusal {
    const char* name;
    int type;
    bool bind;
    const char* error;
  };
  // Each case has one thing wrong: the stream socket is bound, so only its type is refused, and
  // the datagram socket lacks only an address. The numbers in the texts are Linux errno values.
  const Refusal refusals[] = {
      {"a stream socket", SOCK_STREAM, true, "Protocol wrong type for socket (os error 91)"},
      {"an unbound socket", SOCK_DGRAM, false, "Invalid argument (os error 22)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Counted before the socket is made, so the check at the end of the loop shows that a refused
    // descriptor is closed too, not handed back.
    const size_t before = open_fd_count();
    UniqueFd s(::socket(AF_INET, r.type | SOCK_CLOEXEC, 0), default_file_ops());
    ASSERT_TRUE(s.valid());
    if (r.bind) {
      sockaddr_storage ss{};
      // Port 0 lets the system choose, so the case cannot collide with a port in use.
      const socklen_t len = SocketAddr::v4_loopback(0).to_sockaddr(ss);
      ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    }
    auto refused = HeldUdpSocket::set_aside(std::move(s));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), r.error);
    EXPECT_EQ(open_fd_count(), before);
  }
}

// A node built on an adopted authority directory installs it; emission is
// stamped when asked for; a refused directory or an emission request
// without one fails the build with its text.
TEST(NodeBuild, ConfiguredAuthorityDirectoryIsInstalledAtBuild) {
  auto rt = make_runtime();
  testing::TempDir tmp;
  // The seed is fixed so that the build lambda can make the same key pair again for each node. The
  // certificate names this entity, and a node with another one is refused.
  ByteArray<32> seed;
  seed.fill(0x21);
  const EntityKeypair keypair = EntityKeypair::from_secret(seed);
  const EntityId entity = keypair.entity_id();
  ByteArray<32> org_seed;
  org_seed.fill(0x31);
  const OrgKeypair org = OrgKeypair::from_seed(org_seed);
  // The certificate has generation 2, which the floor of 3 below is measured against.
  auto cert = OrgMembershipCert::issue(org, entity, 2, 3600);
  ASSERT_TRUE(cert.ok());
  const std::string dir = tmp / "authority";
  // Fills the directory before any node uses it; the builds below only load it.
  auto adopted = normalize_authority_directory(dir, *cert, entity, 0, nullptr, nullptr);
  ASSERT_TRUE(adopted.ok()) << adopted.error().message();

  // Unwraps block_on's result and returns the build's own, so that the caller can test for a
  // refusal. EXPECT is used because ASSERT does not compile in a function that returns a value.
  auto build = [&](bool emit) {
    ZoriNodeConfig c = loopback_config();
    c.node_authority_dir = dir;
    c.emit_owner_cert = emit;
    auto r = rt->block_on(ZoriNode::build(EntityKeypair::from_secret(seed), std::move(c)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  };
  auto plain = build(false);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_NE((*plain)->installed_authority(), nullptr);
  EXPECT_EQ((*plain)->installed_authority()->config.owner_org, org.org_id());
  // The same store object that adoption returned, not a second one opened on the directory.
  EXPECT_EQ((*plain)->org().installed_store(), (*adopted)->store);
  EXPECT_EQ((*plain)->org().org_install_generation.value(), 1u);
  EXPECT_EQ((*plain)->org().epoch.value(), 2u);
  EXPECT_FALSE((*plain)->org().owner_cert_emission());

  auto emitting = build(true);
  ASSERT_TRUE(emitting.ok()) << emitting.error().message();
  // The directory is the same as before, so the emission comes from the config switch alone.
  EXPECT_TRUE((*emitting)->org().owner_cert_emission());
  EXPECT_EQ((*emitting)->org().emission_generation.value(), 1u);

  // Another node's entity: the certificate names someone else.
  ZoriNodeConfig c = loopback_config();
  // try_build_node is not given the seed from above, so the node's entity differs from the
  // certificate's.
  c.node_authority_dir = dir;
  auto foreign = try_build_node(*rt, std::move(c));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text.rfind("node authority startup refusal: ", 0), 0u)
      << foreign.error().message();

  // A floor above the certificate, applied after the node was built: a
  // second build refuses at load.
  auto floors = OrgFloors::issue(org, {{entity, 3}});
  ASSERT_TRUE(floors.ok());
  ASSERT_TRUE((*adopted)->store->apply_bundle(*floors).ok());
  // Same directory, seed and config as the first build, which succeeded; only the floor has
  // changed.
  auto revoked = build(false);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().text,
            "node authority startup refusal: owner certificate generation 2 is below the "
            "persisted revocation floor 3");
}

// Reports a live entry without holding any, which is all the warning test needs from a policy.
class LivePolicy final : public SubnetPolicy {
 public:
  bool has_live_entry() const override { return true; }
};

TEST(NodeBuild, GlobalSubnetPolicyWarning) {
  constexpr const char* kWarning =
      "subnet policy installed but local subnet is GLOBAL — with_subnet_policy assigns peers' "
      "subnets, not this node's; add with_subnet(..). ParentVisible currently admits peers whose "
      "subnet could not be resolved and rejects those it could.";
  auto rt = make_runtime();
  // Has to exist before the first build, since the warning is logged during it. It spans both
  // builds.
  LogCapture capture;
  ZoriNodeConfig c = loopback_config();
  // The override does become the effective subnet, yet the warning still comes. Only with_subnet,
  // used for the second node, avoids it.
  c.subnet_override = 7;
  c.with_subnet_policy(std::make_shared<LivePolicy>());
  auto a = build_node(*rt, std::move(c));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->effective_subnet(), 7u);
  EXPECT_EQ(capture.count(kWarning), 1u);

  ZoriNodeConfig d = loopback_config();
  d.with_subnet(3).with_subnet_policy(std::make_shared<LivePolicy>());
  auto b = build_node(*rt, std::move(d));
  ASSERT_TRUE(b);
  // Still the one from the first node: the second build added none.
  EXPECT_EQ(capture.count(kWarning), 1u);
}

TEST(NodeBuild, ChannelStateAndConfiguredChannelHash) {
  auto rt = make_runtime();
  auto plain = build_node(*rt, loopback_config());
  ASSERT_TRUE(plain);
  // No channel name is configured, so there is no hash, rather than the hash of some default.
  EXPECT_FALSE(plain->channel_hash());
  // Every node starts with an empty registry.
  ASSERT_TRUE(plain->channels()->registry());
  EXPECT_FALSE(plain->channels()->registry()->find("svc.requests"));
  EXPECT_FALSE(plain->channels()->unregistered_warned());

  ZoriNodeConfig c = loopback_config();
  c.channel_name = std::make_shared<const std::string>("orders/eu");
  c.with_unregistered_channel_policy(UnregisteredChannelPolicy::admit());
  auto named = build_node(*rt, std::move(c));
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->channel_hash());
  EXPECT_EQ(*named->channel_hash(), channel_hash("orders/eu"));
  // Channel state belongs to one node, so the registry changes below do not reach the other.
  EXPECT_NE(named->channels(), plain->channels());

  auto registry = std::make_shared<ChannelConfigRegistry>();
  // Registering the service "svc" is what makes "svc.requests" known.
  ASSERT_TRUE(registry->register_service_channels("svc").ok());
  named->set_channel_configs(registry);
  EXPECT_TRUE(named->channels()->registry()->find("svc.requests"));
  // Null takes the registry away altogether, unlike the empty one a node starts with. The policy
  // for unregistered channels is kept apart from it and stays as configured.
  named->set_channel_configs(nullptr);
  EXPECT_FALSE(named->channels()->registry());
  EXPECT_TRUE(named->channels()->unregistered_admits());
}

// The shared records are stamped with the node's own wall clock, not the
// system's.
TEST(NodeBuild, SharedRecordsCarryTheirLimitsAndTheNodesBuildTime) {
  auto rt = make_runtime();
  // A manual clock moves only when told to, so the time stamps can be compared for equality after
  // the build.
  ManualClock clock(Instant{} + std::chrono::hours(2), WallTime{} + std::chrono::hours(500'000));
  NodeEnvironment env;
  env.clock = &clock;
  auto node = build_node(*rt, loopback_config(), env);
  ASSERT_TRUE(node);
  const NodeBuildRecords& r = *node->build_records();
  EXPECT_EQ(r.cache.capacity(), 256u);
  EXPECT_EQ(r.cache.size(), 0u);
  EXPECT_EQ(r.store.max_entries, 1'000'000u);
  // 64 * 1024 * 1024 bytes, that is 64 MiB.
  EXPECT_EQ(r.store.max_bytes, 67'108'864u);
  EXPECT_EQ(r.counter.counter, 1u);
  // Both stamps are equal because the record has not been updated since it was made.
  EXPECT_EQ(r.counter.created_at, clock.wall_now());
  EXPECT_EQ(r.counter.updated_at, clock.wall_now());
  EXPECT_EQ(r.counter.limits, (std::array<uint32_t, 4>{4096, 5, 32, 256}));
}

TEST(NodeStart, StartsOnceAndKeepsItsTasks) {
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  // Installed after the build, so the empty capture at the end speaks for the two starts alone.
  LogCapture capture;
  auto first = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  // The outer status says that block_on ran the coroutine; the inner one is the start's own.
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(node->started());
  EXPECT_TRUE(node->router()->dispatch_running.load());
  // The tasks of the node core, the inbound path, the egress side, scoped
  // discovery and NAT traversal, in their order; the upgrade task comes
  // after a successful start.
  const std::vector<NodeTask> expected = {
      NodeTask::ZoriReceive,       NodeTask::RelayReceive,         NodeTask::Heartbeat,
      NodeTask::StreamWindowGrant, NodeTask::StreamAckMaintenance, NodeTask::RouterDispatch,
      NodeTask::MaintenanceSweep,  NodeTask::ScopedExpirySweep,    NodeTask::NatReclassify,
      NodeTask::CapabilityChangeAnnounce, NodeTask::SubscriberEviction, NodeTask::DirectUpgrade};
  // Compares the order as well as the contents, so a new task has to be added at its place in the
  // list.
  EXPECT_EQ(node->kept_tasks(), expected);

  auto again = rt->block_on([&]() -> asio::awaitable<Result<bool, AdapterError>> {
    co_return node->start();
  });
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->ok());
  // The two stars go through block_on's result and start's result to the flag. False means that
  // the node was already running, which is no error.
  EXPECT_FALSE(**again);
  EXPECT_EQ(node->kept_tasks(), expected);
  EXPECT_EQ(capture.size(), 0u);

  // Ends the tasks, empties the list and clears the router's flag, as the next two checks show.
  zori_test::shutdown_node(*rt, node);
  EXPECT_TRUE(node->kept_tasks().empty());
  EXPECT_FALSE(node->router()->dispatch_running.load());
}

// Only a provider (sensing switch and delivery parameter both set) runs the
// sensing delivery task, kept between the announce task and eviction and
// awaited at shutdown.
TEST(NodeStart, OnlyAProviderKeepsTheSensingDeliveryTask) {
  struct Case {
    const char* name;
    bool sensing_switch;
    bool delivery_param;
    bool provider;
  };
  // Each setting is also tried without the other, to show that neither is enough alone.
  const Case cases[] = {
      {"switch off", false, true, false},
      {"switch on, no delivery parameter", true, false, false},
      {"provider", true, true, true},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoriNodeConfig config = loopback_config();
    // Keeps the upgrade task out of the list, so that eviction is the last entry and the insert
    // below lands in the right place.
    config.direct_upgrade_enabled = false;
    config.pass_through.sensing_switch = c.sensing_switch;
    if (c.delivery_param) config.pass_through.sensing_delivery_param = 1;
    auto node = build_node(*rt, std::move(config));
    ASSERT_TRUE(node);
    // The switch alone creates the sensing part; only the delivery task needs the parameter as
    // well.
    EXPECT_EQ(node->sensing() != nullptr, c.sensing_switch);
    auto started = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
      co_return ZoriNode::start_task(node);
    });
    ASSERT_TRUE(started.ok() && started->ok());
    std::vector<NodeTask> expected = {
        NodeTask::ZoriReceive,       NodeTask::RelayReceive,         NodeTask::Heartbeat,
        NodeTask::StreamWindowGrant, NodeTask::StreamAckMaintenance, NodeTask::RouterDispatch,
        NodeTask::MaintenanceSweep,  NodeTask::ScopedExpirySweep,    NodeTask::NatReclassify,
        NodeTask::CapabilityChangeAnnounce, NodeTask::SubscriberEviction};
    // end() - 1 points at SubscriberEviction, and insert places the new entry before it.
    if (c.provider) expected.insert(expected.end() - 1, NodeTask::SensingDelivery);
    EXPECT_EQ(node->kept_tasks(), expected);
    // The runtime is shared by all cases, so each node has to be shut down before the next one is
    // built.
    zori_test::shutdown_node(*rt, node);
    EXPECT_TRUE(node->kept_tasks().empty());
  }
}

TEST(NodeStart, OutsideTheRuntimeIsAnErrorAndLeavesTheNodeStartable) {
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  // Called from the plain test thread, which is not running on the runtime.
  auto outside = node->start();
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind, AdapterError::Kind::Fatal);
  EXPECT_FALSE(node->started());
  auto inside = rt->block_on([&]() -> asio::awaitable<Result<bool, AdapterError>> {
    co_return node->start();
  });
  ASSERT_TRUE(inside.ok() && inside->ok());
  // True means that this call did the start, so the refused one had not used up the single start.
  EXPECT_TRUE(**inside);
  zori_test::shutdown_node(*rt, node);
}

TEST(NodeStart, RouterLoopAlreadyRunningFailsTheStart) {
  constexpr const char* kWarning =
      "ZoriNode::start called while the router dispatch loop was already running; ignoring the "
      "duplicate start. This usually indicates start() was invoked twice.";
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  // Sets the flag by hand, which looks to the node like a running loop although there is none.
  node->router()->dispatch_running.store(true);
  LogCapture capture;
  auto r = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "fatal error: router dispatch loop already running");
  EXPECT_EQ(capture.count(kWarning), 1u);
  // The failed start leaves no task behind, not even those listed ahead of the router's in a
  // normal start.
  EXPECT_TRUE(node->kept_tasks().empty());
  // The refused start leaves the node startable once the other loop ends.
  EXPECT_FALSE(node->started());
  // No real loop exists that could clear the flag when it ends, so the test does it.
  node->router()->dispatch_running.store(false);
  auto again = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->ok());
  EXPECT_TRUE(node->started());
  zori_test::shutdown_node(*rt, node);
}

}  // namespace
}  // namespace zev
