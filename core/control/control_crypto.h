// The control channel's key schedule: mutual proofs of the control secret,
// per-connection keys, the keystream and the frame tag. Every value is a
// keyed BLAKE3 under a 32-byte key over a fixed label and both nonces.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/secure_bytes.h"

namespace zev {

// Raw label bytes, no terminator or length: 6 for the proofs, 7 for the keys.
inline constexpr std::string_view kControlClientLabel = "rmctcl";
inline constexpr std::string_view kControlNodeLabel = "rmctnd";
inline constexpr std::string_view kControlMacLabel = "rmctmac";
inline constexpr std::string_view kControlEncLabel = "rmctenc";

using ControlSecret = SecretBytes<32>;
using ControlNonce = ByteArray<32>;

enum class ControlDirection : uint8_t { ToNode = 0, ToClient = 1 };

// keyed(secret; label || server nonce || client nonce)
ByteArray<32> control_proof(const ControlSecret& secret, std::string_view label,
                            const ControlNonce& server_nonce, const ControlNonce& client_nonce);

// The keys of one connection, wiped when it ends.
struct ControlSession {
  SecretBytes<32> mac_key;
  SecretBytes<32> enc_key;
};

ControlSession control_session_keys(const ControlSecret& secret, const ControlNonce& server_nonce,
                                    const ControlNonce& client_nonce);

// XORs `buf` with the keyed(enc_key) extendable output over
// direction (1 byte) || counter (8 bytes little-endian), from position 0.
void control_keystream_xor(const ControlSession& session, ControlDirection direction,
                           uint64_t counter, MutableByteSpan buf);

// keyed(mac_key; direction || counter (le) || ciphertext)
ByteArray<32> control_tag(const ControlSession& session, ControlDirection direction,
                          uint64_t counter, ByteSpan ciphertext);

}  // namespace zev
