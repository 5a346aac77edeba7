// Refusals of the revocation floor store and its file.
#pragma once

#include <cstdint>
#include <string>

#include "core/org/org_authority_error.h"

namespace zev {

// Equality covers each field, so two errors of the same kind still differ when their path or
// detail does; compare kind alone to test for a case.
struct RevocationStoreError {
  enum class Kind : uint8_t {
    BundleRejected,
    StateFileMissing,
    StateFileCorrupt,
    StateFileUnsupportedVersion,
    StateIo,
    DurabilityUncertain,
    PathPoisoned,
    ReplaceWouldLower,
    SidecarIdentityMismatch,
  };

  Kind kind = Kind::StateIo;
  std::string path;
  std::string detail;
  uint32_t version = 0;
  // There is no empty state here: an error built without a bundle refusal still reads
  // InvalidWireFormat, so look at kind first.
  OrgAuthorityError bundle_error = OrgAuthorityError::InvalidWireFormat;

  static RevocationStoreError bundle_rejected(OrgAuthorityError e);
  static RevocationStoreError with_path(Kind kind, std::string path, std::string detail = {});
  static RevocationStoreError unsupported_version(std::string path, uint32_t version);

  std::string message() const;
  friend bool operator==(const RevocationStoreError&, const RevocationStoreError&) = default;
};

}  // namespace zev
