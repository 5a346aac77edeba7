#include "core/zori/inbound/routed_handshake.h"

#include <asio/awaitable.hpp>

#include "core/zori/egress_calls.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/routed_msg1.h"
#include "core/zori/inbound/routed_registration.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

namespace {

asio::awaitable<void> send_routed_handshake_msg2(std::shared_ptr<InboundEgress> egress, Bytes reply,
                                                 PeerAddr destination, RoutedSessionGuard guard) {
  auto sent = co_await egress->send_to_peer(std::move(reply), destination);
  if (!sent.ok()) {
    ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: msg2 send failed; unregistering peer",
                 log_field("peer", log_hex(guard.peer())),
                 log_field("error", sent.error().to_adapter_error().to_string()));
    co_return;  // the armed guard unregisters as it goes
  }
  guard.disarm();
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
  auto accepted = answer_routed_msg1(payload, header, node.noise_keypair->secret, *node.psk,
                                     node.settings.node_id);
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
  if (!node.egress || !node.runtime) return;  // nothing can carry message 2: the guard undoes
  spawn(*node.runtime, send_routed_handshake_msg2(node.egress, std::move(accepted->reply),
                                                  destination, std::move(*guard)));
}

}  // namespace zev
