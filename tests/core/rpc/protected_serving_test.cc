// Org-protected serving between two nodes on loopback: the caller signs its
// admission proof, the provider admits it through its installed authority.
#include "core/rpc/protected_serving.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/channels/channel_config.h"
#include "core/org/org_call_proof.h"
#include "core/org/org_support.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/inbound/live_node_support.h"
#include "platform/hex_id.h"

namespace zev {
namespace {

using namespace inbound_test;

SharedBytes text(std::string_view t) { return SharedBytes::copy_of(as_bytes(t)); }
std::string str(const SharedBytes& b) { return std::string(b.span().begin(), b.span().end()); }

using testing::raise_floor;

// Fixture with a provider and a caller node that have proven their identities to each other, and
// an organization key that issues the credentials of both. Tests register the echo handler on the
// server, call it from the client, and read the flags the handler leaves behind.
struct ProtectedTwoNodes : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::unique_ptr<LiveNode> server;
  std::unique_ptr<LiveNode> client;
  OrgKeypair org = testing::org_key(1);
  RevocationStore::Handle store;
  std::vector<ServeHandle> handles;
  // These are atomic because the handler runs on the runtime's threads while the test body reads
  // them.
  std::atomic<int> handled{0};
  std::atomic<bool> proof_reached_handler{false};
  std::atomic<bool> facts_present{false};

  void SetUp() override {
    server = start_live_node(*rt, 0x5A, nullptr, {}, false);
    client = start_live_node(*rt, 0x5A, nullptr, {}, false);
    ASSERT_TRUE(server && client);
    server->node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
    auto r = connect_live_node(*rt, *client, *server);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto proven = prove_live_identity(*rt, *client, *server);
    ASSERT_TRUE(proven.ok()) << proven.error().message();
    // The caller binds its proof to the provider's pinned identity.
    auto back = prove_live_identity(*rt, *server, *client);
    ASSERT_TRUE(back.ok()) << back.error().message();

    // The provider's installed authority: its own membership of the org.
    static std::atomic<int> n{0};
    // The counter gives each fixture in the process its own path. The floor map starts empty, so
    // nothing is revoked until a test raises a floor.
    store = std::make_shared<RevocationStore>(
        "/nonexistent/protected-two-nodes-" + std::to_string(n++) + "/revocation-state.json",
        SidecarIdentity{}, FloorMap{});
    auto a = std::make_shared<NodeAuthority>();
    a->store = store;
    a->config.owner_org = org.org_id();
    a->config.owner_cert =
        *OrgMembershipCert::issue(org, server->node->keypair()->entity_id(), 1, 86400);
    NodeAuthorityHandle authority = a;
    RpcNodeState& rpc = server->node->rpc();
    // The lambda holds its own copy of the handle, which keeps the authority alive after SetUp
    // returns.
    rpc.installed_authority = [authority] { return authority; };
    // The active-call table must be bound to the same authority and store that the node reports as
    // installed.
    rpc.active_calls->rebind_authority(authority, store);
  }
  // The order matters: registrations are dropped while their node still runs, and the runtime
  // stops last because stopping the nodes runs on it. The null checks cover a SetUp that ended
  // early.
  void TearDown() override {
    handles.clear();
    if (client) stop_live_node(*rt, *client);
    if (server) stop_live_node(*rt, *server);
    rt->stop();
  }

  // Returns the request body unchanged and notes whether the proof header was still among the
  // request headers and whether the context carried admission facts. The flags are only ever set,
  // so they cover all calls of a test.
  std::shared_ptr<RpcHandler> echo() {
    return std::make_shared<FunctionRpcHandler>(
        [this](RpcRequest req, RpcCallContext ctx) -> asio::awaitable<RpcHandlerResult> {
          handled.fetch_add(1);
          for (const RpcHeader& h : req.headers) {
            if (h.name == kOrgAdmissionHeader) proof_reached_handler = true;
          }
          if (ctx.admission) facts_present = true;
          RpcResponse r;
          r.body = req.body;
          co_return r;
        });
  }
  // Registration runs inside the runtime through block_on; the outer value() unwraps the result of
  // block_on, and the returned Result is that of serve_rpc.
  Result<ServeHandle, ServeError> try_serve(std::string service,
                                            std::shared_ptr<const OrgProtection> p) {
    return rt->block_on([&]() -> asio::awaitable<Result<ServeHandle, ServeError>> {
                 co_return serve_rpc(server->node, service, echo(), p);
               }).value();
  }
  // Builds a complete, valid intent for calling "guarded", which tests use as it is or copy and
  // spoil in one field. Its membership has generation 3, the number a revocation floor is compared
  // with.
  std::shared_ptr<const OrgCallIntent> intent() const {
    auto i = std::make_shared<OrgCallIntent>();
    const EntityKeypairHandle& me = client->node->keypair();
    i->membership = *OrgMembershipCert::issue(org, me->entity_id(), 3, 3600);
    i->dispatcher_grant =
        *OrgDispatcherGrant::issue(org, me->entity_id(), DispatcherScope::any(), 3600);
    i->acting_org = org.org_id();
    i->provider_org = org.org_id();
    i->provider = server->node->keypair()->entity_id();
    // The capability is the digest of the service name, so this intent fits only a service
    // registered as "guarded".
    i->capability = org_service_digest("guarded");
    // The longest lifetime accepted, since the range is 1 to 30 seconds; one more is refused
    // before sending.
    i->ttl_secs = 30;
    i->caller_key = me;
    return i;
  }
  Result<RpcResponse, RpcCallError> call(std::string service, RpcCallOptions options = {}) {
    return rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                 co_return co_await call_rpc(client->node, server->id(), service, text("hello"),
                                             std::move(options));
               }).value();
  }
};

// Makes three calls to one protected service: with a proof, without one, and with a fresh proof
// after the caller's membership generation has been revoked. Only the first may reach the handler.
TEST_F(ProtectedTwoNodes, AdmittedWithAProofRefusedWithoutAndAfterAFloorRise) {
  auto protection = std::make_shared<OrgProtection>();
  protection->mode = OrgProtection::Mode::OwnOrg;
  auto handle = try_serve("guarded", protection);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  handles.push_back(std::move(handle).value());

  RpcCallOptions with_proof;
  with_proof.org_admission = intent();
  auto ok = call("guarded", with_proof);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(str(ok->body), "hello");
  // The proof header is taken out before the handler sees the request; the handler learns of the
  // admission through its context instead.
  EXPECT_FALSE(proof_reached_handler.load());
  EXPECT_TRUE(facts_present.load());
  // The call's slot is given back once its handler has answered.
  RpcNodeState& rpc = server->node->rpc();
  // The answer can reach the client before the server has released the slot, so the count is
  // polled rather than read once.
  ASSERT_TRUE(testing::eventually([&] { return rpc.active_calls->node_count() == 0; }));
  EXPECT_EQ(rpc.active_calls->bytes()->node_bytes(), 0u);

  auto bare = call("guarded");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().kind, RpcCallError::Kind::ServerStatus);
  EXPECT_EQ(bare.error().status, 9);
  // Built by count because a "\0" literal converted to a string would come out empty. The refusal
  // text is the single reason byte, not a readable message.
  EXPECT_EQ(bare.error().text, std::string(1, '\0'));  // MissingHeader: reason byte 0

  // The floor of 4 is above generation 3, so a newly built proof from the same membership is
  // refused with the same status as a missing one.
  raise_floor(*store, org.org_id(), client->node->keypair()->entity_id(), 4);
  RpcCallOptions revoked;
  revoked.org_admission = intent();  // generation 3, now below the floor
  auto after = call("guarded", revoked);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().status, 9);
  EXPECT_EQ(handled.load(), 1);
  // Organization admission refusals are not counted as auth rejections of the service.
  EXPECT_EQ(rpc.stats.entry("guarded")->auth_rejections.load(), 0u);
}

// Spoils one field of a valid intent per row and expects the call to fail on the caller's side, as
// a codec error with the full message.
TEST_F(ProtectedTwoNodes, ACallerSideRefusalIsTheEncodeCodecError) {
  auto protection = std::make_shared<OrgProtection>();
  protection->mode = OrgProtection::Mode::OwnOrg;
  auto handle = try_serve("guarded", protection);
  ASSERT_TRUE(handle.ok());
  handles.push_back(std::move(handle).value());
  struct Case {
    const char* name;
    std::function<void(OrgCallIntent&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"another provider", [](OrgCallIntent& i) { i.provider = testing::org_member(9); },
       "codec (Encode): org admission: proof provider does not match the pinned entity of target " +
           hex_u64(server->id())},
      {"TTL out of range", [](OrgCallIntent& i) { i.ttl_secs = 31; },
       "codec (Encode): org admission: proof TTL 31s out of range (1..=30)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Works on a copy because the shared intent is const, and so that one row's edit doesn't carry
    // over to the next.
    auto i = std::make_shared<OrgCallIntent>(*intent());
    tc.edit(*i);
    RpcCallOptions o;
    o.org_admission = i;
    auto r = call("guarded", o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Codec);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // Neither call ran the handler.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ProtectedTwoNodes, ProtectedRegistrationsNeedAnAuthorityAndAMode) {
  // The mode is left unset, which is refused even though SetUp has installed an authority.
  auto none = std::make_shared<OrgProtection>();
  auto r = try_serve("guarded", none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ServeError::Kind::InvalidProtectedRegistration);
  // Removes the authority installed by SetUp. The next registration does set a mode, so the
  // missing authority is the only reason left to refuse it.
  server->node->rpc().installed_authority = {};
  auto p = std::make_shared<OrgProtection>();
  p->mode = OrgProtection::Mode::OwnOrg;
  auto without = try_serve("guarded", p);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().message(),
            "protected service `guarded` requires an installed node authority; adopt one before "
            "serving");
}

}  // namespace
}  // namespace zev
