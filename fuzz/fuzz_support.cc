/*
 * Supplies the fixed keys, the Noise handshake and the byte-level input format shared by the fuzz
 * targets and the seed generator. Keys are 32 bytes of one fill value and nothing is drawn at
 * random here, so a packet sealed by the generator in one run opens in a target in another. The
 * two ends of a session are tied by equal fills, which have to change together. FuzzInput walks a
 * pointer over the caller's buffer and copies nothing, while FuzzInputWriter appends to its own.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>

namespace zev::fuzz {

SecretBytes<32> fixed_secret(uint8_t fill) {
  ByteArray<32> b;
  b.fill(fill);
  return SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

// The receive fills 0x12 and 0x34 have to equal those of sender_tx_key() and route_hop_key(), or
// sealed seeds fail to open.
SessionKeys receiver_keys() {
  SessionKeys k;
  k.tx_key = fixed_secret(0x21);
  k.rx_key = fixed_secret(0x12);
  k.route_hop_tx_key = fixed_secret(0x43);
  k.route_hop_rx_key = fixed_secret(0x34);
  k.session_id = kSessionId;
  return k;
}

SecretBytes<32> sender_tx_key() { return fixed_secret(0x12); }
SecretBytes<32> route_hop_key() { return fixed_secret(0x34); }

SecretBytes<32> mesh_psk() { return fixed_secret(0x5A); }

// A short secret keeps zeros at its end; a longer one is cut to 32 bytes.
noise::KeyPair keypair_of(ByteSpan secret32) {
  ByteArray<32> s{};
  std::memcpy(s.data(), secret32.data(), std::min<size_t>(32, secret32.size()));
  return noise::keypair_from_secret(SecretBytes<32>(std::span<const uint8_t, 32>(s)));
}

noise::KeyPair responder_static() { return noise::keypair_from_secret(fixed_secret(0x66)); }
noise::KeyPair initiator_ephemeral() { return noise::keypair_from_secret(fixed_secret(0x77)); }
noise::KeyPair responder_ephemeral() { return noise::keypair_from_secret(fixed_secret(0x88)); }

NoiseHandshake initiator_after_msg1(const noise::KeyPair& ephemeral, uint64_t initiator_node,
                                    ByteSpan payload,
                                    Bytes* msg1_out) {
  const auto prologue = handshake_prologue(initiator_node, kResponderNode);
  // The handshake takes its key pair by move, so the caller's const one is cloned.
  noise::KeyPair e{ephemeral.secret.clone(), ephemeral.public_key};
  auto hs = NoiseHandshake::initiator_with_ephemeral(mesh_psk(), responder_static().public_key,
                                                     prologue, std::move(e))
                .value();
  auto m1 = hs.write_message(payload).value();
  if (msg1_out) *msg1_out = std::move(m1);
  return hs;
}

uint8_t FuzzInput::u8() {
  if (left_ == 0) return 0;
  --left_;
  return *p_++;
}
uint16_t FuzzInput::u16() { return uint16_t(u8() | (uint16_t(u8()) << 8)); }
uint32_t FuzzInput::u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
uint64_t FuzzInput::u64() { return uint64_t(u32()) | (uint64_t(u32()) << 32); }

// With 5 bytes left, take(9) returns 5 and leaves none.
ByteSpan FuzzInput::take(size_t n) {
  n = std::min(n, left_);
  ByteSpan b(p_, n);
  p_ += n;
  left_ -= n;
  return b;
}
ByteSpan FuzzInput::part() { return take(u16()); }
ByteSpan FuzzInput::rest() { return take(left_); }

FuzzInputWriter& FuzzInputWriter::u8(uint8_t v) {
  out_.push_back(v);
  return *this;
}
FuzzInputWriter& FuzzInputWriter::u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
FuzzInputWriter& FuzzInputWriter::u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
FuzzInputWriter& FuzzInputWriter::u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
FuzzInputWriter& FuzzInputWriter::raw(ByteSpan b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}
// The length field has 16 bits, so a part holds at most 65535 bytes.
FuzzInputWriter& FuzzInputWriter::part(ByteSpan b) { return u16(uint16_t(b.size())).raw(b); }

}  // namespace zev::fuzz
