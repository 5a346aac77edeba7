#include "core/identity/prove_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/identity/identity_node_support.h"
#include "platform/notify.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace prove_identity_test {
namespace {

using namespace std::chrono_literals;

// What the prover's node hands back: a send failure or its own failure text.
struct TestError {
  std::string text;
  bool from_send = false;
};

// One node (the shared fake): replies to a peer go straight into that peer's
// dispatcher arm unless they are being dropped.
struct Node : identity_test::FakeIdentityNode {
  std::map<NodeId, Node*> peers;
  std::atomic<bool> drop_replies{false};

  Node() {
    nonces = 100;
    reply_to = [this](NodeId peer, Bytes message) {
      if (drop_replies) return;
      peers.at(peer)->verifier.handle_event(id(), message);
    };
  }
};

// The loop-back egress: "send this 0x0A01 frame to that session".
struct LoopbackTransport {
  using Error = TestError;
  Node& from;
  std::atomic<int> sends{0};
  std::atomic<bool> fail{false};

  asio::awaitable<Status<Error>> send_with_deadline(NodeId peer, Bytes message) {
    ++sends;
    if (fail) co_return err(TestError{"send failed: no route", true});
    from.peers.at(peer)->verifier.handle_event(from.id(), message);
    co_return Status<Error>();
  }
  static Error connection_error(std::string text) { return TestError{std::move(text), false}; }
};

struct Rig {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  Node a, b;
  LoopbackTransport transport{a};
  Rig() {
    a.sessions[b.id()] = 9;
    b.sessions[a.id()] = 9;
    a.peers[b.id()] = &b;
    b.peers[a.id()] = &a;
  }
  JoinHandle<Status<TestError>> start(IdentityProofConfig config = {}) {
    return spawn(*rt, prove_identity(a.key, b.id(), config, a, a.prover_tables, transport, clock));
  }
};

TEST(ProveIdentity, ProvesAndRecordsTheVerifier) {
  Rig rig;
  auto r = rig.start().blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().text;
  EXPECT_EQ(rig.a.prover_tables.proven_verifiers.get(rig.b.id()), 9u);
  EXPECT_EQ(rig.b.pins.pinned_entities.get(rig.a.id()), rig.a.key.entity_id());
  EXPECT_TRUE(rig.a.prover_tables.pending_proof_legs.empty());
  EXPECT_EQ(rig.transport.sends.load(), 2);
}

// With the defaults each leg waits 500 ms in all: three sends, about 167 ms
// apart, then the timeout text.
TEST(ProveIdentity, SilentVerifierTimesOutOnTheClock) {
  Rig rig;
  rig.b.drop_replies = true;
  auto h = rig.start();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(rig.transport.sends.load(), attempt);
    EXPECT_FALSE(h.is_finished());
    rig.clock.advance(166'666'665ns);
    EXPECT_FALSE(h.is_finished());
    rig.clock.advance(1ns);
  }
  auto r = h.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_FALSE(r->error().from_send);
  EXPECT_EQ(r->error().text,
            "identity proof timeout (500ms, 3 attempts) with verifier " + node_id_text(rig.b.id()));
  EXPECT_EQ(rig.transport.sends.load(), 3);
  EXPECT_TRUE(rig.a.prover_tables.pending_proof_legs.empty());
  EXPECT_EQ(rig.b.pending.get(rig.a.id())->size(), 3u);  // each request was served
}

TEST(ProveIdentity, SendFailureIsReturnedUnchanged) {
  Rig rig;
  rig.transport.fail = true;
  auto r = rig.start().blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().from_send);
  EXPECT_EQ(r->error().text, "send failed: no route");
  EXPECT_TRUE(rig.a.prover_tables.pending_proof_legs.empty());
}

// A later leg registered under the same nonce takes the slot; the waiting leg
// sees its reply channel close.
TEST(ProveIdentity, ReplacedLegSeesItsChannelClose) {
  Rig rig;
  rig.b.drop_replies = true;
  auto h = rig.start();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10s));
  rig.a.prover_tables.pending_proof_legs.insert(101, PendingProofLeg{rig.b.id(), nullptr});
  auto r = h.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().text, "identity proof reply channel closed");
}

TEST(ProveIdentity, CancelledProofLeavesNoPendingLeg) {
  Rig rig;
  rig.b.drop_replies = true;
  auto h = rig.start();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(rig.a.prover_tables.pending_proof_legs.size(), 1u);
  h.abort();
  auto r = h.blocking_join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(rig.a.prover_tables.pending_proof_legs.empty());
}

// A node whose peer lookups are counted: every proof reads its session
// first, so the count says how many have started.
struct CountingNode : Node {
  std::atomic<int> lookups{0};
  Notify looked;
  std::optional<SessionId> peer_session(NodeId peer) override {
    ++lookups;
    looked.notify_waiters();
    return Node::peer_session(peer);
  }
};

// Holds every send until all `proofs` have started, then passes it on:
// until each has a send held (each makes its own exchange), or until the
// lookups show that each has started (the one making the exchange has
// looked twice by its first send, once to find a running proof and once to
// begin).
struct HeldTransport {
  using Error = TestError;
  CountingNode& from;
  int proofs = 0;
  std::atomic<int> held{0};
  std::atomic<int> sends{0};

  asio::awaitable<Status<Error>> send_with_deadline(NodeId peer, Bytes message) {
    ++held;
    from.looked.notify_waiters();
    for (;;) {
      const uint64_t epoch = from.looked.epoch();
      if (from.lookups.load() > proofs || held.load() >= proofs) break;
      co_await from.looked.wait_since(epoch);
    }
    ++sends;
    from.peers.at(peer)->verifier.handle_event(from.id(), message);
    co_return Status<Error>();
  }
  static Error connection_error(std::string text) { return TestError{std::move(text), false}; }
};

// Proofs to one verifier on one session that start together make one
// exchange: each would take a challenge, and past the verifier's few per
// peer the later ones push out the earlier ones' before their proofs come
// (the handshake that replaces a session and the calls that waited on the
// old one prove at once, and the handshake's proof was refused twice).
TEST(ProveIdentity, ProofsThatStartTogetherShareOneExchange) {
  constexpr int kProofs = 2 * static_cast<int>(kMaxChallengesPerPeer) + 1;
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  CountingNode a;
  Node b;
  a.sessions[b.id()] = 9;
  b.sessions[a.id()] = 9;
  a.peers[b.id()] = &b;
  b.peers[a.id()] = &a;
  HeldTransport transport{a, kProofs};
  std::vector<JoinHandle<Status<TestError>>> proofs;
  for (int i = 0; i < kProofs; ++i) {
    proofs.push_back(spawn(*rt, prove_identity(a.key, b.id(), {}, a, a.prover_tables, transport, clock)));
  }
  for (auto& p : proofs) {
    auto r = p.blocking_join();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok()) << r->error().text;
  }
  EXPECT_EQ(transport.sends.load(), 2);  // one challenge request, one proof
  EXPECT_FALSE(b.pending.contains(a.id()));
  EXPECT_EQ(a.prover_tables.proven_verifiers.get(b.id()), 9u);
  EXPECT_EQ(a.prover_tables.running_proofs.size(), 0u);
}

// A proof that waited for one that was cancelled makes its own.
TEST(ProveIdentity, AProofWaitingForACancelledOneMakesItsOwn) {
  Rig rig;
  rig.b.drop_replies = true;
  auto first = rig.start();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10s));
  auto second = rig.start();
  rig.b.drop_replies = false;
  first.abort();
  (void)first.blocking_join();
  auto r = second.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok()) << r->error().text;
  EXPECT_EQ(rig.transport.sends.load(), 3);
  EXPECT_EQ(rig.a.prover_tables.running_proofs.size(), 0u);
}

}  // namespace
}  // namespace prove_identity_test
}  // namespace zev
