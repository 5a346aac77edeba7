#include "core/zori/inbound/routed_handshake.h"

#include <asio/awaitable.hpp>

#include <functional>

#include "core/zori/egress_calls.h"
#include "core/zori/inbound/handshake_budget.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/routed_msg1.h"
#include "core/zori/inbound/routed_registration.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/runtime.h"

namespace zev {

namespace {

// One message 2 reply being sent, counted against the node's cap.
class ReplySlot {
 public:
  explicit ReplySlot(std::shared_ptr<SessionLayer> layer) : layer_(std::move(layer)) {}
  ReplySlot(ReplySlot&& o) noexcept : layer_(std::move(o.layer_)) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ReplySlot& operator=(ReplySlot&&) = delete;
  ~ReplySlot() {
    if (layer_) layer_->replies_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<SessionLayer> layer_;
};

// Takes a slot unless the cap is reached; a refusal is counted and logged
// at powers of two of its count.
std::optional<ReplySlot> take_reply_slot(DispatchContext& node) {
  SessionLayer& layer = *node.sessions;
  const uint64_t before = layer.replies_in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (before < node.settings.max_handshake_replies) return ReplySlot(node.sessions);
  layer.replies_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  const uint64_t n = layer.refused.reply_cap.fetch_add(1, std::memory_order_relaxed) + 1;
  if (LogPowersOfTwo::hits(n)) {
    ZEV_LOG_WARN(kZoriLogTarget,
                 "routed handshake: refusing msg1 — too many msg2 replies in flight",
                 log_field("refused", n));
  }
  return std::nullopt;
}

asio::awaitable<void> send_routed_handshake_msg2(std::shared_ptr<InboundEgress> egress, Bytes reply,
                                                 PeerAddr destination, RoutedSessionGuard guard,
                                                 ReplySlot slot,
                                                 std::function<void(NodeId, bool)> installed,
                                                 bool replay) {
  (void)slot;  // counted until this reply is sent or given up
  auto sent = co_await egress->send_to_peer(std::move(reply), destination);
  if (!sent.ok()) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, "routed handshake: msg2 send failed; unregistering peer",
                 log_field("peer", log_hex(guard.peer())),
                 log_field("error", sent.error().to_adapter_error().message()));
    co_return;  // the armed guard unregisters as it goes
  }
  guard.disarm();
  // A session held aside touches nothing of the peer's liveness until it
  // proves its entity.
  if (!guard.held()) egress->watch_peer(guard.peer(), destination, guard.session_id());
  // The new peer hears this node's announcement; one that reached us
  // directly also gets the announcements we hold.
  if (installed) installed(guard.peer(), replay);
}

}  // namespace

void routed_handshake_respond(ByteSpan payload, const RoutingHeader& header, const PeerAddr& from,
                              DispatchContext& node) {
  // A reply to one of our own handshakes. Only a packet that reads as its
  // message 2 ends the attempt; anything else leaves it waiting.
  if (node.pending_handshakes &&
      node.pending_handshakes->complete(header.source_id, header.hop_count, payload) !=
          PendingHandshakes::Completion::NoEntry) {
    return;
  }
  if (!node.noise_keypair || !node.psk) return;
  // Before the Diffie-Hellman: a stranger's message 1 costs what a peer's
  // does, and a flood of them must not take the receive path from the
  // sessions already up, nor, from one source, the budget from the others.
  if (node.handshake_budget && !node.handshake_budget->try_take(from, node.mono_now())) {
    const uint64_t n = node.sessions->refused.work_budget.fetch_add(1, std::memory_order_relaxed) + 1;
    if (LogPowersOfTwo::hits(n)) {
      ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: refusing msg1 — handshake budget spent",
                   log_field("refused", n));
    }
    return;
  }
  // Before the handshake's work: a flood must not outrun the sends.
  auto slot = take_reply_slot(node);
  if (!slot) return;
  auto accepted = answer_routed_msg1(payload, header, node.noise_keypair->secret, *node.psk,
                                     node.settings.node_id, node.sessions->refused.msg1_refused);
  if (!accepted) return;

  // Message 2 goes back along the route table's next hop when it has one;
  // the registered address stays the one message 1 came from.
  PeerAddr destination = from;
  if (node.egress) {
    if (auto hop = node.egress->next_hop(accepted->initiator_node_id)) destination = *hop;
  }
  RoutedRegistration request;
  request.peer = accepted->initiator_node_id;
  request.remote_static = accepted->keys.remote_static;
  request.initiator_ephemeral = accepted->initiator_ephemeral;
  request.keys = &accepted->keys;
  request.handshake_hash = accepted->keys.handshake_hash;
  request.from = from;
  request.header = header;
  auto guard = register_routed_session(node, request);
  if (!guard) return;
  // The peer's route leads to its current session's address; a session held
  // aside is answered where its message 1 came from, as its proof will be.
  if (guard->held()) destination = from;
  if (!node.egress || !node.runtime) return;  // nothing can carry message 2: the guard undoes
  spawn(*node.runtime, send_routed_handshake_msg2(node.egress, std::move(accepted->reply),
                                                  destination, std::move(*guard),
                                                  std::move(*slot), node.on_session_installed,
                                                  header.hop_count == 0));
}

}  // namespace zev
