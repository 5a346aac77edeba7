// The fake node of the identity-proof tests: a node's side of the verifier
// and the prover without a network, a runtime or a session layer. Safe to
// use from several threads at once (dispatcher tasks run the verifier for
// many peers concurrently).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/identity/identity_prover.h"
#include "platform/bytes.h"

namespace zev::identity_test {

// Locked out while `locked` is set, or once a peer has `threshold` recorded
// failures (never, when the threshold is 0).
struct TestGate : AuthFailureGate {
  std::atomic<bool> locked{false};
  int threshold = 0;
  std::mutex mu;
  std::map<NodeId, int> failures;  // under mu once threads share the gate

  bool locked_out(NodeId peer) override;
  void record_failure(NodeId peer) override;
};

class FakeIdentityNode : public IdentityProofHost, public IdentityProver::Env {
 public:
  explicit FakeIdentityNode(EntityKeypair k = EntityKeypair::generate());

  NodeId id() const { return key.node_id(); }

  EntityKeypair key;
  // The peer table: the session of each peer. Set before threads share the
  // node.
  std::map<NodeId, SessionId> sessions;
  PendingChallenges pending;
  IdentityPins pins;
  ProverTables prover_tables;
  TestGate gate;
  IdentityProofVerifier verifier{key.entity_id(), pending, pins, gate, *this, prover_tables};

  // Sessions held aside per peer until they prove the peer's entity, and
  // what became of them (set before threads share the node).
  std::map<NodeId, SessionId> held;
  std::vector<std::pair<NodeId, SessionId>> promoted, dropped;
  // The session each reply went on, in order (under sent_mu).
  std::vector<SessionId> sent_on;

  // Where replies go; when unset they are only recorded.
  std::function<void(NodeId peer, Bytes message)> reply_to;
  // Every reply, in order (under sent_mu once threads share the node).
  std::mutex sent_mu;
  std::vector<std::pair<NodeId, Bytes>> sent;
  // The last reply (to `peer`, when given), decoded; a missing or
  // undecodable one fails the test.
  IdentityProofMessage last_reply();
  std::optional<IdentityProofMessage> last_reply_to(NodeId peer);

  // Org routing: the generation each pin reports, how many pins changed it
  // and what was notified.
  std::optional<uint64_t> next_generation;
  std::atomic<int> session_changes{0};
  std::vector<std::optional<uint64_t>> notified;  // under sent_mu

  // Monotonic nanoseconds (1000 s unless set).
  std::atomic<uint64_t> now{1'000'000'000'000ULL};
  // The last nonce handed out; each next one is one more. 0: random nonces.
  std::atomic<uint64_t> nonces{0};

  // IdentityProofHost and IdentityProver::Env. The org routing calls check
  // that the verifier calls them inside and outside the install lock.
  std::optional<SessionId> peer_session(NodeId peer) override;
  void send_reply_frame(NodeId peer, Bytes message) override;
  void with_install_lock(const std::function<void()>& fn) override;
  std::optional<uint64_t> org_routing_session_change() override;
  void org_routing_notify(std::optional<uint64_t> generation) override;
  uint64_t now_ns() override { return now.load(); }
  bool is_held(NodeId peer, SessionId session) override;
  void send_reply_on(NodeId peer, SessionId session, Bytes message) override;
  bool promote_held_locked(NodeId peer, SessionId session) override;
  void drop_held(NodeId peer, SessionId session) override;
  uint64_t next_nonce() override;

 private:
  std::mutex install_;
  std::atomic<std::thread::id> install_holder_{};
};

}  // namespace zev::identity_test
