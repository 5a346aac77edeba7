// The org root's signed revocation floors: one org, one issue time and the
// (member, generation) entries in strictly ascending member order.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/identity/entity.h"
#include "core/org/floor_map.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxRevocationFloorsPerBundle = 65'536;

struct OrgFloorEntry {
  EntityId member;
  uint32_t generation = 0;
  friend bool operator==(const OrgFloorEntry&, const OrgFloorEntry&) = default;
};

// Body, then the signature over "zez-org-floors-v1" || body:
// offset     size field (little-endian)
//      0       32 org id
//     32        8 issued_at (Unix seconds)
//     40        4 n, the entry count (at most 65,536)
//     44 + 36i 32 member of entry i (strictly ascending)
//     76 + 36i  4 generation of entry i
//     44 + 36n 64 signature
struct OrgFloors {
  static constexpr size_t kHeaderSize = 44;
  static constexpr size_t kEntrySize = 36;
  static constexpr size_t kMinSize = 108;
  static constexpr std::string_view kLabel = "zez-org-floors-v1";

  OrgId org{};
  uint64_t issued_at = 0;
  std::vector<OrgFloorEntry> floors;
  ByteArray<64> signature{};

  // Entries in member order, generation 0 included. TooManyFloors above 65,536.
  static Result<OrgFloors, OrgAuthorityError> issue(const OrgKeypair& key,
                                                    const std::map<EntityId, uint32_t>& floors);
  static Result<OrgFloors, OrgAuthorityError> issue_at(const OrgKeypair& key,
                                                       const std::map<EntityId, uint32_t>& floors,
                                                       uint64_t now);

  Bytes encode_body() const;
  Bytes encode() const;
  // Shape and order; the signature is not checked.
  static Result<OrgFloors, OrgAuthorityError> decode(ByteSpan bytes);
  Status<OrgAuthorityError> verify() const;

  // Raises `table` from the entries (generation 0 skipped); never lowers or
  // removes. Returns the count of pairs inserted or raised.
  size_t merge_into(FloorMap& table) const;

  friend bool operator==(const OrgFloors&, const OrgFloors&) = default;
};

// A bundle whose shape and signature were checked, so that whoever applies
// it need not check them again. Only verify() makes one.
class VerifiedOrgFloors {
 public:
  static Result<VerifiedOrgFloors, OrgAuthorityError> verify(OrgFloors bundle);
  const OrgFloors& bundle() const { return bundle_; }

 private:
  explicit VerifiedOrgFloors(OrgFloors bundle) : bundle_(std::move(bundle)) {}
  OrgFloors bundle_;
};

}  // namespace zev
