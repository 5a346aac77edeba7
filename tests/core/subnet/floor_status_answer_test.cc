/*
 * Drives the answering side of a floor status query: a signed request goes in as bytes, and a
 * signed attestation or a refusal comes out. The fixture builds one node with a single rooted
 * authority, and whatever a test puts into its shared state first, an admission or a store,
 * decides what the answer changes. Later tests pass the resulting bytes to the Python peer, to the
 * asking side's check and through the coroutine handler. Time is pinned to kSubnetNow, so the age
 * limits can be tested to the second.
 */
#include "core/subnet/floor_status_answer.h"

#include <gtest/gtest.h>

#include "core/subnet/subnet_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

class FloorStatusAnswer : public ::testing::Test {
 protected:
  FloorStatusAnswer() {
    const SubnetAuthorityConfig c = testing::rooted_authority(root_);
    node_ = std::make_shared<SubnetNodeState>(std::vector<SubnetAuthorityConfig>{c});
  }
  // Two calls with equal arguments describe the same fact, which lets a test send a repeat. The
  // revision defaults to 1, so a test that wants a newer fact must pass a higher one.
  Bytes fact(uint8_t rights, uint32_t floor, uint64_t revision = 1) const {
    return SubnetControlFact{*sign_subject_floor_fact(root_, root_.entity_id(), subnet(3, 7), 4,
                                                      subject_.entity_id(), rights, floor,
                                                      revision, kSubnetNow)}
        .encode();
  }
  // A null signer means root_ and a null verifier means self_, so a test overrides just the part
  // it wants refused. Each call issues a new request with its own nonce, so two calls with equal
  // arguments still have different digests.
  FloorStatusRequest request(Bytes carried = {}, uint64_t issued_at = kSubnetNow,
                             const EntityKeypair* signer = nullptr,
                             const EntityId* verifier = nullptr) const {
    return *FloorStatusRequest::issue(signer ? *signer : root_, root_.entity_id(), subnet(3, 7), 4,
                                      subject_.entity_id(),
                                      verifier ? *verifier : self_.entity_id(), std::move(carried),
                                      issued_at);
  }
  Result<FloorStatusAttestation, SubnetError> answer(const FloorStatusRequest& r) {
    return answer_floor_status_request(*node_, self_, r.encode_signed(), kSubnetNow);
  }
  // Puts the record straight into the table without a handshake. Its subnet 3.7.2 lies below 3.7
  // and its epoch is 4, so a floor that fact() signs for 3.7 in epoch 4 reaches it.
  void admit(NodeId peer, uint8_t rights) {
    SubnetAdmissionRecord r;
    r.authority = root_.entity_id();
    r.subject = subject_.entity_id();
    r.subnet = subnet(3, 7, 2);
    r.topology_epoch = 4;
    r.rights = rights;
    node_->admissions->insert(peer, r);
  }

  EntityKeypair root_ = subnet_key(1);
  EntityKeypair subject_ = subnet_key(3);
  EntityKeypair self_ = subnet_key(20);
  std::shared_ptr<SubnetNodeState> node_;
};

TEST_F(FloorStatusAnswer, RefusalsBeforeTheFact) {
  const EntityKeypair stranger = subnet_key(9);
  const EntityId elsewhere = subnet_key(21).entity_id();
  struct Case {
    const char* name;
    FloorStatusRequest request;
    // Empty means the request must be answered, and then with Observed because no case carries a
    // fact.
    std::optional<SubnetError> refusal;
  };
  // The window is inclusive on both sides: an offset of 300 s is answered and 301 s is refused, as
  // NotYetValid ahead and as Expired behind.
  const Case cases[] = {
      {"another verifier", request({}, kSubnetNow, nullptr, &elsewhere), SubnetError::WrongVerifier},
      {"not a root key", request({}, kSubnetNow, &stranger), SubnetError::IssuerNotAuthorized},
      {"issued 300 s ahead", request({}, kSubnetNow + 300), std::nullopt},
      {"issued 301 s ahead", request({}, kSubnetNow + 301), SubnetError::NotYetValid},
      {"issued 300 s ago", request({}, kSubnetNow - 300), std::nullopt},
      {"issued 301 s ago", request({}, kSubnetNow - 301), SubnetError::Expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = answer(c.request);
    if (c.refusal) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), *c.refusal);
    } else {
      ASSERT_TRUE(a.ok()) << message(a.error());
      EXPECT_EQ(a->outcome.status, FloorStatus::Observed);
    }
  }
  // Byte 10 lies in the signed body. The test asks just for a failure, not for a particular error.
  Bytes tampered = request().encode_signed();
  tampered[10] ^= 1;
  EXPECT_FALSE(answer_floor_status_request(*node_, self_, tampered, kSubnetNow).ok());
}

TEST_F(FloorStatusAnswer, RaiseThenUnchangedAndTheExactEntry) {
  // A request without a fact reads the floor and changes nothing: the floor is still 0, and
  // persisted is false on a node without a store.
  auto observed = answer(request());
  ASSERT_TRUE(observed.ok());
  EXPECT_EQ(observed->attach_floor, 0u);
  EXPECT_FALSE(observed->persisted);

  // Both peers are the same subject and differ in rights alone. The attach floor must drop peer 1
  // and leave peer 2.
  admit(1, kSubnetRightAttach);
  admit(2, kSubnetRightRoute);
  LogCapture logs;
  auto raised = answer(request(fact(kSubnetRightAttach, 5)));
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->outcome.status, FloorStatus::Raised);
  EXPECT_EQ(raised->attach_floor, 5u);
  EXPECT_EQ(raised->revision, 1u);
  EXPECT_FALSE(node_->admissions->contains(1));
  EXPECT_TRUE(node_->admissions->contains(2));
  EXPECT_EQ(logs.count("subnet: subject floor accepted; dropped only the removed subject's contexts"),
            1u);
  logs.clear();
  // A new request with a new nonce, but the same fact at revision 1 and floor 5. It must not count
  // as a second raise, nor log anything.
  auto again = answer(request(fact(kSubnetRightAttach, 5)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome.status, FloorStatus::Unchanged);
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(FloorStatusAnswer, FailedAppendIsRefusedButEnforced) {
  testing::TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  node_->store = *SubnetFloorStore::open(tmp / "floors", ops);
  // Injected once the store is open, so that the fault cannot hit the opening itself.
  ops.inject({FileOp::Rename, "", 1, 0, EIO});
  admit(1, kSubnetRightAttach);
  auto a = answer(request(fact(kSubnetRightAttach, 5)));
  // The answer is still a signed attestation. The refusal travels inside its outcome, so the
  // asking side can verify it.
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->outcome, FloorStatusOutcome::refused(SubnetError::StateNotPersisted));
  // True although this append failed, so the flag alone does not tell that the carried fact
  // reached the disk. The outcome does.
  EXPECT_TRUE(a->persisted);
  EXPECT_EQ(a->attach_floor, 5u);
  // Revoked whatever the disk says.
  EXPECT_FALSE(node_->admissions->contains(1));
  // The node outlives this function, while tmp and ops do not. The store was opened on both, so it
  // has to go first.
  node_->store.reset();
}

TEST_F(FloorStatusAnswer, PeerChecksTheAttestation) {
  if (!testing::have_subnet_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const FloorStatusRequest r = request(fact(kSubnetRightRoute, 7));
  auto a = answer(r);
  ASSERT_TRUE(a.ok());
  const Bytes signed_request = r.encode_signed();
  auto wire = a->encode();
  // The peer gets the raw signed request and works out the digest itself, so an agreement covers
  // the digest as well as the signature.
  auto lines = testing::run_subnet_peer(
      "r = " + testing::py_bytes(signed_request) + "\nprint(sp.verdict(sp.check_attestation, " +
      testing::py_bytes(wire) + ", r, sp.request_digest(r)))\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ok");
}

TEST_F(FloorStatusAnswer, AskingSideChecksTheBody) {
  const FloorStatusRequest r = request();
  auto a = answer(r);
  ASSERT_TRUE(a.ok());
  auto wire = a->encode();
  Bytes body(wire.begin(), wire.end());
  EXPECT_TRUE(check_floor_readback(r, body).ok());
  // One byte short, one byte long, and a status byte of 4, one past Refused, which is 3. Each must
  // fail as a format error before the digest is compared.
  Bytes shorter(body.begin(), body.end() - 1), longer = body, status4 = body;
  longer.push_back(0);
  status4[65] = 4;
  for (const Bytes& b : {shorter, longer, status4}) {
    EXPECT_EQ(check_floor_readback(r, b).error(), "invalid_format");
  }
  // A second request() has another nonce, so a well-formed body for r answers the wrong question
  // here.
  EXPECT_EQ(check_floor_readback(request(), body).error(), "wrong_challenge");
}

TEST_F(FloorStatusAnswer, HandlerRunsOnTheBlockingPool) {
  auto rt = testing::make_runtime(2);
  // The same seed as self_. With another key the request would be addressed to someone else and
  // refused.
  auto keypair = std::make_shared<const EntityKeypair>(subnet_key(20));
  const FloorStatusRequest r = request();
  // The lambda captures by reference, which holds because block_on returns after the coroutine has
  // finished.
  auto reply = rt->block_on([&]() -> asio::awaitable<FloorReadbackReply> {
    co_return co_await floor_readback_handler(node_, keypair, *rt, r.encode_signed(), kSubnetNow);
  });
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 0);
  EXPECT_TRUE(check_floor_readback(r, reply->body).ok());

  // Three bytes cannot be a request. The refusal comes back as a reply with status 2 and the error
  // name after "subnet:", not as a failed call.
  auto refused = rt->block_on([&]() -> asio::awaitable<FloorReadbackReply> {
    co_return co_await floor_readback_handler(node_, keypair, *rt, Bytes(3, 1), kSubnetNow);
  });
  EXPECT_EQ(refused->status, 2);
  EXPECT_EQ(std::string(refused->body.begin(), refused->body.end()), "subnet:invalid_format");

  // Never assigned, so locking it yields null, as it would after the node was destroyed. The
  // request itself is valid, which leaves the missing node as the cause of status 6.
  std::weak_ptr<SubnetNodeState> gone;
  auto late = rt->block_on([&]() -> asio::awaitable<FloorReadbackReply> {
    co_return co_await floor_readback_handler(gone, keypair, *rt, r.encode_signed(), kSubnetNow);
  });
  EXPECT_EQ(late->status, 6);
  EXPECT_EQ(std::string(late->body.begin(), late->body.end()), "node is shutting down");
}

}  // namespace
}  // namespace zev
