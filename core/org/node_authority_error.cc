/*
 * Builds refusal values and renders them as text. Each factory starts from of() and fills just the
 * fields its kind needs; message() later switches on the kind and reads those same fields. A
 * factory and its case in message() therefore have to agree on which field holds what and in which
 * order, since several kinds share a field.
 */
#include "core/org/node_authority_error.h"

#include <cstdio>

#include "core/org/org_text.h"
#include "platform/hex.h"

namespace zev {

// The other factories all end up here, so fields a kind does not use keep their defaults and two
// refusals built from the same inputs compare equal.
NodeAuthorityError NodeAuthorityError::of(Kind kind) {
  NodeAuthorityError e;
  e.kind = kind;
  return e;
}

// The detail may be left empty: FileMissing prints the path alone, while FileCorrupt, Io and the
// directory and ACL refusals print both.
NodeAuthorityError NodeAuthorityError::at_path(Kind kind, std::string path, std::string detail) {
  NodeAuthorityError e = of(kind);
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}

// The version goes into the shared number field, so a reader has to look at the kind before using
// it.
NodeAuthorityError NodeAuthorityError::unsupported_version(std::string path, uint32_t version) {
  NodeAuthorityError e = at_path(Kind::UnsupportedVersion, std::move(path));
  e.number = version;
  return e;
}

// The order matters to the texts: declared org then issuer, current owner then refused adopter,
// bundle signer then candidate, audience org then membership org. Swapped arguments would still
// compile and blame the wrong org.
NodeAuthorityError NodeAuthorityError::orgs(Kind kind, const OrgId& first, const OrgId& second) {
  NodeAuthorityError e = of(kind);
  e.first_org = first;
  e.second_org = second;
  return e;
}

NodeAuthorityError NodeAuthorityError::member_mismatch(const EntityId& cert_member,
                                                       const EntityId& node) {
  NodeAuthorityError e = of(Kind::MemberMismatch);
  e.cert_member = cert_member;
  e.node = node;
  return e;
}

NodeAuthorityError NodeAuthorityError::certificate_invalid(OrgAuthorityError c) {
  NodeAuthorityError e = of(Kind::CertificateInvalid);
  e.cert_error = c;
  return e;
}

// Generation first, then floor: below_floor(3, 5) reads as generation 3 below floor 5.
NodeAuthorityError NodeAuthorityError::below_floor(uint32_t generation, uint32_t floor) {
  NodeAuthorityError e = of(Kind::BelowRevocationFloor);
  e.number = generation;
  e.floor = floor;
  return e;
}

// Keeps the mode as given; message() cuts it down to the permission bits.
NodeAuthorityError NodeAuthorityError::permissive_mode(std::string path, uint32_t mode) {
  NodeAuthorityError e = at_path(Kind::AudiencePermissiveMode, std::move(path));
  e.number = mode;
  return e;
}

// Carries the store's error whole, so message() can pass on the store's own text.
NodeAuthorityError NodeAuthorityError::from(RevocationStoreError r) {
  NodeAuthorityError e = of(Kind::Revocation);
  e.revocation = std::move(r);
  return e;
}

// Both orgs are encoded up front for every kind, also where the text uses one of them or neither.
std::string NodeAuthorityError::message() const {
  const std::string a = hex_encode(first_org);
  const std::string b = hex_encode(second_org);
  switch (kind) {
    case Kind::FileMissing:
      return fill_text("authority file missing: {}; run `zev-edev node adopt` to provision",
                       {path});
    case Kind::FileCorrupt: return fill_text("authority file corrupt: {} ({})", {path, detail});
    case Kind::UnsupportedVersion:
      return fill_text("authority file {} has unsupported version {}",
                       {path, std::to_string(number)});
    case Kind::OwnerOrgMismatch:
      return fill_text(
          "owner-membership.json declares org {} but its certificate was issued by {}", {a, b});
    case Kind::MemberMismatch:
      return fill_text("owner certificate names {}, but this node is {}",
                       {entity_short(cert_member), entity_short(node)});
    case Kind::CertificateInvalid:
      // The qualifier is needed: inside this method a plain message would find the member, not the
      // free function for certificate errors.
      return fill_text("owner certificate invalid: {}", {zev::message(cert_error)});
    case Kind::BelowRevocationFloor:
      return fill_text(
          "owner certificate generation {} is below the persisted revocation floor {}",
          {std::to_string(number), std::to_string(floor)});
    case Kind::AlreadyOwned:
      return fill_text(
          "node already owned by org {}; refusing adoption by {} (one node one owner). To "
          "transfer, remove the WHOLE authority directory and re-adopt \u2014 deleting only the "
          "membership file leaves the previous org's audience key in place, and the new org's "
          "private capabilities would be sealed under a key that org does not control",
          {a, b});
    case Kind::BundleOrgMismatch:
      return fill_text(
          "floor bundle signed by org {} but the candidate owner is {}; the adoption ceremony "
          "tracks only the owner root",
          {a, b});
    case Kind::AudienceOrgMismatch:
      return fill_text(
          "the supplied org audience belongs to org {}, not to the adopted                  "
          "membership's org {}",
          {a, b});
    case Kind::AudiencePermissiveMode: {
      char mode[16];
      // The mask drops the file type and set-id bits, so 0100644 prints as 0o644. The longest
      // result, 0o777 with its terminator, takes 6 of the 16 bytes.
      std::snprintf(mode, sizeof mode, "0o%o", number & 0777);
      return fill_text(
          "owner audience key {} has permissive mode {} (group/other readable); tighten to 0600 "
          "\u2014 refusing to treat a possibly-disclosed audience key as installed",
          {path, mode});
    }
    case Kind::AudiencePermissiveAcl:
      return fill_text(
          "owner audience key {} has a permissive ACL ({}); refusing to treat a "
          "possibly-disclosed audience key as installed",
          {path, detail});
    case Kind::UntrustedDirectory:
      return fill_text(
          "authority directory {} is not a trusted local boundary: {}; it must be a directory "
          "owned by the current user and not group/other-writable (owner-only 0700) \u2014 "
          "refusing to provision or open authority state inside it",
          {path, detail});
    case Kind::NoInstalledAuthority:
      return "owner-cert emission requires an installed node authority; run `zev-edev node "
             "adopt` and configure the authority directory first";
    case Kind::CeremonyRaced:
      return fill_text(
          "adoption ceremony raced a concurrent writer ({}); the candidate authority is NOT "
          "installed",
          {detail});
    case Kind::Io: return fill_text("authority I/O at {}: {}", {path, detail});
    // A Revocation refusal made through of() holds no store error; it gives an empty text instead
    // of reading an empty optional.
    case Kind::Revocation: return revocation ? revocation->message() : std::string();
    case Kind::SensingRootCollision:
      return fill_text(
          "explicit sensing fleet root collides with the canonical sensing commitment for org {}; "
          "installing this authority would let legacy sensing registrations coalesce with "
          "organization rows on a shared interest key \u2014 refusing (clear or reconfigure "
          "sensing_owner_root before adopting this org)",
          {a});
  }
  // Every enumerator returns above, so this is reached only by a kind outside the enum. Leaving
  // out a default case lets the compiler warn when a new kind has no text.
  return "node authority error";
}

}  // namespace zev
