/*
 * Builds the revocation store's errors and turns them into text for operators. Each factory fills
 * the fields its kind needs and leaves the rest at their defaults, and message() picks a text by
 * kind and reads only those fields. A kind paired with the wrong factory would therefore print
 * default values.
 */
#include "core/org/revocation_store_error.h"

#include <string>

#include "core/org/org_text.h"

namespace zev {

RevocationStoreError RevocationStoreError::bundle_rejected(OrgAuthorityError e) {
  RevocationStoreError r;
  r.kind = Kind::BundleRejected;
  r.bundle_error = e;
  return r;
}

// `detail` is printed only for StateFileCorrupt, StateIo and DurabilityUncertain; for other kinds
// it is stored but does not appear in the text.
RevocationStoreError RevocationStoreError::with_path(Kind kind, std::string path,
                                                     std::string detail) {
  RevocationStoreError r;
  r.kind = kind;
  r.path = std::move(path);
  r.detail = std::move(detail);
  return r;
}

// The kind is fixed here because its text is the one that prints `version`: 2 gives "has
// unsupported version 2 (this build supports 1)".
RevocationStoreError RevocationStoreError::unsupported_version(std::string path,
                                                               uint32_t version) {
  RevocationStoreError r = with_path(Kind::StateFileUnsupportedVersion, std::move(path));
  r.version = version;
  return r;
}

std::string RevocationStoreError::message() const {
  switch (kind) {
    case Kind::BundleRejected:
      return fill_text("revocation bundle rejected: {}", {zev::message(bundle_error)});
    case Kind::StateFileMissing:
      return fill_text(
          "revocation state file missing at {}; refusing to start with implicitly empty floors "
          "\u2014 run `zev-edev node adopt` to provision",
          {path});
    case Kind::StateFileCorrupt:
      return fill_text(
          "revocation state file at {} is corrupt ({}); refusing to start against silently "
          "weaker floors",
          {path, detail});
    case Kind::StateFileUnsupportedVersion:
      return fill_text(
          "revocation state file at {} has unsupported version {} (this build supports 1)",
          {path, std::to_string(version)});
    case Kind::StateIo: return fill_text("revocation state I/O at {}: {}", {path, detail});
    case Kind::DurabilityUncertain:
      return fill_text(
          "revocation state at {}: rename landed but the parent-directory fsync failed ({}); disk "
          "and memory can no longer be proven synchronized \u2014 path poisoned until a locked "
          "reread and a successful parent-directory fsync recover it",
          {path, detail});
    // Reported when the flush retried during recovery fails again; DurabilityUncertain comes from
    // the write that first left the directory unflushed.
    case Kind::PathPoisoned:
      return fill_text(
          "revocation store path {} is poisoned after a durability-uncertain write; recovery "
          "requires a locked reread republished through the shared store plus a successful "
          "parent-directory fsync (restarting the process is one route, not the requirement)",
          {path});
    case Kind::ReplaceWouldLower:
      return fill_text(
          "refusing to replace the installed revocation store with {}: its live view is lower on "
          "at least one (org, member) floor \u2014 an installed floor never lowers; apply a "
          "bundle instead",
          {path});
    case Kind::SidecarIdentityMismatch:
      return fill_text(
          "revocation store path {} is bound to a different .lock sidecar identity than the one "
          "just opened \u2014 the sidecar was recreated or replaced while a same-path core is "
          "still live; refusing to fork the path into two independent security views",
          {path});
  }
  // Reached only when `kind` matches no case above. With no default label, compilers can warn
  // about an enumerator that lacks a text, so a new kind should get its own case.
  return "revocation store error";
}

}  // namespace zev
