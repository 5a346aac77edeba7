// The values every sensing path shares: the 32-byte digest, the table key,
// the interest and its selector and constraints, and the domain-separated
// BLAKE3 derive-key digests that bind them. Digest material uses fixed-width
// little-endian integers; the wire forms use the compact codec elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kSensingConstraintsContext = "zez.sensing.constraints.v1";
inline constexpr std::string_view kSensingInterestContext = "zez.sensing.interest.v1";
inline constexpr std::string_view kSensingAttestationContext = "wdj.hyavcrv.cpyzgzjdlws.kjn.h0";
inline constexpr std::string_view kSensingAudienceContext = "ymm.awhwsof.rfw-ewnfdwdm.p2";

struct Digest256 {
  ByteArray<32> bytes{};

  // "Digest256(<64 lowercase hex digits>)".
  std::string debug() const;

  friend bool operator==(const Digest256&, const Digest256&) = default;
  friend auto operator<=>(const Digest256&, const Digest256&) = default;
};

// The key of the sensing tables: `node` is the provider the interest is held
// with (for an attestation, its origin).
struct SensingKey {
  std::string capability;
  Digest256 interest_digest;
  NodeId node = 0;

  friend bool operator==(const SensingKey&, const SensingKey&) = default;
  friend auto operator<=>(const SensingKey&, const SensingKey&) = default;
};

// Which providers may serve an interest. Lists keep the sender's order; only
// the canonical bytes sort and deduplicate them.
struct SensingSelector {
  enum class Form : uint8_t { Any = 0, Node = 1, Nodes = 2, Key = 3, Tags = 4 };
  using Tag = std::pair<std::string, std::string>;

  Form form = Form::Any;
  NodeId node = 0;             // Node
  std::vector<NodeId> nodes;   // Nodes
  ByteArray<32> key{};         // Key
  std::vector<Tag> tags;       // Tags

  static SensingSelector any() { return {}; }
  static SensingSelector of_node(NodeId n);
  static SensingSelector of_nodes(std::vector<NodeId> ns);
  static SensingSelector of_key(const ByteArray<32>& k);
  static SensingSelector of_tags(std::vector<Tag> ts);

  // Form byte, then the payload with u32 counts and lengths; node ids sorted
  // and deduplicated, tags sorted by key then value and deduplicated.
  Bytes canonical_bytes() const;
  bool same_as(const SensingSelector& other) const;

  friend bool operator==(const SensingSelector&, const SensingSelector&) = default;
};

// How many providers a leader chooses: Default asks for the leader's fan-out,
// Clamped for `count` raised to the default and lowered to the cap, All for
// every match, Exact for `count`, refused above the cap.
struct SensingQuorum {
  enum class Form : uint16_t { Default = 0, Clamped = 1, All = 2, Exact = 3 };

  Form form = Form::Default;
  uint16_t count = 0;  // 0 for Default and All

  bool has_count() const { return form == Form::Clamped || form == Form::Exact; }

  friend bool operator==(const SensingQuorum&, const SensingQuorum&) = default;
};

struct SensingConstraintsError {
  enum class Kind : uint8_t {
    Oversize,
    Truncated,
    TrailingBytes,
    NonCanonicalOrder,
    DuplicateKey,
    InvalidUtf8,
    DigestMismatch,
  };
  Kind kind = Kind::Truncated;
  size_t len = 0;  // Oversize

  std::string message() const;
  // The variant name; Oversize adds its length.
  std::string debug() const;

  friend bool operator==(const SensingConstraintsError&, const SensingConstraintsError&) = default;
};

// An ordered map of UTF-8 keys and values. std::string orders its bytes as
// unsigned with a shorter prefix first, which is the canonical order.
//
// Canonical blob (little-endian):
//   offset size field
//        0    4 entry count
//        4    4 key length, then the key bytes
//        .    4 value length, then the value bytes ... per entry, ascending keys
struct SensingConstraints {
  static constexpr size_t kMaxBlob = 1024;

  std::map<std::string, std::string> entries;

  Bytes encode() const;
  // Refuses anything encode() would not have written; first failure wins.
  static Result<SensingConstraints, SensingConstraintsError> parse(ByteSpan blob);
  Digest256 digest() const;

  friend bool operator==(const SensingConstraints&, const SensingConstraints&) = default;
};

struct SensingInterest {
  std::string capability;
  SensingConstraints constraints;
  std::optional<WideDuration> first_bound;
  std::optional<WideDuration> second_bound;
  SensingSelector selector;
  SensingQuorum quorum;
  // The only interest kind is 0 (a capability interest); it is not stored.
  ByteArray<32> audience{};

  Digest256 digest() const;

  friend bool operator==(const SensingInterest&, const SensingInterest&) = default;
};

// The audience of interests held for an organization.
Digest256 org_audience(const ByteArray<32>& org_id);

struct OrgAudience {
  Digest256 audience;
  OrgMembershipCert membership;
};
// The audience together with a copy of the org's adopted membership.
OrgAudience org_audience(const ByteArray<32>& org_id, const OrgMembershipCert& membership);

// Digest material of a duration: the u128 little-endian nanosecond count.
void append_duration_nanos(Bytes& out, WideDuration d);
// A presence byte, then the count or 16 zero bytes.
void append_optional_duration_nanos(Bytes& out, const std::optional<WideDuration>& d);

}  // namespace zev
