// The responder half of a handshake that reaches this node through the mesh:
// message 1 arrives behind a routing header addressed to us, and message 2
// goes back behind one addressed to the initiator.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "platform/log_rate.h"
#include "platform/secure_bytes.h"
#include "wire/routing_header.h"
#include "wire/session_keys.h"

namespace zev {

// Routing header, handshake packet header and the 48-byte message 2.
inline constexpr size_t kRoutedMsg2DatagramSize =
    kRoutingHeaderSize + kPacketHeaderSize + kSecondMessageSize;  // 134

struct AcceptedMsg1 {
  uint64_t initiator_node_id = 0;       // full id, from the message's payload
  ByteArray<32> initiator_ephemeral{};  // first 32 bytes of message 1
  SessionKeys keys;
  Bytes reply;  // the message 2 datagram, kRoutedMsg2DatagramSize bytes
};

// Reads message 1 as the NKpsk0 responder (prologue from the header's source
// id and our own id), checks that the initiator's claimed id matches the
// header's source id, writes message 2 and derives the session keys. Every
// refusal gives nothing and is counted in `refused`; it is logged at warning
// level at powers of two of that count.
std::optional<AcceptedMsg1> answer_routed_msg1(ByteSpan msg1, const RoutingHeader& header,
                                               const SecretBytes<32>& static_secret,
                                               const SessionKey& psk, uint64_t own_node_id,
                                               LogPowersOfTwo& refused);

}  // namespace zev
