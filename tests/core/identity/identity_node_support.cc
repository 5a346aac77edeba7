/*
 * Backs the tests with an in-memory node: a gate that counts failures per peer, two session
 * tables, and a record of what the node sent. Replies are stored under sent_mu and then handed to
 * reply_to, if set, once that lock is released. A session moves from the held table to the current
 * one on promotion, or leaves the held table when dropped. The install lock notes the thread that
 * holds it, so calls tied to that lock can check which side of it they run on.
 */
#include "core/identity/identity_node_support.h"

#include <gtest/gtest.h>

#include "platform/random.h"

namespace zev::identity_test {

bool TestGate::locked_out(NodeId peer) {
  if (locked.load()) return true;
  if (threshold == 0) return false;
  std::lock_guard lock(mu);
  auto it = failures.find(peer);
  // With a threshold of 2, a peer with one failure still passes and the second locks it out.
  return it != failures.end() && it->second >= threshold;
}

void TestGate::record_failure(NodeId peer) {
  std::lock_guard lock(mu);
  ++failures[peer];
}

FakeIdentityNode::FakeIdentityNode(EntityKeypair k) : key(std::move(k)) {}

namespace {
IdentityProofMessage decoded(ByteSpan bytes) {
  auto m = decode_identity_proof(bytes);
  EXPECT_TRUE(m.ok());
  // The failed expectation does not stop the test, so a default verdict stands in rather than
  // reading a value that is not there.
  return m.ok() ? *m : IdentityProofMessage(Verdict{});
}
}  // namespace

IdentityProofMessage FakeIdentityNode::last_reply() {
  std::lock_guard lock(sent_mu);
  EXPECT_FALSE(sent.empty());
  if (sent.empty()) return Verdict{};
  return decoded(sent.back().second);
}

std::optional<IdentityProofMessage> FakeIdentityNode::last_reply_to(NodeId peer) {
  std::lock_guard lock(sent_mu);
  // Searching from the newest entry skips replies that other threads sent to other peers in the
  // meantime.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (it->first == peer) return decoded(it->second);
  }
  return std::nullopt;
}

std::optional<SessionId> FakeIdentityNode::peer_session(NodeId peer) {
  auto it = sessions.find(peer);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

bool FakeIdentityNode::is_held(NodeId peer, SessionId session) {
  auto it = held.find(peer);
  return it != held.end() && it->second == session;
}

void FakeIdentityNode::send_reply_on(NodeId peer, SessionId session, Bytes message) {
  // A reply for a session that is neither held nor current vanishes without a record. A peer with
  // no session compares unequal to every id.
  if (!is_held(peer, session) && peer_session(peer) != session) return;
  {
    std::lock_guard lock(sent_mu);
    sent.emplace_back(peer, message);
    sent_on.push_back(session);
  }
  // Called outside sent_mu, because the callback may lead to another reply from this node, which
  // takes the same mutex.
  if (reply_to) reply_to(peer, std::move(message));
}

bool FakeIdentityNode::promote_held_locked(NodeId peer, SessionId session) {
  EXPECT_EQ(install_holder_.load(), std::this_thread::get_id());
  if (!is_held(peer, session)) return false;
  held.erase(peer);
  sessions[peer] = session;
  promoted.emplace_back(peer, session);
  return true;
}

void FakeIdentityNode::drop_held(NodeId peer, SessionId session) {
  if (!is_held(peer, session)) return;
  held.erase(peer);
  dropped.emplace_back(peer, session);
}

void FakeIdentityNode::send_reply_frame(NodeId peer, Bytes message) {
  {
    std::lock_guard lock(sent_mu);
    sent.emplace_back(peer, message);
    auto it = sessions.find(peer);
    sent_on.push_back(it == sessions.end() ? 0 : it->second);
  }
  if (reply_to) reply_to(peer, std::move(message));
}

void FakeIdentityNode::with_install_lock(const std::function<void()>& fn) {
  std::lock_guard lock(install_);
  // Set after locking and cleared before unlocking, so the id does not name a thread that has
  // already let go.
  install_holder_.store(std::this_thread::get_id());
  fn();
  install_holder_.store(std::thread::id{});
}

std::optional<uint64_t> FakeIdentityNode::org_routing_session_change() {
  EXPECT_EQ(install_holder_.load(), std::this_thread::get_id())
      << "org routing must see the pin under the install lock";
  ++session_changes;
  return next_generation;
}

void FakeIdentityNode::org_routing_notify(std::optional<uint64_t> generation) {
  EXPECT_NE(install_holder_.load(), std::this_thread::get_id())
      << "the notification is queued after the lock is released";
  std::lock_guard lock(sent_mu);
  notified.push_back(generation);
}

uint64_t FakeIdentityNode::next_nonce() {
  if (nonces.load() == 0) return random_u64("FATAL: test nonce ({})");
  return ++nonces;
}

}  // namespace zev::identity_test
