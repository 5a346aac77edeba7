#include "core/zori/connect.h"

#include "core/identity/identity_proof_egress.h"
#include "core/identity/prove_identity.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/failure_detector.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/timeout.h"
#include "wire/packet_builder.h"
#include "wire/routing_header.h"
#include "wire/session_keys.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// Holds an attempt's receiving end from registration to the attempt's end,
// however it ends (also when the awaiting coroutine is cancelled): closes the
// receiving end, then removes the key's entry only if it is still this
// attempt's own.
class PendingHandshakeGuard {
 public:
  PendingHandshakeGuard(std::shared_ptr<PendingHandshakes> map, uint64_t key,
                        OneshotReceiver<HandshakeOutcome> rx)
      : map_(std::move(map)), key_(key), rx_(std::move(rx)) {}
  ~PendingHandshakeGuard() { release(); }
  PendingHandshakeGuard(const PendingHandshakeGuard&) = delete;
  PendingHandshakeGuard& operator=(const PendingHandshakeGuard&) = delete;

  OneshotReceiver<HandshakeOutcome>& receiver() { return *rx_; }
  // Nothing was registered: leave the map alone.
  void disarm() { map_.reset(); }
  void release() {
    rx_.reset();
    if (map_) std::exchange(map_, nullptr)->remove_if_abandoned(key_);
  }

 private:
  std::shared_ptr<PendingHandshakes> map_;
  uint64_t key_;
  std::optional<OneshotReceiver<HandshakeOutcome>> rx_;
};

}  // namespace

Bytes handshake_datagram(NodeId own, NodeId destination, ByteSpan noise_message) {
  // Handshake packets are never sealed: the builder has no key at all.
  PacketBuilder builder;
  SharedBytes packet = write_handshake_packet(builder, noise_message);
  RoutingHeader rh = RoutingHeader::originate(own, destination, kHandshakeTtl);
  Bytes out(kRoutingHeaderSize + packet.size());
  write_routed_datagram(rh, packet.span(), out.data());
  return out;
}

asio::awaitable<Result<HandshakeCompletion, AdapterError>> connect_via_attempt(
    ZoriNode& node, PeerAddr path, ByteArray<32> remote_static, NodeId peer) {
  const auto prologue = handshake_prologue(node.node_id(), peer);
  const auto payload = le::bytes64(node.node_id());
  auto started = InitiatorHandshake::start(*node.psk(), remote_static, prologue, payload);
  if (!started.ok()) {
    const auto& [stage, e] = started.error();
    if (stage == InitiatorHandshake::StartFailure::InitError) {
      co_return err(AdapterError::fatal("handshake init failed: " + e.message()));
    }
    co_return err(AdapterError::connection("write_message failed: " + e.message()));
  }

  const uint64_t key = PendingHandshakes::key_of(peer);
  auto channel = oneshot<HandshakeOutcome>();
  PendingHandshakeGuard guard(node.pending_handshakes(), key, std::move(channel.receiver));
  if (!node.pending_handshakes()->try_register(
          key, PendingHandshake{started->state, std::move(channel.sender)})) {
    guard.disarm();
    co_return err(AdapterError::connection("connect_via: handshake already in flight for peer " +
                                           node_id_text(peer)));
  }

  // The node's one transport: an open relay tunnel when the path has one,
  // counted and under the injected faults like every other send. It waits
  // for room without the datagram deadline.
  const Bytes datagram = handshake_datagram(node.node_id(), peer, started->message1);
  auto sent = co_await node.egress()->transport.send_to_peer(datagram, path);
  if (!sent.ok()) {
    co_return err(AdapterError::connection("send failed: " + os_error_text(sent.error().code())));
  }

  // The timeout starts once the send has completed.
  Clock& clock = node.clock();
  auto deadline = deadline_after(clock.now(), node.config().handshake_timeout);
  auto got = co_await with_deadline(clock, deadline, guard.receiver().recv());
  if (!got.ok()) co_return err(AdapterError::connection("handshake timeout"));
  auto outcome = std::move(got).value();
  if (!outcome.ok()) co_return err(AdapterError::connection("handshake channel dropped"));
  HandshakeOutcome done = std::move(outcome).value();
  if (!done.ok()) {
    co_return err(AdapterError::fatal("handshake failed: " + done.error().message()));
  }
  co_return std::move(done).value();
}

asio::awaitable<Result<NodeId, AdapterError>> ZoriNode::connect_via(PeerAddr path,
                                                                    ByteArray<32> remote_static,
                                                                    NodeId peer) {
  for (uint64_t attempt = 1;; ++attempt) {
    auto r = co_await connect_via_attempt(*this, path, remote_static, peer);
    if (!r.ok()) {
      if (attempt >= config_.handshake_attempts) co_return err(std::move(r).error());
      ZEV_LOG_WARN(kLogZoriConnect, "zori routed handshake failed, retrying", log_field("attempt", attempt),
                   log_field("error", r.error().message()));
      co_await clock_->sleep(WideDuration::from_millis(100).saturating_mul(attempt).to_runtime());
      continue;
    }
    HandshakeCompletion c = std::move(r).value();
    // The peer still holds our earlier session: it keeps that one until the
    // new session proves our entity, so a re-handshake proves it.
    const bool rehandshake = sessions_->peers->contains(peer);
    std::optional<NodeId> next_hop;
    if (auto owner = sessions_->addr_owners->get(path); owner && *owner != peer) next_hop = owner;
    const InstallOutcome installed =
        install_session(*sessions_, peer, PeerPath::forwarded(next_hop, path, c.reply_hop_count != 0), c.keys,
                        c.handshake_hash, std::nullopt);
    if (installed.installed) egress_->detector->watch(peer, path, installed.session_id);
    if (rehandshake && !keypair_->is_read_only()) {
      auto proven = co_await prove_identity(peer);
      if (!proven.ok()) co_return err(std::move(proven).error());
    }
    // Every new session, over UDP or a relay, hears this node's
    // capabilities shortly after it is installed.
    if (dispatch_->on_session_installed) dispatch_->on_session_installed(peer, false);
    co_return peer;
  }
}

asio::awaitable<Status<AdapterError>> ZoriNode::prove_identity(NodeId verifier) {
  ControlFrameProofTransport transport{*control_egress_};
  IdentityProofConfig config;
  config.timeout = config_.identity_proof_timeout.to_runtime();
  config.attempts = config_.identity_proof_attempts;
  co_return co_await zev::prove_identity(*keypair_, verifier, config, *prover_env_,
                                         *prover_tables_, transport, *clock_);
}

}  // namespace zev
