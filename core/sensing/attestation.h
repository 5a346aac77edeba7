// The record a provider signs for each sample or refusal beat, its signing
// transcript and digest, and its wire form on subprotocol 0x0C03.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/identity/entity.h"
#include "core/sensing/sensing_wire.h"
#include "core/sensing/sensing_values.h"
#include "platform/bytes.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

// Forms 0 to 4 are observations, 5 a refusal beat; only form 1 carries a value.
struct AttestationKind {
  static constexpr uint16_t kRefusalBeat = 5;
  static constexpr uint16_t kMaxForm = 5;

  uint16_t form = 0;
  uint16_t value = 0;  // form 1 only

  bool is_refusal_beat() const { return form == kRefusalBeat; }

  friend bool operator==(const AttestationKind&, const AttestationKind&) = default;
};

// Wire form (compact codec; varints unless stated):
//   interest_digest  length 0x20 then 32 bytes
//   origin           u64
//   incarnation      u64
//   capability       text
//   generation       u64
//   status           form 0..2
//   kind             form 0..5; form 1 then a u16
//   cadence          optional duration (u64 secs, u32 nanos)
//   seq              u64
//   floor            duration
//   root             length 0x20 then 32 bytes
//   signature        length 0x40 then 64 bytes
// At most 4096 bytes encoded.
struct SensingAttestation {
  static constexpr uint8_t kMaxStatus = 2;

  Digest256 interest_digest;
  NodeId origin = 0;
  uint64_t incarnation = 0;
  std::string capability;
  // (incarnation, generation) is the provider's epoch, ordered lexicographically.
  uint64_t generation = 0;
  uint8_t status = 0;  // 0 a good sample
  AttestationKind kind;
  std::optional<WideDuration> cadence;  // on form-0 observations
  uint64_t seq = 0;
  // The emission interval on an observation, the provider's floor on a refusal beat.
  WideDuration floor;
  ByteArray<32> root{};
  ByteArray<64> signature{};  // over attestation_signing_digest, not the transcript

  SensingKey key() const { return SensingKey{capability, interest_digest, origin}; }

  // Every field but the signature, fixed-width little-endian; 141 bytes plus
  // the capability.
  Bytes signing_transcript() const;

  Result<Bytes, FrameTooLarge> encode() const;
  static Result<SensingAttestation, SensingDecodeError> decode(ByteSpan payload);

  friend bool operator==(const SensingAttestation&, const SensingAttestation&) = default;
};

Digest256 attestation_signing_digest(const SensingAttestation& a);

}  // namespace zev
