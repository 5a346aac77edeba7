// Turns a decoded registration frame into a verified interest: the inline
// constraints must be canonical and match their digest, and the rebuilt
// interest must match the claimed interest digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_values.h"
#include "platform/result.h"

namespace zev {

struct RegistrationCheckError {
  enum class Kind : uint8_t {
    NotARegistration,
    NotProviderAddressed,  // the intake's refusal; the check itself never returns it
    Constraints,
    InterestDigestMismatch,
  };
  Kind kind = Kind::NotARegistration;
  SensingConstraintsError constraints;  // Constraints

  std::string message() const;
  // The variant name; Constraints shows the wrapped error.
  std::string debug() const;
};

// Refusals only, shared by the receive tasks.
struct RegistrationCheckCounters {
  std::atomic<uint64_t> constraint_refusals{0};
  std::atomic<uint64_t> digest_mismatches{0};
};

Result<SensingInterest, RegistrationCheckError> check_registration(
    const SensingFrame& frame, RegistrationCheckCounters& counters);

}  // namespace zev
