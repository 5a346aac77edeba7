// Signed facts a subnet authority sends to every node enforcing it: what a
// scope is, its gateway, which channels may leave it, the revocation floor
// and one subject's removal. The same framed bytes travel on the control
// channel, sit in the floor store and ride in floor-status requests.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/subnet/subnet_credentials.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

struct SubnetAuthorityConfig;
struct SubnetNodeState;
enum class FloorPersist : uint8_t;

inline constexpr size_t kSubnetFactHeaderSize = 74;
inline constexpr size_t kDescriptorFactSize = 154;
inline constexpr size_t kGatewayAdvertisementSize = 202;
inline constexpr size_t kExportPolicyBaseSize = 163;  // + 8 per channel
inline constexpr size_t kMaxExportPolicyChannels = 16;
inline constexpr size_t kRevocationFloorFactSize = 158;
inline constexpr size_t kSubjectFloorFactSize = 191;

// Framed header (offsets in the framed bytes, little-endian):
//   0 kind u8 (1..5, not signed) | 1 version=1 | 2 authority[32]
//   34 scope u32 | 38 topology_epoch u32 | 42 signer[32]
// Each kind's fields follow at 74; the last 64 bytes are the signature over
// the kind's label + bytes 1..size-64.
struct SubnetFactHeader {
  uint8_t version = 1;
  EntityId authority;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  EntityId signer;

  friend bool operator==(const SubnetFactHeader&, const SubnetFactHeader&) = default;
};

struct SubnetControlFact {
  // 74 revision u64 | 82 issued_at u64 | 90 signature  (154 bytes)
  struct Descriptor {
    SubnetFactHeader header;
    uint64_t revision = 0;
    uint64_t issued_at = 0;
    Signature signature{};
    friend bool operator==(const Descriptor&, const Descriptor&) = default;
  };
  // 74 gateway[32] | 106 gateway_node u64 | 114 revision u64
  // 122 not_before u64 | 130 not_after u64 | 138 signature  (202 bytes)
  struct GatewayAdvertisement {
    SubnetFactHeader header;
    EntityId gateway;
    uint64_t gateway_node = 0;
    uint64_t revision = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    Signature signature{};

    static Result<GatewayAdvertisement, SubnetError> sign(const EntityKeypair& root,
                                                          const EntityId& authority,
                                                          SubnetId scope, uint32_t topology_epoch,
                                                          const EntityId& gateway,
                                                          uint64_t gateway_node, uint64_t revision,
                                                          uint64_t not_before, uint64_t not_after);
    friend bool operator==(const GatewayAdvertisement&, const GatewayAdvertisement&) = default;
  };
  // 74 n u8 (<= 16) | 75 channel hashes u64 x n | 75+8n revision u64
  // 83+8n not_before u64 | 91+8n not_after u64 | 99+8n signature  (163 + 8n)
  struct ExportPolicy {
    SubnetFactHeader header;
    std::vector<uint64_t> channels;
    uint64_t revision = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    Signature signature{};
    friend bool operator==(const ExportPolicy&, const ExportPolicy&) = default;
  };
  // 74 minimum_generation u32 | 78 revision u64 | 86 issued_at u64
  // 94 signature  (158 bytes)
  struct RevocationFloor {
    SubnetFactHeader header;
    uint32_t minimum_generation = 0;
    uint64_t revision = 0;
    uint64_t issued_at = 0;
    Signature signature{};
    friend bool operator==(const RevocationFloor&, const RevocationFloor&) = default;
  };
  // 74 subject[32] | 106 rights u8 (1..7) | 107 minimum_generation u32
  // 111 revision u64 | 119 issued_at u64 | 127 signature  (191 bytes)
  struct SubjectFloor {
    SubnetFactHeader header;
    EntityId subject;
    uint8_t rights = 0;
    uint32_t minimum_generation = 0;
    uint64_t revision = 0;
    uint64_t issued_at = 0;
    Signature signature{};

    // Raises the node's subject floors; when one rose, drops the subject's
    // admissions the raised floor refuses, then persists the fact. True
    // when a floor rose; state_not_persisted when it rose but the append
    // failed (floor_acceptance.cc).
    Result<bool, SubnetError> accept(const SubnetAuthorityConfig& config, SubnetNodeState& node,
                                     FloorPersist persist) const;
    friend bool operator==(const SubjectFloor&, const SubjectFloor&) = default;
  };

  // The kind byte is the variant's position + 1.
  std::variant<Descriptor, GatewayAdvertisement, ExportPolicy, RevocationFloor, SubjectFloor> value;

  uint8_t kind() const { return static_cast<uint8_t>(value.index() + 1); }
  // "descriptor", "gateway_advertisement", ... as reports name them.
  std::string_view kind_name() const;
  const SubnetFactHeader& header() const;
  const Signature& signature() const;

  Bytes encode() const;
  // Shape only: no signature, time or authority checks.
  static Result<SubnetControlFact, SubnetError> decode(ByteSpan bytes);
  // The kind's label followed by the framed bytes from the version byte up
  // to the signature.
  Bytes signing_message() const;
  // Whether the signature verifies under the header's signer.
  bool signature_verifies() const;

  friend bool operator==(const SubnetControlFact&, const SubnetControlFact&) = default;
};

Result<SubnetControlFact::Descriptor, SubnetError> sign_descriptor_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    uint64_t revision, uint64_t issued_at);
Result<SubnetControlFact::ExportPolicy, SubnetError> sign_export_policy_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    std::vector<uint64_t> channels, uint64_t revision, uint64_t not_before, uint64_t not_after);
Result<SubnetControlFact::RevocationFloor, SubnetError> sign_revocation_floor_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    uint32_t minimum_generation, uint64_t revision, uint64_t issued_at);
Result<SubnetControlFact::SubjectFloor, SubnetError> sign_subject_floor_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    const EntityId& subject, uint8_t rights, uint32_t minimum_generation, uint64_t revision,
    uint64_t issued_at);

}  // namespace zev
