/*
 * Runs the prover and the verifier against each other in one thread, with no clock. The driver
 * turns each prover step into a queued frame, and pumping the queue runs the peer's verifier,
 * whose answer travels back the same way and lands in a reply slot through the pending-leg table.
 * A filled slot is fed to the prover as a reply and an empty one as a timeout, so losing a frame
 * is all it takes to simulate a wait that ran out. The last tests leave the network out and call
 * the tables or the prover directly.
 */
#include "core/identity/identity_prover.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/identity/identity_node_support.h"
#include "platform/log.h"

namespace zev {
namespace identity_prover_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Kind = IdentityProver::Step::Kind;

struct Frame {
  NodeId from;
  NodeId to;
  Bytes bytes;
};

// Frames between in-process nodes. `drop` decides per frame whether it is lost.
struct LoopbackNet {
  std::deque<Frame> queue;
  // Asked exactly once per sent frame, so a test may keep a counter inside it.
  std::function<bool(const Frame&)> drop = [](const Frame&) { return false; };
  std::map<NodeId, std::function<void(NodeId from, ByteSpan)>> endpoints;
  // Holds dropped frames too, so counts taken from it are of sends, not deliveries.
  std::vector<Frame> log;

  void send(NodeId from, NodeId to, Bytes bytes) {
    Frame f{from, to, std::move(bytes)};
    log.push_back(f);
    if (!drop(f)) queue.push_back(std::move(f));
  }
  // Delivers until nothing is in flight.
  void pump() {
    while (!queue.empty()) {
      // The frame is taken out before its endpoint runs, because the handler may append its own
      // reply to this queue. Frames for an unregistered id vanish.
      Frame f = std::move(queue.front());
      queue.pop_front();
      if (auto it = endpoints.find(f.to); it != endpoints.end()) it->second(f.from, f.bytes);
    }
  }
  // The first byte of a frame is its message kind. The tests use 0 for a challenge request, 2 for
  // a proof and 3 for a verdict.
  size_t count(NodeId from, uint8_t kind) const {
    size_t n = 0;
    for (const auto& f : log) n += f.from == from && !f.bytes.empty() && f.bytes[0] == kind;
    return n;
  }
};

// One node: the shared fake, its replies carried by the loopback network,
// and a synchronous driver for its prover.
struct Node : identity_test::FakeIdentityNode {
  LoopbackNet& net;

  // Both callbacks capture this, so a node must stay where it was built, and the network must
  // outlive it.
  Node(EntityKeypair k, LoopbackNet& n) : FakeIdentityNode(std::move(k)), net(n) {
    net.endpoints[id()] = [this](NodeId from, ByteSpan b) { verifier.handle_event(from, b); };
    reply_to = [this](NodeId peer, Bytes message) { net.send(id(), peer, std::move(message)); };
  }

  // Sends, then "waits": the network is pumped; a reply that arrived is fed to
  // the prover, otherwise the wait timed out. Returns the failure text, or
  // nothing on success.
  std::optional<std::string> prove_to(NodeId verifier_id, const IdentityProofConfig& config = {}) {
    IdentityProver prover(key, verifier_id, config, *this);
    auto step = prover.start();
    std::optional<uint64_t> leg;
    // Shared with the callback stored in the table, so the slot lives as long as either side holds
    // it.
    auto reply = std::make_shared<std::optional<IdentityProofMessage>>();
    for (;;) {
      // A resend belongs to the same leg and keeps its entry. Any other step ends the leg, and
      // clearing it before the returns below leaves the table empty on success and failure alike.
      if (step.kind != Kind::Resend && leg) {
        prover_tables.pending_proof_legs.remove(*leg);  // the leg has ended
        leg.reset();
      }
      if (step.kind == Kind::Succeeded) {
        prover_tables.proven_verifiers.insert(verifier_id, step.session);
        return std::nullopt;
      }
      if (step.kind == Kind::Failed) return step.failure;
      if (step.kind == Kind::NewLeg) {
        leg = step.nonce;
        // The leg must be registered before the send, since the pump below can deliver the reply
        // before it returns.
        prover_tables.pending_proof_legs.insert(
            step.nonce, PendingProofLeg{verifier_id, [reply](const IdentityProofMessage& m) {
                                          *reply = m;
                                          return true;
                                        }});
      }
      EXPECT_EQ(step.wait, proof_leg_timing(config).per_attempt);
      net.send(id(), verifier_id, step.message);
      net.pump();
      if (*reply) {
        auto got = std::move(**reply);
        // Emptied so that the next round cannot mistake this reply for a new one.
        reply->reset();
        step = prover.on_reply(got);
      } else {
        step = prover.on_timeout();
      }
    }
  }
};

// The network is declared first, so it is built before the nodes that register with it and
// destroyed after them. Both ends hold the same session number, which the signed transcript
// depends on.
struct Pair {
  LoopbackNet net;
  Node a{EntityKeypair::generate(), net};
  Node b{EntityKeypair::generate(), net};
  Pair() {
    a.sessions[b.id()] = 77;
    b.sessions[a.id()] = 77;
  }
};

bool is_verdict(const Frame& f) { return !f.bytes.empty() && f.bytes[0] == 3; }

// A successful proof leaves its mark on both sides: the verifier pins the prover's entity and
// session, and the prover notes the verifier as proven on that session.
TEST(IdentityProofExchange, ProvesOverLoopback) {
  Pair p;
  EXPECT_EQ(p.a.prove_to(p.b.id()), std::nullopt);
  EXPECT_EQ(p.b.pins.pinned_entities.get(p.a.id()), p.a.key.entity_id());
  EXPECT_EQ(p.b.pins.origin_index.get(p.a.key.origin_hash()), p.a.id());
  EXPECT_EQ(p.b.pins.proven_sessions.get(p.a.id()), 77u);
  EXPECT_EQ(p.a.prover_tables.proven_verifiers.get(p.b.id()), 77u);
  EXPECT_TRUE(p.a.prover_tables.pending_proof_legs.empty());
  // The other way round over the same session.
  EXPECT_EQ(p.b.prove_to(p.a.id()), std::nullopt);
  EXPECT_EQ(p.a.pins.pinned_entities.get(p.b.id()), p.b.key.entity_id());
  EXPECT_EQ(p.net.count(p.a.id(), 0), 1u);  // one challenge request each way
  EXPECT_EQ(p.net.count(p.b.id(), 0), 1u);
}

TEST(IdentityProofExchange, SilentVerifierTimesOutAfterEveryAttempt) {
  Pair p;
  // Requests still reach the verifier; only its answers are lost.
  p.net.drop = [&](const Frame& f) { return f.from == p.b.id(); };
  auto failure = p.a.prove_to(p.b.id());
  EXPECT_EQ(failure, "identity proof timeout (500ms, 3 attempts) with verifier " +
                         node_id_text(p.b.id()));
  EXPECT_EQ(p.net.count(p.a.id(), 0), 3u);
  EXPECT_TRUE(p.a.prover_tables.pending_proof_legs.empty());

  IdentityProofConfig one{milliseconds(800), 0};  // 0 attempts counts as 1
  // The leg in the text is 200 ms, a quarter of the 800 ms given. The single send brings the
  // running count from 3 to 4.
  EXPECT_EQ(p.a.prove_to(p.b.id(), one),
            "identity proof timeout (200ms, 1 attempts) with verifier " + node_id_text(p.b.id()));
  EXPECT_EQ(p.net.count(p.a.id(), 0), 4u);
}

TEST(IdentityProofExchange, LostVerdictStartsOneMoreExchange) {
  {
    Pair p;
    int verdicts = 0;
    // The counter moves only for verdicts, because && stops at other frames. Verdict 1 is lost
    // after the challenge was used up, so the resent proof is refused by verdict 2, and the prover
    // asks for a fresh challenge, whose proof succeeds with verdict 3.
    p.net.drop = [&](const Frame& f) { return is_verdict(f) && ++verdicts == 1; };
    EXPECT_EQ(p.a.prove_to(p.b.id()), std::nullopt);
    EXPECT_EQ(p.net.count(p.a.id(), 0), 2u);  // a second exchange was needed
    EXPECT_EQ(p.net.count(p.a.id(), 2), 3u);  // proof, its resend, the new proof
  }
  {
    Pair p;
    int verdicts = 0;
    // The first Verdict of each exchange is lost.
    p.net.drop = [&](const Frame& f) { return is_verdict(f) && (++verdicts == 1 || verdicts == 3); };
    // Verdict 3, the success of the second exchange, is lost as well, so the resent proof draws
    // another refusal. The prover starts over only once, so this refusal becomes the result.
    EXPECT_EQ(p.a.prove_to(p.b.id()),
              "identity verifier " + node_id_text(p.b.id()) + " refused the proof: no live challenge");
  }
}

// Each block spoils one precondition on a fresh pair and expects the exact text. Refusals name the
// verifier and the leg they ended: issuing the challenge or accepting the proof.
TEST(IdentityProofExchange, Failures) {
  {
    Pair p;
    p.b.gate.locked = true;
    EXPECT_EQ(p.a.prove_to(p.b.id()), "identity verifier " + node_id_text(p.b.id()) +
                                          " refused to issue a challenge: verifier busy");
  }
  {
    Pair p;
    p.a.sessions.clear();
    EXPECT_EQ(p.a.prove_to(p.b.id()), "no session to identity verifier " + node_id_text(p.b.id()));
    // A missing session is noticed before anything is sent.
    EXPECT_TRUE(p.net.log.empty());
  }
  {
    Pair p;
    p.b.pins.pinned_entities.insert(p.a.id(), EntityKeypair::generate().entity_id());
    EXPECT_EQ(p.a.prove_to(p.b.id()),
              "identity verifier " + node_id_text(p.b.id()) +
                  " refused the proof: a different entity is already pinned to this routing id");
  }
  {
    // Sessions that differ at the two ends: the transcript cannot verify.
    Pair p;
    p.b.sessions[p.a.id()] = 78;
    EXPECT_EQ(p.a.prove_to(p.b.id()), "identity verifier " + node_id_text(p.b.id()) +
                                          " refused the proof: transcript signature did not verify");
  }
  {
    // Built by hand because a pair generates full keypairs, while this prover holds only the
    // public half.
    LoopbackNet net;
    Node a{EntityKeypair::from_public(EntityKeypair::generate().entity_id()), net};
    Node b{EntityKeypair::generate(), net};
    a.sessions[b.id()] = 1;
    b.sessions[a.id()] = 1;
    EXPECT_EQ(a.prove_to(b.id()),
              "cannot prove identity without a signing key: keypair is public-only; signing is "
              "not available");
  }
}

// Replies only reach the leg that asked, and only from the verifier it asked.
TEST(IdentityProofExchange, ReplyRouting) {
  ProverTables tables;
  int delivered = 0;
  tables.pending_proof_legs.insert(
      9, PendingProofLeg{100, [&](const IdentityProofMessage&) { return ++delivered, true; }});
  LogCapture capture;
  // A reply must match both nonce and sender. A mismatch is logged and leaves the leg in place, so
  // the addressed verifier can still answer it.
  tables.deliver_reply(9, 101, Verdict{9, true, std::nullopt});  // wrong sender
  tables.deliver_reply(8, 100, Verdict{8, true, std::nullopt});  // no such leg
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(capture.count("identity proof reply with no matching pending leg (duplicate, timed "
                          "out, or not from the addressed verifier)"),
            2u);
  EXPECT_TRUE(tables.pending_proof_legs.contains(9));
  tables.deliver_reply(9, 100, Verdict{9, true, std::nullopt});
  EXPECT_EQ(delivered, 1);
  tables.deliver_reply(9, 100, Verdict{9, true, std::nullopt});  // duplicate
  EXPECT_EQ(delivered, 1);
  // Delivery removes the entry, which is why the duplicate found nothing to call.
  EXPECT_FALSE(tables.pending_proof_legs.contains(9));
}

// Replies the verifier side never sends in practice, fed straight in.
TEST(IdentityProver, UnexpectedReplies) {
  struct Env : IdentityProver::Env {
    std::optional<SessionId> peer_session(NodeId) override { return 3; }
    uint64_t next_nonce() override { return ++n; }
    uint64_t n = 0;
  } env;
  auto key = EntityKeypair::generate();
  const NodeId v = 0xabc;
  {
    IdentityProver prover(key, v, {}, env);
    auto s = prover.start();
    ASSERT_EQ(s.kind, Kind::NewLeg);
    // The challenge carries a random entity and the prover still moves on to its proof leg. A
    // second challenge there is an error, since only a verdict can answer a proof.
    s = prover.on_reply(Challenge{s.nonce, EntityKeypair::generate().entity_id(), {}});
    ASSERT_EQ(s.kind, Kind::NewLeg);
    s = prover.on_reply(Challenge{s.nonce, {}, {}});
    EXPECT_EQ(s.failure, "identity verifier 0xabc answered a proof with a challenge");
  }
  {
    IdentityProver prover(key, v, {}, env);
    prover.start();
    // The nonce counter runs on from the block above, so 1 is not this leg's nonce. The prover
    // acts on the verdict all the same: matching replies to legs is the work of the tables.
    auto s = prover.on_reply(Verdict{1, false, std::nullopt});
    EXPECT_EQ(s.failure, "identity verifier 0xabc refused to issue a challenge: no reason given");
  }
  {
    IdentityProver prover(key, v, {}, env);
    prover.start();
    EXPECT_EQ(prover.on_reply_channel_closed().failure, "identity proof reply channel closed");
  }
}

TEST(IdentityProver, Timing) {
  auto t = proof_leg_timing({});
  EXPECT_EQ(t.leg, milliseconds(500));
  EXPECT_EQ(t.attempts, 3u);
  // 500 ms split over 3 attempts is 166,666,666.67 ns, rounded down to whole nanoseconds.
  EXPECT_EQ(t.per_attempt, nanoseconds(166'666'666));
}

}  // namespace
}  // namespace identity_prover_test
}  // namespace zev
