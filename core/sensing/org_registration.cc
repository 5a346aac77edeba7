/*
 * Decides whether a sensing registration made for an organization is acceptable, in two steps.
 * check_org_shape turns a frame into an OrgRegistration, and check_org_registration then tests
 * that against the sender, the node's authority and the revocation floors. Both stop at the first
 * failure, so the order of the checks decides which reason is reported. Each refusal is counted as
 * it is built, and the counters are the only state changed here.
 */
#include "core/sensing/org_registration.h"

#include "core/org/org_validity.h"

namespace zev {

std::string OrgRegistrationRefusal::debug() const {
  switch (kind) {
    case Kind::NotOrgRegistration: return "NotOrgRegistration";
    case Kind::Semantic: return "Semantic(" + semantic.debug() + ")";
    case Kind::SelectorTargetMismatch: return "SelectorTargetMismatch";
    case Kind::SenderMemberMismatch: return "SenderMemberMismatch";
    case Kind::ConsumerBindingMismatch: return "ConsumerBindingMismatch";
    case Kind::MissingAuthority: return "MissingAuthority";
    case Kind::ForeignOrg: return "ForeignOrg";
    case Kind::CertInvalid: return "CertInvalid(" + std::string(message(cert)) + ")";
    case Kind::BelowFloor: return "BelowFloor";
    case Kind::AudienceMismatch: return "AudienceMismatch";
  }
  return "OrgRegistrationRefusal";
}

namespace {

// Counts as it builds, so call it only for a refusal that is returned. The kind is the array
// index: AudienceMismatch is 9, the last slot of kKinds = 10, so a new kind needs a larger kKinds.
OrgRegistrationRefusal refusal(OrgRegistrationRefusal::Kind k, OrgRegistrationCounters& counters) {
  counters.refusals[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
  OrgRegistrationRefusal r;
  r.kind = k;
  return r;
}

OrgRegistrationRefusal cert_invalid(OrgAuthorityError e, OrgRegistrationCounters& counters) {
  OrgRegistrationRefusal r = refusal(OrgRegistrationRefusal::Kind::CertInvalid, counters);
  r.cert = e;
  return r;
}

}  // namespace

Result<OrgRegistration, OrgRegistrationRefusal> check_org_shape(const SensingFrame& frame,
                                                                RegistrationCheckCounters& check_counters,
                                                                OrgRegistrationCounters& counters) {
  using Kind = OrgRegistrationRefusal::Kind;
  OrgRegistration out;
  if (frame.form == SensingFrame::Form::OrgCapabilityRegistration) {
    out.addressing = OrgRegistration::Addressing::Leader;
    out.node = frame.registration.consumer;
  } else if (frame.form == SensingFrame::Form::ProviderOrgRegistration) {
    out.addressing = OrgRegistration::Addressing::Provider;
    out.node = frame.registration.provider;
  } else {
    return err(refusal(Kind::NotOrgRegistration, counters));
  }
  // Runs after the form test, so frames of other forms do not reach check_counters.
  auto interest = check_registration(frame, check_counters);
  if (!interest.ok()) {
    OrgRegistrationRefusal r = refusal(Kind::Semantic, counters);
    r.semantic = interest.error();
    return err(std::move(r));
  }
  // The selector is tied to the node only for provider-addressed frames; for leader-addressed ones
  // the node is the consumer.
  if (out.addressing == OrgRegistration::Addressing::Provider &&
      !interest->selector.same_as(SensingSelector::of_node(out.node))) {
    return err(refusal(Kind::SelectorTargetMismatch, counters));
  }
  out.interval = frame.registration.interval;
  out.ttl = frame.registration.ttl;
  out.interest = std::move(*interest);
  // Borrowed, not copied: the frame must outlive the OrgRegistration.
  out.membership = &frame.registration.membership;
  return out;
}

Result<OrgId, OrgRegistrationRefusal> check_org_registration(const OrgRegistration& r, NodeId sender,
                                                             const EntityId& sender_pinned,
                                                             const OrgAuthorityInputs& authority,
                                                             const FloorMap& floors, uint64_t unix_now,
                                                             OrgRegistrationCounters& counters) {
  using Kind = OrgRegistrationRefusal::Kind;
  const OrgMembershipCert& cert = *r.membership;
  if (cert.member_entity_id != sender_pinned.bytes) return err(refusal(Kind::SenderMemberMismatch, counters));
  // Only the leader form names the consumer, which must be the sender itself. In the provider form
  // the node is the provider, so it is not compared.
  if (r.addressing == OrgRegistration::Addressing::Leader && r.node != sender) {
    return err(refusal(Kind::ConsumerBindingMismatch, counters));
  }
  if (!authority.adopted) return err(refusal(Kind::MissingAuthority, counters));
  if (cert.org_id != authority.org) return err(refusal(Kind::ForeignOrg, counters));
  // The bound is tested before the skew is used, because a larger allowance would widen the
  // validity window below. Exactly the maximum is accepted.
  if (authority.skew_secs > kMaxTokenClockSkewSecs) return err(cert_invalid(OrgAuthorityError::SkewExceedsMax, counters));
  // Comes after the plain comparisons, so a certificate for another member or org is refused
  // before it is verified.
  if (auto verified = cert.verify(); !verified.ok()) return err(cert_invalid(verified.error(), counters));
  if (auto window = check_org_window(unix_now, cert.not_before, cert.not_after, authority.skew_secs); !window.ok()) {
    return err(cert_invalid(window.error(), counters));
  }
  // The floor itself passes: with a floor of 5, generation 5 is accepted and 4 is refused.
  if (cert.generation < floor_of(floors, cert.org_id, sender_pinned)) return err(refusal(Kind::BelowFloor, counters));
  if (r.interest.audience != org_audience(authority.org).bytes) return err(refusal(Kind::AudienceMismatch, counters));
  return authority.org;
}

}  // namespace zev
