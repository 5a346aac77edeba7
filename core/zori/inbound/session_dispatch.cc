#include "core/zori/inbound/session_dispatch.h"

#include <cstdio>

#include "core/zori/dispatch_context.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/stream_gate.h"
#include "core/zori/peer_session.h"
#include "platform/log.h"
#include "wire/session_cipher.h"

namespace zev {

namespace {

// The opened payload: in place when nothing else reads the datagram. One
// the receive loop opened ahead is taken as it left it, and only by the
// session whose key opened it: never opened twice.
std::optional<SharedBytes> open_payload(PeerSession& s, const InboundPacket& p) {
  if (p.opened) {
    if (!p.opened->ok || p.opened->session != &s) return std::nullopt;
    return p.payload.slice(0, p.payload.size() - kPacketTagSize);
  }
  const auto aad = associated_data(p.header);
  if (p.exclusive) {
    // The receive path owns these bytes alone; the slab is immutable only
    // towards holders that share it.
    MutableByteSpan body(const_cast<uint8_t*>(p.payload.data()), p.payload.size());
    auto plain = open_packet(s.rx(), s.nonce_prefix(), p.header.nonce_counter, aad, body);
    if (!plain) return std::nullopt;
    return p.payload.slice(0, plain->size());
  }
  auto plain = open_packet_copy(s.rx(), s.nonce_prefix(), p.header.nonce_counter, aad, p.payload);
  if (!plain) return std::nullopt;
  return SharedBytes::copy_of(*plain);
}

void log_unknown(NodeId from, SubprotocolId id) {
  ZEV_LOG_TRACE(kZoriLogTarget, "dispatch: unknown subprotocol id dropped (forward-compat)",
                log_field("from_node", log_hex(from)), log_field("subprotocol_id", [&] {
                  char buf[8];
                  std::snprintf(buf, sizeof buf, "0x%04x", id);
                  return std::string(buf);
                }()));
}

}  // namespace

bool dispatch_session_frame(InboundPacket packet, NodeId from_node,
                            const std::shared_ptr<PeerSession>& session, DispatchContext& node) {
  PeerSession& s = *session;
  if (s.retired.load(std::memory_order_acquire)) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "dispatch: frame captured under a retired session incarnation refused",
                  log_field("session_id", log_hex(s.session_id())),
                  log_field("from_node", log_hex(from_node)),
                  log_field("stream_id", log_hex(packet.header.stream_id)));
    return false;
  }
  if (!(packet.header.flags & (packet_flags::kHandshake | packet_flags::kHeartbeat)) &&
      packet.payload.size() != size_t{packet.header.payload_len} + kPacketTagSize) {
    return false;
  }
  auto plaintext = open_payload(s, packet);
  packet.payload = SharedBytes();  // from here on the plaintext travels alone
  if (!plaintext) return false;
  if (!AntiReplayWindow::accepted(s.rx().check_replay(packet.header.nonce_counter))) return false;

  // Stamped only now: a packet that did not open or was a replay proves
  // nothing about the peer.
  const uint64_t now = node.stamp_now_ns();
  s.last_activity_ns.store(now, std::memory_order_relaxed);
  s.last_rx_ns.store(now, std::memory_order_relaxed);
  s.note_authenticated_from(packet.source, now);

  dispatch(packet, *plaintext, from_node, session, node, false);
  release_held_frames(packet.header.stream_id, from_node, session, node);
  return true;
}

bool pass_stream_gate(const InboundPacket& packet, const SharedBytes& plaintext, NodeId from_node,
                      const std::shared_ptr<PeerSession>& session, DispatchContext& node,
                      bool count_bytes) {
  const PacketHeader& h = packet.header;
  if (h.stream_id == kNoStream || (h.flags & packet_flags::kHandshake)) return true;
  const uint64_t bytes = plaintext.size() + kPacketHeaderSize + kPacketTagSize;
  GateResult gate = stream_receive_gate(packet, bytes, count_bytes, from_node, session, node);
  switch (gate.kind) {
    case GateResult::Kind::Drop:
      return false;
    case GateResult::Kind::Hold:
      in_order_hold(packet, plaintext, from_node, session, gate, node);
      return false;
    case GateResult::Kind::Deliver:
      // Frames of this stream already wait: this one leaves after them,
      // in sequence order, from the release step.
      if (stream_holds_frames(*session, h.stream_id)) {
        in_order_hold(packet, plaintext, from_node, session, gate, node);
        return false;
      }
      return true;
  }
  return true;
}

void dispatch(const InboundPacket& packet, const SharedBytes& plaintext, NodeId from_node,
              const std::shared_ptr<PeerSession>& session, DispatchContext& node, bool pre_ordered) {
  const PacketHeader& h = packet.header;
  const SubprotocolInfo info = subprotocol_info(h.subprotocol_id);
  // The request opens its reply stream at the gate; the engine's window must
  // be the first open, or the gate's default would stick.
  if (!pre_ordered && h.subprotocol_id == subprotocol::kBlobTransfer && from_node != 0 &&
      is_transfer_stream(h.stream_id) && node.blob_transfer->get()) {
    session->streams().open_stream(h.stream_id, 1, 1, kBlobReplyStreamWindow);
  }
  if (!pre_ordered && info.gated &&
      !pass_stream_gate(packet, plaintext, from_node, session, node, info.counts_bytes)) {
    return;
  }

  FrameArm* arm = info.arm_slot ? node.arms->get(*info.arm_slot) : nullptr;
  if (!arm) {
    log_unknown(from_node, h.subprotocol_id);
    return;
  }
  arm->on_frame(
      DispatchFrame{h, packet.source, plaintext, from_node, session, node, pre_ordered, &packet});
}

}  // namespace zev
