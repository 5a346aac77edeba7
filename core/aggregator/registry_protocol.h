// The bodies of the "aggregator.registry" service: the request a caller
// sends, the reply a hosting node answers, the group and replica summaries
// inside it, and the seed fingerprint that names a group's seed without
// showing it. Compact binary throughout (platform/compact_codec.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/identity/subnet_id.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

inline constexpr const char* kAggregatorRegistryService = "aggregator.registry";

// BLAKE3("zez-aggregator-seed-fingerprint-v1" || 0x00 || seed)[0..8].
struct SeedFingerprint {
  ByteArray<8> bytes{};

  static SeedFingerprint of(const ByteArray<32>& seed);
  // 16 lowercase hex digits.
  std::string to_string() const;
  // "SeedFingerprint([1, 2, 3, 4, 5, 6, 7, 8])".
  std::string debug() const;
  friend bool operator==(const SeedFingerprint&, const SeedFingerprint&) = default;
};

// offset size field
//      0  var generation (u64 varint)
//      .    1 healthy (bool)
//      .  var diagnostic (option tag, then string)
//      .  var placement_node_id (option tag, then u64 varint)
struct RegistryReplicaSummary {
  uint64_t generation = 0;
  bool healthy = false;
  std::optional<std::string> diagnostic;
  std::optional<uint64_t> placement_node_id;

  std::string debug() const;
  friend bool operator==(const RegistryReplicaSummary&, const RegistryReplicaSummary&) = default;
};

// offset size field
//      0  var name (string)
//      .    8 group_seed_fingerprint (raw)
//      .  var source_subnet (u32 varint)
//      .  var fold_kinds (count, then u16 varints)
//      .  var replicas (count, then RegistryReplicaSummary each)
struct RegistryGroupSummary {
  std::string name;
  SeedFingerprint group_seed_fingerprint;
  SubnetId source_subnet;
  std::vector<uint16_t> fold_kinds;
  std::vector<RegistryReplicaSummary> replicas;

  std::string debug() const;
  friend bool operator==(const RegistryGroupSummary&, const RegistryGroupSummary&) = default;
};

void encode(CompactWriter& w, const RegistryReplicaSummary& r);
Status<CodecError> decode(CompactReader& r, RegistryReplicaSummary& out);
void encode(CompactWriter& w, const RegistryGroupSummary& g);
Status<CodecError> decode(CompactReader& r, RegistryGroupSummary& out);

// One group with its replicas from the reader's remaining bytes (a Groups
// reply is a count and then this, once per group). A group read in part is
// discarded.
Result<RegistryGroupSummary, CodecError> decode_aggregator_reply(CompactReader& r);

// The hosting node's refusal, variant index first; the string variants
// carry `text`.
struct AggregatorRegistryError {
  enum class Kind : uint8_t {
    DecodeFailed,
    UnknownTemplate,
    DuplicateGroupName,
    SpawnRejected,
    SpawnNotSupported,
    UnknownGroup,
    ScaleRejected,
    ScaleNotSupported,
    Unauthorized,
  };
  Kind kind = Kind::DecodeFailed;
  std::string text;

  bool has_text() const;
  // `UnknownTemplate("t")`, or the bare name of a unit variant.
  std::string debug() const;
  friend bool operator==(const AggregatorRegistryError&, const AggregatorRegistryError&) = default;
};

void encode(CompactWriter& w, const AggregatorRegistryError& e);
Status<CodecError> decode(CompactReader& r, AggregatorRegistryError& out);

// Variant index first: 0 List; 1 Spawn {template, name, replica_count u8};
// 2 Unregister {name}; 3 Scale {name, template, replica_count u8}.
struct RegistryRequest {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  struct Spawn {
    std::string template_name;
    std::string name;
    uint8_t replica_count = 0;
    friend bool operator==(const Spawn&, const Spawn&) = default;
  };
  struct Unregister {
    std::string name;
    friend bool operator==(const Unregister&, const Unregister&) = default;
  };
  struct Scale {
    std::string name;
    std::string template_name;
    uint8_t replica_count = 0;
    friend bool operator==(const Scale&, const Scale&) = default;
  };
  std::variant<List, Spawn, Unregister, Scale> body;

  friend bool operator==(const RegistryRequest&, const RegistryRequest&) = default;
};

void encode(CompactWriter& w, const RegistryRequest& q);
Status<CodecError> decode(CompactReader& r, RegistryRequest& out);

// Variant index first: 0 Groups [group]; 1 Spawned group; 2 Unregistered
// {existed bool}; 3 Scaled group; 4 Error AggregatorRegistryError.
struct RegistryResponse {
  struct Groups {
    std::vector<RegistryGroupSummary> groups;
    friend bool operator==(const Groups&, const Groups&) = default;
  };
  struct Spawned {
    RegistryGroupSummary group;
    friend bool operator==(const Spawned&, const Spawned&) = default;
  };
  struct Unregistered {
    bool existed = false;
    friend bool operator==(const Unregistered&, const Unregistered&) = default;
  };
  struct Scaled {
    RegistryGroupSummary group;
    friend bool operator==(const Scaled&, const Scaled&) = default;
  };
  std::variant<Groups, Spawned, Unregistered, Scaled, AggregatorRegistryError> body;

  // `Groups([...])`, `Spawned(RegistryGroupSummary { .. })`,
  // `Unregistered { existed: true }`, `Error(Unauthorized)`.
  std::string debug() const;
  friend bool operator==(const RegistryResponse&, const RegistryResponse&) = default;
};

void encode(CompactWriter& w, const RegistryResponse& q);
Status<CodecError> decode(CompactReader& r, RegistryResponse& out);

}  // namespace zev
