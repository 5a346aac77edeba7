// The responder `up --enroll` starts serves the mesh RPC side of
// enrollment: a member device redeems a standalone link minted by
// "invite_create" and renews its subnet leaf over its own session with the
// enroller; stopping the responder retires both services.
#include "cli/enrollment_responder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "cli/command_process.h"
#include "tests/core/natmap/gateway_lab_support.h"
#include <nlohmann/json.hpp>

#include "cli/commands/up_enroll.h"
#include "core/enrollment/enrollment_ledger.h"
#include "core/enrollment/invite_token.h"
#include "core/node_state/markers.h"
#include "platform/runtime.h"
#include "sdk/enrollment/renew.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace enrollment_responder_test {

using namespace std::chrono_literals;
using testing::GatewayLab;

// Dereferences the parse result unchecked, so pass only literals that hold a full address with its
// port, IPv6 in brackets as in "[::1]:4100".
SocketAddr at(const char* text) { return *SocketAddr::parse(text); }

TEST(DefaultEnrollmentEndpoint, FirstRuleThatApplies) {
  const std::optional<SocketAddr> none;
  struct Case {
    const char* name;
    std::optional<std::string> public_addr;
    std::optional<SocketAddr> tcp, udp;
    SocketAddr listen;
    std::optional<std::string> want;
    const char* state;  // with mapping on
  } cases[] = {
      {"public address over both mappings", "mesh.example:7000", at("11.22.33.1:4100"),
       at("11.22.33.1:4101"), at("10.0.0.2:4100"), "mesh.example:7000", "active"},
      {"both mappings", std::nullopt, at("11.22.33.1:4100"), at("11.22.33.1:4101"),
       at("0.0.0.0:4100"), "11.22.33.1:4100", "active"},
      {"only TCP, concrete bind", std::nullopt, at("11.22.33.1:4100"), none, at("10.0.0.2:4100"),
       "10.0.0.2:4100", "partial"},
      {"only UDP, wildcard bind", std::nullopt, none, at("11.22.33.1:4101"), at("0.0.0.0:4100"),
       std::nullopt, "partial"},
      {"nothing, IPv6 bind", std::nullopt, none, none, at("[::1]:4100"), "[::1]:4100",
       "unavailable"},
      {"nothing, IPv6 wildcard", std::nullopt, none, none, at("[::]:4100"), std::nullopt,
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_enrollment_endpoint(c.public_addr, c.tcp, c.udp, c.listen), c.want);
    // The state counts mappings: both give "active", one of either kind "partial", none
    // "unavailable".
    EXPECT_EQ(port_mapping_state(true, c.tcp, c.udp), c.state);
    // With mapping off the state is "disabled" even in the rows that still pass mapped addresses.
    EXPECT_EQ(port_mapping_state(false, c.tcp, c.udp), "disabled");
  }
}

// `up --enroll` in the lab's LAN behind Debian's miniupnpd: the gateway
// forwards the enrollment TCP port (and the node's UDP port) while the node
// runs, invites name the mapped address, and the stop removes the mapping.
class EnrollmentPortMappingLab : public test::CommandProcessTest {
 protected:
  // The gateway's TCP entry forwarding to the LAN host's `port`, or empty.
  std::string tcp_entry(const GatewayLab& lab, uint16_t port) {
    // Asks the gateway itself through `upnpc -l`, so the result doesn't depend on what the node
    // reports. A line counts when it has both the TCP protocol column and the arrow to the LAN
    // host's port; the first such line is returned.
    std::istringstream listed(lab.upnpc("-l"));
    const std::string target = std::string("->") + GatewayLab::kLanIp + ":" + std::to_string(port);
    for (std::string line; std::getline(listed, line);) {
      if (line.find(" TCP ") != std::string::npos && line.find(target) != std::string::npos) {
        return line;
      }
    }
    return {};
  }
};

TEST_F(EnrollmentPortMappingLab, GatewayForwardsTheEnrollmentPortWhileUpRuns) {
  if (auto why = GatewayLab::unavailable()) GTEST_SKIP() << "gateway lab: " << *why;
  GatewayLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Runs the program inside the LAN's network namespace. `ip netns exec` replaces itself with the
  // command, so the signal sent later reaches `up` directly. Port 0 lets the system choose, which
  // is why the test learns the real port from the ready line.
  auto up = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.lan(), ZEV_EDEV_BINARY, "up",
                               "--state-dir", home_ / "owner", "--bind",
                               std::string(GatewayLab::kLanIp) + ":0", "--enroll"},
      env_);
  auto line = up->read_line();
  ASSERT_TRUE(line.has_value()) << lab.daemon_log();
  const nlohmann::json ready = nlohmann::json::parse(*line);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  const nlohmann::json& e = ready["enrollment"];
  // "active" needs both mappings, so the two address fields below must be strings before they can
  // be parsed.
  EXPECT_EQ(e["port_mapping"], "active") << e.dump() << "\n" << lab.daemon_log();
  ASSERT_TRUE(e["mapped_tcp"].is_string()) << e.dump();
  ASSERT_TRUE(e["mapped_udp"].is_string()) << e.dump();
  const SocketAddr tcp = at(e["mapped_tcp"].get<std::string>().c_str());
  EXPECT_EQ(tcp.ip_string(), GatewayLab::kExternalIp);
  EXPECT_EQ(at(e["mapped_udp"].get<std::string>().c_str()).ip_string(), GatewayLab::kExternalIp);
  // Invites carry the gateway's address, not the LAN one.
  EXPECT_EQ(e["endpoint"], e["mapped_tcp"]);
  // The gateway may give out an external port other than the listening one. The entry is therefore
  // searched by the listening port, and the external port is then expected in front of its arrow.
  const uint16_t port = at(e["listen"].get<std::string>().c_str()).port;
  const std::string entry = tcp_entry(lab, port);
  EXPECT_NE(entry.find(std::to_string(tcp.port) + "->"), std::string::npos)
      << lab.upnpc("-l");

  // Waits for a clean exit before asking the gateway again: the mapping is only expected to be
  // gone once the shutdown has run to its end.
  up->send_signal(SIGTERM);
  EXPECT_EQ(up->wait_exit(30s), 0);
  up.reset();
  EXPECT_EQ(tcp_entry(lab, port), "") << lab.upnpc("-l");
}

}  // namespace enrollment_responder_test

namespace {

using nlohmann::json;

// One repeated byte makes a fixed 32-byte seed, so different values give different keys that are
// the same on every run.
ByteArray<32> seed_of(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Takes the builder by value so that the coroutine frame owns it across the suspension. A failed
// build is returned as it is and starts nothing; the caller checks the result.
asio::awaitable<Result<Zori, SdkError>> started_node(ZoriBuilder builder) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder));
  if (built.ok()) (void)ZoriNode::start_task(built->node());
  co_return built;
}

// The shared pointer lives in the coroutine frame, so the holder exists until the shutdown has
// finished.
asio::awaitable<void> shut_node(std::shared_ptr<Zori> z) { (void)co_await Zori::shutdown(std::move(*z)); }

// Dials the other node's local UDP address and passes its noise key and node id along, so no
// discovery is needed. Both pointers are held by value, which keeps the nodes alive while the
// handshake is suspended.
asio::awaitable<Result<NodeId, AdapterError>> connect_node(std::shared_ptr<ZoriNode> from,
                                                           std::shared_ptr<ZoriNode> to) {
  auto connecting = from->connect_via(PeerAddr::udp(to->local_addr()), to->noise_public_key(), to->node_id());
  co_return co_await std::move(connecting);
}

// Sends the link's raw bytes from the device to the node named by `issuer`, signing on with the
// device node's own keypair. The wait is limited to 10 seconds, which also bounds the calls made
// after the responder has stopped.
asio::awaitable<Result<StandaloneOutcome, std::string>> redeem(std::shared_ptr<ZoriNode> device, Bytes invite,
                                                               NodeId issuer) {
  auto asking = request_standalone_membership(device, *device->keypair(), std::move(invite), issuer,
                                              std::chrono::seconds(10));
  co_return co_await std::move(asking);
}

// Unlike redeem, this needs the decoded invite record. The record is the frame's own copy, so it
// stays valid until the renewal returns.
asio::awaitable<Result<SubnetCredentialSet, std::string>> renew(std::shared_ptr<ZoriNode> device,
                                                                InviteRecord invite, NodeId issuer) {
  auto asking = renew_subnet_leaf(device, issuer, *device->keypair(), invite, std::chrono::seconds(10));
  co_return co_await std::move(asking);
}

// Two running nodes on loopback with the same pre-shared key: the enroller, which hosts the
// responder, and the device, which asks. The issuer key is separate from both node identities, and
// the authority key only signs the issuer's subnet grant. Each test calls start_responder first,
// because mint goes through the running responder.
struct ResponderRpc : ::testing::Test {
  testing::TempDir tmp;
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  const ByteArray<32> psk_bytes = seed_of(0x77);
  // Built from the member above it, so `psk_bytes` has to stay declared first.
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  EntityKeypair authority = EntityKeypair::from_secret(seed_of(0x12));
  EntityKeypairHandle issuer = std::make_shared<const EntityKeypair>(EntityKeypair::from_secret(seed_of(0x11)));
  // Optional because the nodes exist only from SetUp on and are moved out again in TearDown.
  std::optional<Zori> enroller;
  std::optional<Zori> device;
  EnrollOptions options;
  std::shared_ptr<RunningResponder> responder;

  void SetUp() override {
    enroller.emplace(start(0x31));
    device.emplace(start(0x32));
    // Both RPCs run over an existing session, so the connection has to stand before a test starts.
    // The outer result is that of block_on, the inner one that of the connection; the same two
    // levels are checked after the other block_on calls.
    auto connected = rt->block_on([d = device->node(), e = enroller->node()] { return connect_node(d, e); });
    ASSERT_TRUE(connected.ok() && connected->ok());
    options.domain_name = "home";
    options.default_ledger_dir = tmp / "ledger";
    // Keeps the fixture from asking a gateway for port mappings.
    options.port_mapping = false;
  }
  // Order matters: the responder goes first because it uses the enroller's node and the runtime,
  // then the nodes, whose shutdown coroutines need a running runtime, and the runtime last.
  void TearDown() override {
    // The redeeming test has already stopped the responder itself, so stop() must bear a second
    // call.
    if (responder) responder->stop();
    responder.reset();
    for (auto* z : {&device, &enroller}) {
      if (!*z) continue;
      // Moves the node into a shared holder that the coroutine can own, then clears the emptied
      // optional.
      auto held = std::make_shared<Zori>(std::move(**z));
      z->reset();
      (void)rt->block_on([held] { return shut_node(held); });
    }
    rt->stop();
  }

  // Port 0 gives each node a free loopback port, while the seed fixes its identity. Capturing the
  // builder by reference works because block_on returns only when the coroutine is done, with this
  // frame still in place.
  Zori start(uint8_t seed) {
    auto b = Zori::builder("127.0.0.1:0", psk);
    EXPECT_TRUE(b.ok());
    ZoriBuilder builder = std::move(b).value().with_identity(ZoriIdentity::from_seed(seed_of(seed)));
    auto built = rt->block_on([&builder] { return started_node(std::move(builder)); });
    EXPECT_TRUE(built.ok() && built->ok());
    return std::move(*built).value();
  }

  // The responder on the enroller, with a subnet issuer for 3.7 or none.
  void start_responder(bool with_subnet) {
    auto ledger = EnrollmentLedger::create(options.default_ledger_dir, issuer->entity_id(), {});
    ASSERT_TRUE(ledger.ok());
    ResponderStart s;
    // The options and the runtime are handed over as raw pointers. Both are fixture members, and
    // TearDown lets go of the responder before it stops the runtime.
    s.options = &options;
    s.node = enroller->node();
    s.runtime = rt.get();
    s.issuer = issuer;
    s.ledger = std::make_shared<EnrollmentLedger>(std::move(ledger).value());
    s.ledger_dir = options.default_ledger_dir;
    s.org_dir = options.default_ledger_dir + ".org";
    if (with_subnet) {
      // The authority grants the issuer's entity the subnet 3.7, the parent of the 3.7.2 that the
      // subnet link asks for.
      auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                            issuer->entity_id(), 7, 5, unix_seconds_now() - 1000, 86400);
      ASSERT_TRUE(grant.ok());
      // The subnet issuer holds a keypair of its own, so it gets a clone; the shared handle stays
      // with the responder start.
      s.subnet = std::make_shared<const SubnetNodeIssuer>(SubnetNodeIssuer{issuer->clone(), *grant, 600, 11});
    }
    auto started = start_enrollment_responder(s);
    ASSERT_TRUE(started.ok()) << started.error().message;
    responder = std::move(started).value();
  }

  // A standalone link minted as `invite create` asks for it.
  InviteRecord mint(const std::string& relation) {
    const std::string reply = responder->invite_request(
        R"({"op":"invite_create","standalone":true,"addr":"127.0.0.1:9",)" + relation + "}");
    json r = json::parse(reply);
    EXPECT_TRUE(r.contains("token")) << reply;
    // A reply without a token falls back to a default instead of throwing, so the expectation
    // above can still print the whole reply.
    auto record = InviteToken::decode(r.value("token", std::string()));
    EXPECT_TRUE(record.ok());
    return std::move(record).value();
  }
};

TEST_F(ResponderRpc, ADeviceRedeemsASubnetLinkAndRenewsItsLeaf) {
  start_responder(true);
  const InviteRecord link = mint(R"("subnet":"3.7.2")");
  const NodeId at = enroller->node()->node_id();
  auto got = rt->block_on([d = device->node(), raw = link.raw, at] { return redeem(d, raw, at); });
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << got->error();
  ASSERT_EQ((*got)->kind, StandaloneOutcome::Kind::Subnet);
  // The leaf must name the device's own entity: it is bound to the key that asked, not to the
  // issuer's.
  EXPECT_EQ((*got)->subnet->leaf().subject, device->node()->keypair()->entity_id());

  // Renews with the same link that was just redeemed, so redeeming must not make it useless for
  // renewal.
  auto renewed = rt->block_on([d = device->node(), link, at] { return renew(d, link, at); });
  ASSERT_TRUE(renewed.ok());
  ASSERT_TRUE(renewed->ok()) << renewed->error();
  EXPECT_EQ((*renewed)->leaf().subject, device->node()->keypair()->entity_id());

  // Stopped, the enroller serves neither any more.
  responder->stop();
  // The runtime and both nodes are still up, so block_on itself succeeds and the refusal shows
  // only in the inner result.
  auto after = rt->block_on([d = device->node(), raw = link.raw, at] { return redeem(d, raw, at); });
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->ok());
  auto renewed_after = rt->block_on([d = device->node(), link, at] { return renew(d, link, at); });
  ASSERT_TRUE(renewed_after.ok());
  EXPECT_FALSE(renewed_after->ok());
}

TEST_F(ResponderRpc, WithoutASubnetIssuerOnlyStandaloneLinksAreServed) {
  start_responder(false);
  // A pending org link is the answer the standalone service gives without any issuer.
  const InviteRecord link = mint(R"("org":")" + std::string(64, 'a') + R"(")");
  const NodeId at = enroller->node()->node_id();
  auto got = rt->block_on([d = device->node(), raw = link.raw, at] { return redeem(d, raw, at); });
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << got->error();
  // Pending is a successful answer, not an error, which is why the inner result is ok although no
  // membership has been handed out.
  EXPECT_EQ((*got)->kind, StandaloneOutcome::Kind::Pending);

  // The responder was started without a subnet issuer, so the renewal has to fail while the same
  // session still serves the standalone request.
  auto renewed = rt->block_on([d = device->node(), link, at] { return renew(d, link, at); });
  ASSERT_TRUE(renewed.ok());
  EXPECT_FALSE(renewed->ok());
}

}  // namespace
}  // namespace zev
