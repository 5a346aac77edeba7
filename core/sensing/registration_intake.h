// What a node does with the 0x0C02 events a peer sends it: the gate and the
// pre-decode refusals, binding the frame to the sender's pinned identity,
// the scope checks of plain provider registrations, and the two roles a
// node plays for one: the provider (which admits a live stream) or a relay
// (which records the registrant, replays what it has and keeps one
// registration alive upstream). Releases settle the rows they leave.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/sensing/authority_evidence.h"
#include "core/sensing/sensing_state.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

// The claimed audience must be the proven root, the root this node's owner
// root, and the verified interest's audience the root.
Result<ByteArray<32>, ScopeError> check_scope(const ByteArray<32>& claimed_audience, const ByteArray<32>& root,
                                              const ByteArray<32>& owner_root,
                                              const ByteArray<32>& interest_audience);

// A provider-addressed registration after its checks.
struct RegistrationIntake {
  NodeId provider = 0;
  WideDuration interval;
  WideDuration ttl;
  SensingInterest interest;
  Digest256 interest_digest;
  ByteArray<32> audience_seed{};  // the org id when org-bound
  bool org_bound = false;
  std::optional<AuthorityEvidence> evidence;  // what an org-bound one was checked under
  uint64_t unix_now = 0;
};

// Whether the origin stream table existed, and its tick, read before a
// holder was released.
struct StreamNote {
  bool existed = false;
  uint64_t tick = 0;
};
StreamNote note_streams(SensingState& s);

// The dispatcher's entry: one packet's events from `from`, in order.
void on_sensing_registration_payload(SensingState& s, NodeId from, std::span<const ByteSpan> events,
                                     Instant now, uint64_t unix_now);

void provider_intake(SensingState& s, const RegistrationIntake& r, NodeId from, Instant now);
// Local admission of the key's live cadence when this node is its provider.
void admit_origin_stream(SensingState& s, const SensingKey& key, const SensingInterest& interest, HolderId holder,
                         Instant now);
// Applies one row's change after a holder left it.
void settle_released_row(SensingState& s, const KeyChange& change, StreamNote note, Instant now);
// Removes the key's refusal and delivery state unless a live holder is left.
void drop_unheld_delivery(SensingState& s, const SensingKey& key, Instant now);
// A Release of the key's digest to its provider.
void send_release(SensingState& s, const SensingKey& key);
// Aligns the local continuity record with the key's live local cadence;
// signals a change when it removed the record. Takes the table and delivery
// locks; the caller may hold the outer lock.
void align_continuity(SensingState& s, const SensingKey& key, Instant now);

}  // namespace zev
