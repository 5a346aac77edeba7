// Signed fold records pushed by peers on subprotocol 0x1000: the envelope
// and its three bodies (capability, resource, island) in the compact binary
// encoding. The signature covers the canonical re-encoding of fields 1-8.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr uint16_t kCapabilityFoldKind = 1;
inline constexpr uint16_t kResourceFoldKind = 3;
inline constexpr uint16_t kIslandFoldKind = 4;

struct HardwareBody {
  std::optional<std::string> gpu_vendor;
  uint8_t gpu_flag = 0;  // the entry's GPU count
  std::optional<uint32_t> memory_gb;
  std::optional<uint32_t> vram_gb;
  friend bool operator==(const HardwareBody&, const HardwareBody&) = default;
};

// Kind 1. Fields in order: key word (varint), tags (strings), hardware
// (option), entry kind (variant 0-3), region (option of string), aux word
// (option of varint), reflex_addr (option of {variant 0: 4 bytes | 1: 16
// bytes, port varint}), allowed_nodes (varints), allowed_subnets (16 raw
// bytes each), allowed_groups (32 raw bytes each), metadata (count, pairs).
struct CapabilityBody {
  uint64_t key_word = 0;
  std::vector<std::string> tags;
  std::optional<HardwareBody> hardware;
  uint8_t entry_kind = 0;
  std::optional<std::string> region;
  std::optional<uint64_t> aux_word;
  std::optional<SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<ByteArray<16>> allowed_subnets;
  std::vector<ByteArray<32>> allowed_groups;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const CapabilityBody&, const CapabilityBody&) = default;
};

// Variant 0 Free; 1 Leased {holder, until_us}; 2 Held {holder, value}.
struct ResourceState {
  enum class Kind : uint8_t { Free = 0, Leased = 1, Held = 2 };
  Kind kind = Kind::Free;
  uint64_t holder = 0;
  uint64_t until_us = 0;  // Leased
  uint64_t value = 0;     // Held
  friend bool operator==(const ResourceState&, const ResourceState&) = default;
};

// Kind 3: resource (varint), state.
struct ResourceRecord {
  uint64_t resource = 0;
  ResourceState state;
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

// Kind 4: island (varint), ids (varint u32s), owner (varint), names
// (strings), weight (f32 little-endian), count (varint u32).
struct IslandRecord {
  uint64_t island = 0;
  std::vector<uint32_t> ids;
  uint64_t owner = 0;
  std::vector<std::string> names;
  float weight = 0;
  uint32_t count = 0;
  friend bool operator==(const IslandRecord&, const IslandRecord&) = default;
};

// Fields in order: kind (varint u16), opaque_word, node_id, generation,
// timestamp_us (varints), ttl_secs (option of varint u32), opaque_byte (one
// raw byte), body, signature (length-prefixed). Bytes after it are ignored.
struct FoldEnvelope {
  uint16_t kind = kCapabilityFoldKind;
  uint64_t opaque_word = 0;
  uint64_t node_id = 0;
  uint64_t generation = 0;
  uint64_t timestamp_us = 0;
  std::optional<uint32_t> ttl_secs;
  uint8_t opaque_byte = 0;
  std::variant<CapabilityBody, ResourceRecord, IslandRecord> body;
  Bytes signature;

  // Fields 1-8, canonical: what the signature covers.
  Bytes signed_bytes() const;
  Bytes encode() const;
  // The body is read as `body_kind`'s (1, 3 or 4).
  static Result<FoldEnvelope, CodecError> decode(ByteSpan bytes, uint16_t body_kind);
};

}  // namespace zev
