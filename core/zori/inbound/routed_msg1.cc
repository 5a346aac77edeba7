/*
 * Answers a peer's message 1 in one pass, with no state kept between calls. The message is read
 * with the pre-shared key and this node's static secret, the initiator's id inside it is compared
 * with the routing header, and only then are message 2 and the session keys made. A failure at any
 * step returns nothing, so the caller never sees a half-filled result.
 */
#include "core/zori/inbound/routed_msg1.h"

#include <cstring>

#include "core/zori/inbound/log_target.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "wire/packet_builder.h"

namespace zev {

std::optional<AcceptedMsg1> answer_routed_msg1(ByteSpan msg1, const RoutingHeader& header,
                                               const SecretBytes<32>& static_secret,
                                               const SessionKey& psk, uint64_t own_node_id,
                                               LogPowersOfTwo& refused) {
  // The initiator's id goes first, then ours. Noise mixes the prologue into the handshake hash, so
  // a differing one makes read_message fail below.
  auto prologue = handshake_prologue(header.source_id, own_node_id);
  auto responder = NoiseHandshake::responder(psk, static_secret, prologue);
  if (!responder) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: responder build failed",
                   log_field("error", responder.error().message()), log_field("count", n));
    }
    return std::nullopt;
  }
  // The 32-byte copy below relies on this check: 31 bytes are refused here, while 32 pass and are
  // left to read_message to judge.
  if (msg1.size() < 32) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget,
                   "routed handshake: msg1 too short (" + std::to_string(msg1.size()) +
                       "); NKpsk0 msg1 must carry a 32-byte ephemeral prefix",
                   log_field("count", n));
    }
    return std::nullopt;
  }
  AcceptedMsg1 out;
  std::memcpy(out.initiator_ephemeral.data(), msg1.data(), 32);

  NoiseHandshake& hs = *responder;
  auto payload = hs.read_message(msg1);
  if (!payload) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget,
                   "routed handshake: read_message failed (msg1 tampered or wrong PSK, or meant "
                   "for another process under this node's identity)",
                   log_field("error", payload.error().message()), log_field("count", n));
    }
    return std::nullopt;
  }
  if (payload->size() < 8) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: msg1 payload too short (" +
                                       std::to_string(payload->size()) +
                                       "); need 8 bytes of src node_id", log_field("count", n));
    }
    return std::nullopt;
  }
  out.initiator_node_id = le::load64(payload->data());
  // The header carries only the low 32 bits: a payload id of 0x1122334455667788 needs a source_id
  // of 0x55667788. The upper half is known from the payload alone.
  if (static_cast<uint32_t>(out.initiator_node_id) != header.source_id) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: src_node_id in payload does not match routing header",
                   log_field("payload", log_hex(out.initiator_node_id)),
                   log_field("routing", log_hex(header.source_id)), log_field("count", n));
    }
    return std::nullopt;
  }
  // Message 2 completes the handshake, so it must be written before the keys are taken, which also
  // gives up the handshake state.
  auto msg2 = hs.write_message({});
  if (!msg2) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: write_message failed",
                   log_field("error", msg2.error().message()), log_field("count", n));
    }
    return std::nullopt;
  }
  auto keys = std::move(hs).into_session_keys();
  if (!keys) {
    if (const uint64_t n = refused.tick()) {
      ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: key extraction failed",
                   log_field("error", keys.error().message()), log_field("count", n));
    }
    return std::nullopt;
  }
  out.keys = std::move(*keys);

  // Handshake packets are never sealed: a builder without a key writes them.
  PacketBuilder builder;
  SharedBytes packet = write_handshake_packet(builder, *msg2);
  // The reply is addressed with the full id from the payload, not the header's shortened one.
  RoutingHeader back = RoutingHeader::originate(own_node_id, out.initiator_node_id, kHandshakeTtl);
  // Sized first because the write goes through a bare pointer: 18 bytes of routing header and a
  // 116-byte packet make 134.
  out.reply.resize(kRoutingHeaderSize + packet.size());
  write_routed_datagram(back, packet, out.reply.data());
  return out;
}

}  // namespace zev
