// The request an org issuer sends a node to make it enforce a floors bundle,
// and the node's signed answer. The node's statement is its own: the issuer
// reports per node what was applied and what is enforced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxOrgFloorRequestBundle = 65'536;
inline constexpr std::string_view kOrgFloorRequestDigestContext = "zev-edev org floor request v1";
inline constexpr std::string_view kOrgFloorAttestationLabel = "zev-edev org floor attestation v1";

// Why the floor service gives no attestation.
struct OrgFloorRefusal {
  enum class Kind : uint8_t {
    Malformed,       // the request does not decode
    Stale,           // issued more than 300 s away from now
    OtherNode,       // addressed to another node
    BundleRejected,  // the bundle fails decoding or verification
    PublicOnly,      // the node cannot sign (after the floors were applied)
    SigningFailed,   // the signing primitive failed
  };

  Kind kind = Kind::Malformed;
  OrgAuthorityError bundle_error = OrgAuthorityError::InvalidWireFormat;

  std::string message() const;
  friend bool operator==(const OrgFloorRefusal&, const OrgFloorRefusal&) = default;
};

// offset size field (little-endian)
//      0    4 tag "ROFR"
//      4    4 L, the bundle length (at most 65,536)
//      8    L the signed org floors bundle
//  8 + L   32 target node EntityId
// 40 + L   16 nonce
// 56 + L    8 issued_at (Unix seconds)
// L + 64 bytes in all; the bundle carries the only signature.
struct OrgFloorRequest {
  static constexpr std::string_view kTag = "ROFR";
  static constexpr size_t kFixedSize = 64;

  Bytes bundle;
  EntityId target;
  ByteArray<16> nonce{};
  uint64_t issued_at = 0;

  Bytes encode() const;
  // Malformed: short, wrong tag, L above 65,536, or a total other than L + 64.
  static Result<OrgFloorRequest, OrgFloorRefusal> decode(ByteSpan bytes);
  // BLAKE3 derive-key ("zev-edev org floor request v1") over the encoding.
  ByteArray<32> digest() const;

  friend bool operator==(const OrgFloorRequest&, const OrgFloorRequest&) = default;
};

enum class OrgFloorStatus : uint8_t {
  Applied = 0,    // applied; the file, when it changed, written durably
  NotMember = 1,  // no installed authority, or another org: nothing applied
  Uncertain = 2,  // enforced in memory; the directory flush failed
  Refused = 3,    // applying failed otherwise
};

// "applied", "not_member", "uncertain", "refused": the report's names.
std::string_view to_string(OrgFloorStatus s);

struct OrgFloorAttestationEntry {
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const OrgFloorAttestationEntry&,
                         const OrgFloorAttestationEntry&) = default;
};

// Body, then the node's signature over "zev-edev org floor attestation v1"
// || body:
// offset     size field (little-endian)
//      0        4 tag "ROFA"
//      4       32 request digest
//     36       32 attesting node EntityId
//     68        1 status (OrgFloorStatus)
//     69       32 org id
//    101        4 n, the entry count
//    105 + 36i 32 member of entry i
//    137 + 36i  4 floor of entry i
//    105 + 36n 64 signature
struct OrgFloorAttestation {
  static constexpr std::string_view kTag = "ROFA";
  static constexpr size_t kHeaderSize = 105;
  static constexpr size_t kEntrySize = 36;

  ByteArray<32> request_digest{};
  EntityId node;
  OrgFloorStatus status = OrgFloorStatus::Applied;
  OrgId org{};
  std::vector<OrgFloorAttestationEntry> entries;
  Signature signature{};

  static constexpr size_t kMaxEntries = 1'024;
  static constexpr size_t kSignatureSize = 64;

  Bytes encode_body() const;
  Bytes signing_message() const;
  // The body followed by the signature.
  Bytes to_wire() const;
  // The wire form back: tag "ROFA", status at most 3, at most 1,024 entries
  // and exactly 169 + 36 * n bytes; anything else is "malformed org floor
  // attestation". The signature is not checked here.
  static Result<OrgFloorAttestation, std::string> decode(ByteSpan wire);

  friend bool operator==(const OrgFloorAttestation&, const OrgFloorAttestation&) = default;
};

// The requester's checks on the answer of the node it asked (`asked`) to its
// request `request`, in order: decodes, attested by `asked`, answers this
// request's digest, names the bundle's org, and carries a valid signature of
// the attesting node. The first failure's text is returned. A bundle that
// does not decode names no org, so no answer matches it.
Result<OrgFloorAttestation, std::string> check_org_floor_attestation(ByteSpan wire,
                                                                     const EntityId& asked,
                                                                     const OrgFloorRequest& request);

}  // namespace zev
