/*
 * Turns a refusal into its text by kind; only the malformed, endpoint and relation kinds append
 * `reason`, so a reason set on another kind stays unseen.
 */
#include "core/enrollment/invite_error.h"

namespace zev {

std::string InviteError::message() const {
  switch (kind) {
    case Kind::Malformed:
      return "malformed membership invite: " + reason;
    case Kind::TooLarge:
      return "membership invite is too large";
    case Kind::BadSignature:
      return "membership invite signature is invalid";
    case Kind::InvalidEndpoint:
      return "invalid redemption endpoint: " + reason;
    case Kind::InvalidTrustDomain:
      return "invalid trust-domain name";
    case Kind::InvalidRelationSet:
      return "invalid relation set: " + reason;
    case Kind::InvalidPolicy:
      return "invalid invitation policy";
    case Kind::SubjectMismatch:
      return "subject is not the intended device";
    case Kind::IntentMismatch:
      return "redemption intent does not match the invitation";
    case Kind::CsprngUnavailable:
      return "CSPRNG unavailable";
  }
  // Reached only by a kind outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "malformed membership invite: " + reason;
}

}  // namespace zev
