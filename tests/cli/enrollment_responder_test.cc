// The responder `up --enroll` starts serves the mesh RPC side of
// enrollment: a member device redeems a standalone link minted by
// "invite_create" and renews its subnet leaf over its own session with the
// enroller; stopping the responder retires both services.
#include "cli/enrollment_responder.h"

#include <gtest/gtest.h>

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

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using nlohmann::json;

ByteArray<32> seed_of(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

asio::awaitable<Result<Zori, SdkError>> started_node(ZoriBuilder builder) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder));
  if (built.ok()) (void)ZoriNode::start_task(built->node());
  co_return built;
}

asio::awaitable<void> shut_node(std::shared_ptr<Zori> z) { (void)co_await Zori::shutdown(std::move(*z)); }

asio::awaitable<Result<NodeId, AdapterError>> connect_node(std::shared_ptr<ZoriNode> from,
                                                           std::shared_ptr<ZoriNode> to) {
  auto connecting = from->connect_via(PeerAddr::udp(to->local_addr()), to->noise_public_key(), to->node_id());
  co_return co_await std::move(connecting);
}

asio::awaitable<Result<StandaloneOutcome, std::string>> redeem(std::shared_ptr<ZoriNode> device, Bytes invite,
                                                               NodeId issuer) {
  auto asking = request_standalone_membership(device, *device->keypair(), std::move(invite), issuer,
                                              std::chrono::seconds(10));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<SubnetCredentialSet, std::string>> renew(std::shared_ptr<ZoriNode> device,
                                                                InviteRecord invite, NodeId issuer) {
  auto asking = renew_subnet_leaf(device, issuer, *device->keypair(), invite, std::chrono::seconds(10));
  co_return co_await std::move(asking);
}

struct ResponderRpc : ::testing::Test {
  testing::TempDir tmp;
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  const ByteArray<32> psk_bytes = seed_of(0x77);
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  EntityKeypair authority = EntityKeypair::from_secret(seed_of(0x12));
  EntityKeypairHandle issuer = std::make_shared<const EntityKeypair>(EntityKeypair::from_secret(seed_of(0x11)));
  std::optional<Zori> enroller;
  std::optional<Zori> device;
  EnrollOptions options;
  std::shared_ptr<RunningResponder> responder;

  void SetUp() override {
    enroller.emplace(start(0x31));
    device.emplace(start(0x32));
    auto connected = rt->block_on([d = device->node(), e = enroller->node()] { return connect_node(d, e); });
    ASSERT_TRUE(connected.ok() && connected->ok());
    options.domain_name = "home";
    options.default_ledger_dir = tmp / "ledger";
    options.port_mapping = false;
  }
  void TearDown() override {
    if (responder) responder->stop();
    responder.reset();
    for (auto* z : {&device, &enroller}) {
      if (!*z) continue;
      auto held = std::make_shared<Zori>(std::move(**z));
      z->reset();
      (void)rt->block_on([held] { return shut_node(held); });
    }
    rt->stop();
  }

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
    s.options = &options;
    s.node = enroller->node();
    s.runtime = rt.get();
    s.issuer = issuer;
    s.ledger = std::make_shared<EnrollmentLedger>(std::move(ledger).value());
    s.ledger_dir = options.default_ledger_dir;
    s.org_dir = options.default_ledger_dir + ".org";
    if (with_subnet) {
      auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                            issuer->entity_id(), 7, 5, unix_seconds_now() - 1000, 86400);
      ASSERT_TRUE(grant.ok());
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
  EXPECT_EQ((*got)->subnet->leaf().subject, device->node()->keypair()->entity_id());

  auto renewed = rt->block_on([d = device->node(), link, at] { return renew(d, link, at); });
  ASSERT_TRUE(renewed.ok());
  ASSERT_TRUE(renewed->ok()) << renewed->error();
  EXPECT_EQ((*renewed)->leaf().subject, device->node()->keypair()->entity_id());

  // Stopped, the enroller serves neither any more.
  responder->stop();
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
  EXPECT_EQ((*got)->kind, StandaloneOutcome::Kind::Pending);

  auto renewed = rt->block_on([d = device->node(), link, at] { return renew(d, link, at); });
  ASSERT_TRUE(renewed.ok());
  ASSERT_FALSE(renewed->ok());
  EXPECT_NE(renewed->error().find("zez.enroll.subnet.renew"), std::string::npos) << renewed->error();
}

}  // namespace
}  // namespace zev
