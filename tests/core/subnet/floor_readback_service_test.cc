// The floor-status service between two live nodes on loopback: a verifier
// serving "zez.subnet.floor" with its floor store, and an asking node that
// checks each signed answer against the request it sent.
#include "core/subnet/floor_readback_service.h"

#include <gtest/gtest.h>

#include "core/channels/channel_config.h"
#include "core/rpc/call_rpc.h"
#include "core/subnet/floor_status_answer.h"
#include "core/subnet/subnet_control_fact.h"
#include "core/zori/inbound/live_node_support.h"
#include "support/temp_dir.h"
#include "core/subnet/subnet_support.h"

namespace zev {
namespace {

using namespace inbound_test;

// Real time, unlike a fixed test clock, because the service on the live server is started without
// being given a time.
uint64_t now_secs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Puts a in the top byte and b in the next: sid(3, 7) is 0x03070000.
SubnetId sid(uint8_t a, uint8_t b = 0) {
  return SubnetId{(uint32_t{a} << 24) | (uint32_t{b} << 16)};
}

struct FloorReadbackMesh : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  testing::TempDir dir;
  EntityKeypair root = EntityKeypair::from_secret(ByteArray<32>{1});
  EntityKeypair subject = EntityKeypair::from_secret(ByteArray<32>{3});
  std::unique_ptr<LiveNode> server;
  std::unique_ptr<LiveNode> client;
  // A service stays registered as long as its handle is held, so the handles are kept for the
  // test's duration.
  std::vector<ServeHandle> handles;

  void SetUp() override {
    const SubnetAuthorityConfig c = testing::rooted_authority(root);
    // The server gets both the authority and a store on disk, so that a raised floor can be
    // reported as persisted.
    server = start_live_node(*rt, 0x5A, [&](ZoriNodeConfig& cfg) {
      cfg.subnet_authorities = {c};
      cfg.subnet_floor_store = dir / "floors";
    }, {}, false);
    // The asking node is given no authority or store; it needs neither to check an answer against
    // its request.
    client = start_live_node(*rt, 0x5A, nullptr, {}, false);
    ASSERT_TRUE(server && client);
    server->node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
    auto r = connect_live_node(*rt, *client, *server);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto proven = prove_live_identity(*rt, *client, *server);
    ASSERT_TRUE(proven.ok()) << proven.error().message();
  }
  // GoogleTest runs this even when SetUp failed, hence the null checks. Services are withdrawn
  // before their node stops, and the runtime stops last because stopping the nodes still uses it.
  void TearDown() override {
    handles.clear();
    if (client) stop_live_node(*rt, *client);
    if (server) stop_live_node(*rt, *server);
    rt->stop();
  }

  // A failed ASSERT leaves just this helper, and the test goes on without the service.
  void serve(Result<ServeHandle, ServeError> r) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    handles.push_back(std::move(r).value());
  }
  // Serving may wait for the announce lock, so it runs on the blocking
  // pool, never on a thread of the runtime.
  template <class F>
  Result<ServeHandle, ServeError> on_pool(F fn) {
    // Two results are nested: the outer one tells whether the pool job finished, the inner one
    // whether serving succeeded. The outer layers are unwrapped here and the ServeError is left to
    // the caller. block_on waits for the end, so capturing fn by reference is fine.
    auto joined = rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                      auto job = rt->spawn_blocking(fn);
                      co_return co_await std::move(job);
                    }).value();
    return std::move(joined).value();
  }
  void serve_readback() {
    serve(on_pool([&] { return serve_subnet_floor_readback(server->node); }));
  }
  // The request names root as authority even when another key signs it. Two calls with the same
  // arguments give different requests, which the wrong_challenge case relies on.
  FloorStatusRequest request(Bytes carried = {}, const EntityKeypair* signer = nullptr) const {
    return *FloorStatusRequest::issue(signer ? *signer : root, root.entity_id(), sid(3, 7), 0,
                                      subject.entity_id(),
                                      server->node->keypair()->entity_id(), std::move(carried),
                                      now_secs());
  }
  // Uses the same scope and subject as request(), so a carried floor concerns exactly what the
  // request asks about.
  Bytes subject_floor(uint32_t floor, uint64_t revision) const {
    return SubnetControlFact{*sign_subject_floor_fact(root, root.entity_id(), sid(3, 7), 0,
                                                      subject.entity_id(), 1, floor, revision,
                                                      now_secs())}
        .encode();
  }
  // Unwraps the result of block_on alone, so the fetch's own error reaches the test.
  Result<FloorStatusAttestation, SubnetFloorFetchError> fetch(FloorStatusRequest r) {
    return rt
        ->block_on([&]() -> asio::awaitable<Result<FloorStatusAttestation, SubnetFloorFetchError>> {
          co_return co_await fetch_subnet_floor(std::chrono::seconds(10), server->id(),
                                                client->node, std::move(r));
        })
        .value();
  }
};

TEST_F(FloorReadbackMesh, SubjectFloorTravelsAndComesBackSigned) {
  serve_readback();
  auto seen = fetch(request());
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  // A request that carries no fact just reads; with no floor set yet, the value is 0.
  EXPECT_EQ(seen->outcome.status, FloorStatus::Observed);
  EXPECT_EQ(seen->attach_floor, 0u);

  // A carried floor is applied before the answer is made, so the answer already shows 12.
  auto raised = fetch(request(subject_floor(12, 1)));
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(raised->outcome.status, FloorStatus::Raised);
  EXPECT_EQ(raised->attach_floor, 12u);
  EXPECT_EQ(raised->revision, 1u);
  // Raised means on disk before the answer was signed.
  EXPECT_TRUE(raised->persisted);
  EXPECT_EQ(server->node->subnet_state()->store->record_count(), 1u);

  // A new request with the same floor and revision: accepted, but nothing rises.
  auto again = fetch(request(subject_floor(12, 1)));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->outcome.status, FloorStatus::Unchanged);

  // A request the server refuses comes back as status 2 with its code.
  const EntityKeypair stranger = EntityKeypair::from_secret(ByteArray<32>{9});
  auto refused = fetch(request({}, &stranger));
  ASSERT_FALSE(refused.ok());
  // Kind Call means the call itself failed, as opposed to an answer that arrived and did not check
  // out; the call fields below belong to it.
  ASSERT_EQ(refused.error().kind, SubnetFloorFetchError::Kind::Call);
  EXPECT_EQ(refused.error().call.kind, RpcCallError::Kind::ServerStatus);
  EXPECT_EQ(refused.error().call.status, 2);
  EXPECT_EQ(refused.error().call.text, "subnet:issuer_not_authorized");
}

// Answers that do not check out against the request the asker sent.
TEST_F(FloorReadbackMesh, AskerRefusesAnswersThatDoNotCheckOut) {
  // Kept and sent in all the cases, so that an answer made for another request can be told from
  // one made for this one.
  const FloorStatusRequest sent = request();
  // Made by the real answering code with the server's key, for a second request. It is well formed
  // and correctly signed, so the challenge is all that can be wrong with it.
  auto other = answer_floor_status_request(*server->node->subnet_state(), *server->node->keypair(),
                                           request().encode_signed(), now_secs());
  ASSERT_TRUE(other.ok());
  const auto wire = other->encode();
  const Bytes good(wire.begin(), wire.end());
  Bytes status4 = good;
  // Offset 65 of the encoded answer holds the status.
  status4[65] = 4;
  struct Case {
    const char* what;
    uint16_t status;
    Bytes body;
    std::string error;
  };
  // A good answer has 152 bytes, so the first two cases miss by one on either side. With status 0
  // the body is parsed as an answer; with another status it is taken as text, and bytes 110 and
  // 111 read "no".
  const Case cases[] = {
      {"151 bytes", 0, Bytes(good.begin(), good.end() - 1), "invalid_format"},
      {"153 bytes", 0, [&] { Bytes b = good; b.push_back(0); return b; }(), "invalid_format"},
      {"status 4", 0, status4, "invalid_format"},
      {"another request's attestation", 0, good, "wrong_challenge"},
      {"a failed server", 6, Bytes{110, 111}, "server returned status 0x0006: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name can be served once at a time on a node, so the previous case's handler has to go
    // before the next one is registered.
    handles.clear();
    auto fake = std::make_shared<FunctionRpcHandler>(
        [&c](RpcRequest, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
          RpcResponse r;
          r.status = c.status;
          r.body = SharedBytes::copy_of(c.body);
          co_return r;
        });
    // Registered under the real service's name, so the asker's normal path reaches the fake.
    serve(on_pool([&] { return serve_rpc(server->node, std::string(kSubnetFloorService), fake); }));
    auto got = fetch(sent);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(FloorReadbackMesh, ServedOnceAndUnservedAfterwards) {
  serve_readback();
  // The first handle is still held, so the second registration is refused.
  auto twice = on_pool([&] { return serve_subnet_floor_readback(server->node); });
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind, ServeError::Kind::AlreadyServing);

  // A node that serves nothing answers status 1 at once.
  handles.clear();
  // Dropping the handle withdrew the service. The node is still connected and answers with status
  // 1, distinct from the 2 of a request that the service refuses.
  auto unserved = fetch(request());
  ASSERT_FALSE(unserved.ok());
  EXPECT_EQ(unserved.error().call.kind, RpcCallError::Kind::ServerStatus);
  EXPECT_EQ(unserved.error().call.status, 1);
}

}  // namespace
}  // namespace zev
