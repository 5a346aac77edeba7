#include "sdk/enrollment/connect_enroller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_serve_state.h"
#include "core/relay/relay_service.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace connect_enroller_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

asio::awaitable<Result<Zori, SdkError>> build_started(ZoriBuilder builder, NodeEnvironment env) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder), env);
  if (built.ok()) (void)ZoriNode::start_task(built->node());
  co_return built;
}

asio::awaitable<void> shut(std::shared_ptr<Zori> z) { (void)co_await Zori::shutdown(std::move(*z)); }

// A UDP socket that never answers and counts what reaches it.
struct SilentPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  SocketAddr addr;
  size_t received = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = SocketAddr::v4_loopback(ntohs(a.sin_port));
  }
  ~SilentPeer() { ::close(fd); }
  size_t count() {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++received;
    return received;
  }
};

struct ConnectEnroller : ::testing::Test {
  ManualClock clocks[2];  // outlive the nodes that sleep on them
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  const ByteArray<32> psk_bytes = filled(0x77);
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  std::vector<std::shared_ptr<Zori>> nodes;

  std::shared_ptr<Zori> node(Clock* clock = nullptr,
                             std::optional<ZoriIdentity> identity = std::nullopt) {
    auto b = Zori::builder("127.0.0.1:0", psk);
    EXPECT_TRUE(b.ok());
    if (identity) b->identity = std::move(identity);
    NodeEnvironment env;
    env.clock = clock;
    auto built = rt->block_on(build_started(std::move(b).value(), env));
    EXPECT_TRUE(built.ok() && built->ok());
    nodes.push_back(std::make_shared<Zori>(std::move(*built).value()));
    return nodes.back();
  }
  void TearDown() override {
    for (auto& z : nodes) (void)rt->block_on(shut(z));
    rt->stop();
  }
  static EnrollerContact contact_of(const ZoriNode& enroller) {
    EnrollerContact c;
    c.key = enroller.noise_public_key();
    c.node_id = enroller.node_id();
    return c;
  }
  Result<std::string, std::string> connect(Duration budget, ZoriNode& device, EnrollerContact c) {
    Runtime* r = rt.get();
    ZoriNode* d = &device;
    auto call = [budget, d, r, c]() { return connect_to_enroller(budget, *d, *r, c); };
    return rt->block_on(std::move(call)).value();
  }
};

// Each way in, and the texts of the ways that cannot be tried.
TEST_F(ConnectEnroller, PathsAndImmediateFailures) {
  auto enroller = node();
  auto device = node();
  EnrollerContact none = contact_of(*enroller->node());
  EXPECT_EQ(connect(seconds(15), *device->node(), none).error(), "the contact names no address");

  EnrollerContact unresolved = none;
  unresolved.relay = InviteRelay{"[::1:4000", {}};
  EXPECT_EQ(connect(seconds(15), *device->node(), unresolved).error(),
            "relay [::1:4000: [::1:4000 does not resolve");

  EnrollerContact direct = none;
  direct.address = enroller->node()->local_addr();
  auto attached = connect(seconds(15), *device->node(), direct);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_EQ(*attached, "direct");
  EXPECT_TRUE(device->node()->sessions().get_by_node(enroller->node()->node_id()).has_value());
}

// The device starts again while the enroller still holds the session of its
// earlier run: the enroller keeps a new session of that id aside until it
// proves the id's entity, so only a connect that proves it is heard.
TEST_F(ConnectEnroller, AnotherRunOfTheDeviceIsTakenByTheEnroller) {
  auto enroller = node();
  const ZoriIdentity identity = ZoriIdentity::from_seed(filled(0x21));
  auto earlier = node(nullptr, identity);
  auto later = node(nullptr, identity);
  const NodeId device_id = earlier->node()->node_id();
  ASSERT_EQ(later->node()->node_id(), device_id);
  EnrollerContact c = contact_of(*enroller->node());
  c.address = enroller->node()->local_addr();
  ASSERT_TRUE(connect(seconds(15), *earlier->node(), c).ok());
  auto attached = connect(seconds(15), *later->node(), c);
  ASSERT_TRUE(attached.ok()) << attached.error();
  auto ours = later->node()->sessions().session_of(enroller->node()->node_id());
  ASSERT_TRUE(ours);
  auto theirs = enroller->node()->sessions().session_of(device_id);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->session_id(), ours->session_id());
}

// Only a relay named: the enroller's registration there is opened and the
// session runs over the relayed path.
TEST_F(ConnectEnroller, ThroughTheRelayAlone) {
  auto bound = bind_relay_sockets(rt->executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(bound.ok());
  const SocketAddr relay_addr = SocketAddr::v4_loopback(bound->udp->local_endpoint().port());
  auto state = std::make_shared<RelayServeState>(bound->udp, BlindRelayServer::create({}).value(),
                                                 SystemClock::instance());
  JoinHandle<void> relay = spawn(*rt, serve_relay(state, *bound));

  auto enroller = node();
  auto device = node();
  RelayClients clients = RelayClients::of_node(*enroller->node(), *rt);
  std::shared_ptr<BlindRelayClient> registered = clients.get_or_create(relay_addr);
  ZoriNode* e = enroller->node().get();
  auto reg = [registered, e]() { return registered->register_node(*e->keypair()); };
  auto lifetime = rt->block_on(std::move(reg)).value();
  ASSERT_TRUE(lifetime.ok()) << lifetime.error().message();

  EnrollerContact c = contact_of(*enroller->node());
  c.relay = InviteRelay{relay_addr.to_string(),
                        registration_id(enroller->node()->keypair()->entity_id().bytes)};
  auto attached = connect(seconds(15), *device->node(), c);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_EQ(*attached, "relay");
  relay.abort();
}

// The direct stage's share of the budget on the device's clock: all of a
// 3 s budget (the relay then has nothing left), 5 s of a 15 s one.
TEST_F(ConnectEnroller, DirectShareOfTheBudget) {
  struct Case {
    Duration budget;
    Duration direct_share;
  };
  const Case cases[] = {{seconds(3), seconds(3)}, {seconds(15), seconds(5)}};
  for (size_t i = 0; i < 2; ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::chrono::duration_cast<seconds>(k.budget).count());
    ManualClock& clock = clocks[i];
    auto device = node(&clock);
    SilentPeer contact;
    SilentPeer relay;
    EnrollerContact c;
    c.key = filled(0x42);
    c.node_id = 77;
    c.address = contact.addr;
    c.relay = InviteRelay{relay.addr.to_string(), ByteArray<16>{}};
    Runtime* r = rt.get();
    ZoriNode* d = device->node().get();
    const Duration budget = k.budget;
    auto call = [budget, d, r, c]() { return connect_to_enroller(budget, *d, *r, c); };
    JoinHandle<Result<std::string, std::string>> job = spawn(*rt, std::move(call));
    // The first handshake is out: the stage's deadline is set.
    ASSERT_TRUE(testing::eventually([&] { return contact.count() >= 1; }));
    clock.advance(k.direct_share - milliseconds(1));
    EXPECT_FALSE(job.is_finished());
    EXPECT_EQ(relay.count(), 0u);
    clock.advance(milliseconds(1));
    if (k.budget == k.direct_share) {
      auto r3 = job.blocking_join().value();
      ASSERT_FALSE(r3.ok());
      EXPECT_EQ(r3.error(), "direct " + contact.addr.to_string() + ": timed out; relay " +
                                relay.addr.to_string() + ": timed out");
      continue;
    }
    // The relay is asked once the direct share is spent, with time left.
    ASSERT_TRUE(testing::eventually([&] { return relay.count() >= 1; }));
    EXPECT_FALSE(job.is_finished());
    clock.advance(k.budget - k.direct_share);
    auto r15 = job.blocking_join().value();
    ASSERT_FALSE(r15.ok());
    EXPECT_EQ(r15.error().rfind("direct " + contact.addr.to_string() + ": ", 0), 0u) << r15.error();
    EXPECT_NE(r15.error().find("; relay " + relay.addr.to_string() + ": "), std::string::npos) << r15.error();
  }
}

}  // namespace connect_enroller_test
}  // namespace zev
