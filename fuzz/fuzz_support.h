// What the fuzz targets share: the fixed keys both the targets and the seed
// generator use, and a reader that splits one fuzz input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/secure_bytes.h"
#include "wire/noise.h"
#include "wire/session_keys.h"

// The entry point libFuzzer calls; the replay driver calls it once per file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zev::fuzz {

// A secret of 32 bytes, all `fill`.
SecretBytes<32> fixed_secret(uint8_t fill);

// The keys of the one session every sealed-packet target receives on.
inline constexpr SessionId kSessionId = 0x0123'4567'89AB'CDEFull;
SessionKeys receiver_keys();
// The sender's transmit key: the receiver's receive key.
SecretBytes<32> sender_tx_key();
SecretBytes<32> route_hop_key();

// The handshake between two fixed nodes.
inline constexpr uint64_t kInitiatorNode = 0x0000'00A1'0000'1111ull;
inline constexpr uint64_t kResponderNode = 0x0000'00B2'0000'2222ull;
SecretBytes<32> mesh_psk();
noise::KeyPair responder_static();
noise::KeyPair initiator_ephemeral();
noise::KeyPair responder_ephemeral();
noise::KeyPair keypair_of(ByteSpan secret32);  // the secret: 32 bytes, zero-padded
// The initiator's handshake after writing message 1 with `payload`.
NoiseHandshake initiator_after_msg1(const noise::KeyPair& ephemeral, uint64_t initiator_node,
                                    ByteSpan payload,
                                    Bytes* msg1_out);

// Reads parts off the front of an input; a short input gives zeros / less.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  ByteSpan take(size_t n);   // at most n bytes
  ByteSpan part();           // a u16 length, then that many bytes
  ByteSpan rest();
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Builds inputs FuzzInput reads back: the seed generator's side.
class FuzzInputWriter {
 public:
  FuzzInputWriter& u8(uint8_t v);
  FuzzInputWriter& u16(uint16_t v);
  FuzzInputWriter& u32(uint32_t v);
  FuzzInputWriter& u64(uint64_t v);
  FuzzInputWriter& raw(ByteSpan b);
  FuzzInputWriter& part(ByteSpan b);
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

// Harness mode byte: the datagram as it came, or re-sealed by the harness
// with the fixed keys so the code behind the tag check sees it too.
enum class Seal : uint8_t { AsIs = 0, Reseal = 1 };
inline Seal seal_mode(uint8_t b) { return (b & 1) ? Seal::Reseal : Seal::AsIs; }

}  // namespace zev::fuzz
