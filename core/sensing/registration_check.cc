/*
 * Rebuilds an interest from the fields of a registration frame and accepts it only when the
 * digests computed from the rebuilt values equal the ones the frame claims. The first failing step
 * ends the check and names the refusal, which the error type can render as a message or a short
 * debug name. The shared state is a pair of atomic counters, so receive tasks can run it without a
 * lock.
 */
#include "core/sensing/registration_check.h"

namespace zev {

std::string RegistrationCheckError::message() const {
  switch (kind) {
    case Kind::NotARegistration:
      return "sensing frame is not a registration";
    case Kind::NotProviderAddressed:
      return "sensing registration is not addressed to a provider";
    case Kind::Constraints:
      return constraints.message();
    case Kind::InterestDigestMismatch:
      return "registration fields do not match the claimed interest digest";
  }
  return "sensing registration refused";
}

std::string RegistrationCheckError::debug() const {
  switch (kind) {
    case Kind::NotARegistration:
      return "NotARegistration";
    case Kind::NotProviderAddressed:
      return "NotProviderAddressed";
    case Kind::Constraints:
      return "Constraints(" + constraints.debug() + ")";
    case Kind::InterestDigestMismatch:
      return "InterestDigestMismatch";
  }
  return "Unknown";
}

Result<SensingInterest, RegistrationCheckError> check_registration(
    const SensingFrame& frame, RegistrationCheckCounters& counters) {
  using Kind = RegistrationCheckError::Kind;
  // A frame of another form is the caller's mix-up rather than bad content, so it touches neither
  // counter.
  if (!frame.is_registration()) return err(RegistrationCheckError{Kind::NotARegistration, {}});
  const SensingRegistration& g = frame.registration;

  auto parsed = SensingConstraints::parse(g.constraints);
  if (!parsed.ok()) {
    counters.constraint_refusals.fetch_add(1, std::memory_order_relaxed);
    return err(RegistrationCheckError{Kind::Constraints, parsed.error()});
  }
  // Counts in both counters, as a constraint refusal and as a digest mismatch, yet is reported
  // under Constraints with the mismatch wrapped inside.
  if (parsed->digest() != g.constraints_digest) {
    counters.constraint_refusals.fetch_add(1, std::memory_order_relaxed);
    counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
    return err(RegistrationCheckError{
        Kind::Constraints, SensingConstraintsError{SensingConstraintsError::Kind::DigestMismatch}});
  }

  SensingInterest interest;
  interest.capability = g.capability;
  // Moves the constraints out of `parsed`, so its digest has to be compared before this point.
  interest.constraints = std::move(parsed).value();
  interest.first_bound = g.first_bound;
  interest.second_bound = g.second_bound;
  interest.selector = g.selector;
  interest.quorum = g.quorum;
  interest.audience = g.audience;
  // Provider, interval and ttl are not copied into the interest, so this comparison does not vouch
  // for them; the caller checks those itself.
  if (interest.digest() != g.interest_digest) {
    counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
    return err(RegistrationCheckError{Kind::InterestDigestMismatch, {}});
  }
  return interest;
}

}  // namespace zev
