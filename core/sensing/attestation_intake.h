// What a node does with the 0x0C03 events it receives: the packet gate, the
// justification of an attestation (a live holder or a live watch), its
// signature against the origin's pinned identity, the bounds of refusal
// beats, the equivocation guard, the per-origin epoch, the two stores, and
// the application of an admitted attestation: continuity, delivery to local
// holders and forwarding to remote ones, unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "core/sensing/sensing_state.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev {

// The dispatcher's entry: one packet's events from `from` on `stream`.
void on_sensing_attestation_payload(SensingState& s, NodeId from, StreamId stream, std::span<const ByteSpan> events,
                                    Instant now);

// Delivers one admitted observation to the key's due holders; `payload` is
// forwarded as received, on the live stream when `continuous`.
void apply_observation(SensingState& s, const SensingKey& key, const SensingAttestation& a, ByteSpan payload,
                       bool continuous, Instant now);

// Removes the key's refusal, stored observation, continuity and holder
// records.
void drop_observation(SensingState& s, const SensingKey& key);

}  // namespace zev
