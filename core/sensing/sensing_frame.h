// The frames of subprotocol 0x0C02: interest registrations (plain or
// organization-bound, to a leader or addressed to a provider) and releases,
// with their byte-exact compact encoding and the builders that fill a
// provider-addressed registration from an interest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/sensing/sensing_values.h"
#include "core/sensing/sensing_wire.h"
#include "platform/bytes.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

// The fields the four registration forms share. The constraints travel as
// the sender wrote them; check_registration parses and verifies them.
struct SensingRegistration {
  NodeId provider = 0;  // provider-addressed forms
  NodeId consumer = 0;  // forms sent to a leader
  std::string capability;
  Bytes constraints;
  Digest256 constraints_digest;
  std::optional<WideDuration> first_bound;
  std::optional<WideDuration> second_bound;
  SensingSelector selector;
  SensingQuorum quorum;
  ByteArray<32> audience{};
  Digest256 interest_digest;
  WideDuration interval;  // requested interval between observations
  WideDuration ttl;       // lifetime unless refreshed
  OrgMembershipCert membership;  // organization-bound forms

  friend bool operator==(const SensingRegistration&, const SensingRegistration&) = default;
};

struct SensingRelease {
  Digest256 interest_digest;
  std::optional<NodeId> provider;  // whose rows are released

  friend bool operator==(const SensingRelease&, const SensingRelease&) = default;
};

// Wire form (compact codec): the form number as a varint, then the form's
// fields; 32-byte values behind the length byte 0x20, the membership as a
// 156-byte blob (0x9C 0x01), durations as u64 seconds then u32 nanoseconds.
//   0 CapabilityRegistration: capability, constraints, constraints_digest,
//     first_bound, second_bound, selector, quorum, interest_digest, interval,
//     ttl, audience, consumer
//   1 ProviderRegistration: provider, capability, constraints,
//     constraints_digest, first_bound, second_bound, selector, quorum,
//     kind (0), audience, interest_digest, interval, ttl
//   2 Release: interest_digest, optional provider
//   3 OrgCapabilityRegistration: form 0's fields, then membership
//   4 ProviderOrgRegistration: form 1's fields, then membership
// Selector: form 0..4; Node a u64, Nodes a count and u64s, Key a 32-byte
// value, Tags a count and (key, value) texts. Quorum: form 0..3; forms 1 and 3
// then a u16 count. At most 4096 bytes encoded.
struct SensingFrame {
  enum class Form : uint8_t {
    CapabilityRegistration = 0,
    ProviderRegistration = 1,
    Release = 2,
    OrgCapabilityRegistration = 3,
    ProviderOrgRegistration = 4,
  };

  Form form = Form::Release;
  SensingRegistration registration;  // every form but Release
  SensingRelease release;            // Release

  bool is_registration() const { return form != Form::Release; }
  bool is_provider_addressed() const {
    return form == Form::ProviderRegistration || form == Form::ProviderOrgRegistration;
  }
  bool is_org_bound() const {
    return form == Form::OrgCapabilityRegistration || form == Form::ProviderOrgRegistration;
  }

  static SensingFrame release_of(const Digest256& interest_digest,
                                 std::optional<NodeId> provider);
  // Copies the interest's fields and fills the constraints blob and both
  // digests from it.
  static SensingFrame provider_registration(const SensingInterest& interest, NodeId provider,
                                            WideDuration interval, WideDuration ttl);
  static SensingFrame provider_org_registration(const SensingInterest& interest, NodeId provider,
                                                WideDuration interval, WideDuration ttl,
                                                const OrgMembershipCert& membership);

  Result<Bytes, FrameTooLarge> encode() const;
  // Checks the wire rules only: digests, bounds and addressing are the
  // registration check's and the intake's.
  static Result<SensingFrame, SensingDecodeError> decode(ByteSpan payload);

  friend bool operator==(const SensingFrame&, const SensingFrame&) = default;
};

}  // namespace zev
