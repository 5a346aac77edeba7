// Why an invite, a token or a redemption intent was refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zev {

struct InviteError {
  enum class Kind : uint8_t {
    Malformed,  // reason: which field broke
    TooLarge,
    BadSignature,
    InvalidEndpoint,  // reason: the endpoint rule broken
    InvalidTrustDomain,
    InvalidRelationSet,  // reason: the relation rule broken
    InvalidPolicy,
    SubjectMismatch,
    IntentMismatch,
    CsprngUnavailable,
  };
  Kind kind = Kind::Malformed;
  std::string reason;

  static InviteError malformed(std::string_view r) { return {Kind::Malformed, std::string(r)}; }
  static InviteError endpoint(std::string_view r) {
    return {Kind::InvalidEndpoint, std::string(r)};
  }
  static InviteError relations(std::string_view r) {
    return {Kind::InvalidRelationSet, std::string(r)};
  }
  static InviteError of(Kind k) { return {k, {}}; }

  std::string message() const;
  friend bool operator==(const InviteError&, const InviteError&) = default;
};

}  // namespace zev
