// The signed members query between nodes: an authority root asks one node
// whom it admits under a subnet authority, or which revocation floor it holds
// for listed org members, and the node answers with a signed observation of
// its own state at its own time. The requester binds the answer to its
// request through the request digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/org/floor_map.h"
#include "core/subnet/admission_tables.h"
#include "core/zori/config.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kMembersObserveService = "zez.members.observe";
inline constexpr std::string_view kMembersRequestLabel = "zev-edev members request v1";
inline constexpr std::string_view kMembersRequestDigestContext = "zev-edev members request digest v1";
inline constexpr std::string_view kMembersObservationLabel = "zev-edev members observation v1";
inline constexpr size_t kMaxMembersEntries = 1'024;
// How far issued_at may lie from now, either way, inclusive.
inline constexpr uint64_t kMembersRequestSkewSecs = 300;

struct MembersSubnetScope {
  EntityId authority;
  SubnetId subnet;  // global: the whole authority
  friend bool operator==(const MembersSubnetScope&, const MembersSubnetScope&) = default;
};

struct MembersOrgScope {
  EntityId org;
  std::vector<EntityId> members;  // at most 1,024
  friend bool operator==(const MembersOrgScope&, const MembersOrgScope&) = default;
};

using MembersScope = std::variant<MembersSubnetScope, MembersOrgScope>;

// Body, then the requester's signature over "zev-edev members request v1" ||
// body. Little-endian:
// offset  size field
//      0     4 tag "RMOQ"
//      4     1 scope kind: 0 subnet, 1 org
//      5    32 subnet: authority id; org: org id
//     37     4 subnet: SubnetId; org: member count n (at most 1,024)
//     41  32*n org only: the members asked about
//   next    32 target node EntityId
//    +32    16 nonce
//    +48     8 issued_at (Unix seconds)
//    +56    32 requester EntityId
//    +88    64 signature (wire form only)
struct MembersRequest {
  static constexpr std::string_view kTag = "RMOQ";

  MembersScope scope;
  EntityId target;
  ByteArray<16> nonce{};
  uint64_t issued_at = 0;
  EntityId requester;
  Signature signature{};

  Bytes encode_body() const;
  Bytes signing_message() const;
  Bytes to_wire() const;
  // BLAKE3 derive-key over the body and the signature.
  ByteArray<32> digest() const;
  // Signs with `signer`, which becomes the requester.
  Status<EntityError> sign(const EntityKeypair& signer);
  // "malformed members request" for anything but one whole signed request.
  static Result<MembersRequest, std::string> decode(ByteSpan wire);

  friend bool operator==(const MembersRequest&, const MembersRequest&) = default;
};

enum class MembersState : uint8_t { Observed = 0, NotVerifier = 1, NotMember = 2 };

// "observed", "not_verifier", "not_member".
std::string_view to_string(MembersState s);

// offset size field: 0 32 subject, 32 4 attachment, 36 1 rights (1..7),
// 37 4 generation, 41 8 expires_at.
struct SubnetMemberEntry {
  static constexpr size_t kSize = 49;
  EntityId subject;
  SubnetId attachment;
  uint8_t rights = 0;
  uint32_t generation = 0;
  uint64_t expires_at = 0;
  friend bool operator==(const SubnetMemberEntry&, const SubnetMemberEntry&) = default;
};

// offset size field: 0 32 member, 32 4 floor (0: none held).
struct OrgMemberFloor {
  static constexpr size_t kSize = 36;
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const OrgMemberFloor&, const OrgMemberFloor&) = default;
};

// Body, then the observer's signature over "zev-edev members observation
// v1" || body. Little-endian:
// offset  size field
//      0     4 tag "RMOA"
//      4    32 request digest
//     36    32 observer EntityId
//     68     8 observed_at (Unix seconds)
//     76     1 state (MembersState)
//     77     4 k, subnet entries (at most 1,024)
//     81  49*k subnet entries
//   next     4 m, org entries (at most 1,024)
//     +4  36*m org entries
//   next    64 signature (wire form only)
struct MembersAttestation {
  static constexpr std::string_view kTag = "RMOA";

  ByteArray<32> request_digest{};
  EntityId observer;
  uint64_t observed_at = 0;
  MembersState state = MembersState::Observed;
  std::vector<SubnetMemberEntry> subnet_entries;
  std::vector<OrgMemberFloor> org_entries;
  Signature signature{};

  Bytes encode_body() const;
  Bytes signing_message() const;
  Bytes to_wire() const;
  // "malformed members observation" for anything but one whole attestation;
  // the signature is not checked here.
  static Result<MembersAttestation, std::string> decode(ByteSpan wire);

  friend bool operator==(const MembersAttestation&, const MembersAttestation&) = default;
};

// What the answering node holds, read before answering.
struct MembersAnswerInput {
  ByteSpan request;                             // wire form
  const EntityKeypair* identity = nullptr;      // this node; may be public-only
  const std::vector<SubnetAuthorityConfig>* authorities = nullptr;  // verified here
  // The live, currently valid admissions of this node's peers, in order.
  const std::vector<SubnetAdmissionRecord>* admitted = nullptr;
  // The installed org authority's org and floors; none without one.
  std::optional<OrgId> org;
  const FloorMap* floors = nullptr;
  uint64_t now = 0;  // Unix seconds
};

// Checks the request (form, time, target, signature, signer) and signs this
// node's observation; the refusal text otherwise.
Result<MembersAttestation, std::string> answer_members_request(const MembersAnswerInput& in);

// The requester's checks on node `asked`'s answer to `request`, in order:
// decodes, observed by `asked`, answers this request, signature verifies.
Result<MembersAttestation, std::string> check_members_attestation(ByteSpan wire, const EntityId& asked,
                                                                  const MembersRequest& request);

}  // namespace zev
