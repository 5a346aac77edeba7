// Refusals of every operation on a node's org authority state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/identity/entity.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_keypair.h"
#include "core/org/revocation_store_error.h"

namespace zev {

struct NodeAuthorityError {
  enum class Kind : uint8_t {
    FileMissing,
    FileCorrupt,
    UnsupportedVersion,
    OwnerOrgMismatch,
    MemberMismatch,
    CertificateInvalid,
    BelowRevocationFloor,
    AlreadyOwned,
    BundleOrgMismatch,
    AudienceOrgMismatch,
    AudiencePermissiveMode,
    AudiencePermissiveAcl,
    UntrustedDirectory,
    NoInstalledAuthority,
    CeremonyRaced,
    Io,
    Revocation,
    SensingRootCollision,
  };

  Kind kind = Kind::Io;
  std::string path;
  std::string detail;  // also the reason of UntrustedDirectory
  // The version of UnsupportedVersion, the generation of
  // BelowRevocationFloor, the mode of AudiencePermissiveMode.
  uint32_t number = 0;
  uint32_t floor = 0;
  // The first and second org of OwnerOrgMismatch, AlreadyOwned,
  // BundleOrgMismatch and AudienceOrgMismatch (as their texts name them);
  // the org of SensingRootCollision.
  OrgId first_org{};
  OrgId second_org{};
  // MemberMismatch: the certificate's member, then this node.
  EntityId cert_member;
  EntityId node;
  OrgAuthorityError cert_error = OrgAuthorityError::InvalidWireFormat;
  std::optional<RevocationStoreError> revocation;

  static NodeAuthorityError of(Kind kind);
  static NodeAuthorityError at_path(Kind kind, std::string path, std::string detail = {});
  static NodeAuthorityError unsupported_version(std::string path, uint32_t version);
  static NodeAuthorityError orgs(Kind kind, const OrgId& first, const OrgId& second);
  static NodeAuthorityError member_mismatch(const EntityId& cert_member, const EntityId& node);
  static NodeAuthorityError certificate_invalid(OrgAuthorityError e);
  static NodeAuthorityError below_floor(uint32_t generation, uint32_t floor);
  static NodeAuthorityError permissive_mode(std::string path, uint32_t mode);
  static NodeAuthorityError from(RevocationStoreError e);

  std::string message() const;
  friend bool operator==(const NodeAuthorityError&, const NodeAuthorityError&) = default;
};

}  // namespace zev
