// A leader's merge of its consumers' registrations of one interest: the
// providers chosen once for it, each consumer held on each chosen provider's
// key in the leader's own sensing table, and the latest sample of each key
// handed to a consumer that joins late.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sensing/capability_registration_error.h"
#include "core/sensing/delivery_state.h"
#include "core/sensing/provider_choice.h"
#include "core/sensing/sensing_table.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

struct CoalescedInterest {
  SensingInterest interest;  // as first admitted
  bool authority_mismatch = false;
  ByteArray<32> authority{};  // the creating interest's audience
  std::vector<NodeId> primary;
  std::vector<NodeId> backups;
};

using CoalescedKey = std::pair<std::string, Digest256>;  // (capability, interest digest)

// Behind the leader-state lock; present only on a node with a leader ttl
// ceiling.
struct LeaderState {
  LeaderState(LeaderLimits limits, uint64_t max_interests_per_peer, uint32_t continuity_multiplier)
      : limits(limits), table(max_interests_per_peer), delivery(continuity_multiplier) {}

  LeaderLimits limits;
  std::map<CoalescedKey, CoalescedInterest> interests;
  SensingTable table;  // rows per (capability, digest, provider), held by consumers
  SensingDelivery delivery;
};

struct LeaderAdmission {
  CoalescedKey key;
  std::vector<NodeId> primary;
  std::vector<NodeId> branches;  // providers the consumer now holds, in choice order
  std::vector<DeliveryItem> cached_samples;
  enum class Outcome : uint8_t { Joined = 0, Created = 1 };
  Outcome outcome = Outcome::Joined;
};

// Holds `holder` on `key` in the given table and delivery state; a holder
// seen for the first time while the key's row has a sample gets it at once.
Result<std::optional<DeliveryItem>, HolderRefusal> record_holder(SensingTable& table, SensingDelivery& delivery,
                                                                 const SensingKey& key, HolderId holder,
                                                                 WideDuration interval, WideDuration ttl,
                                                                 const ByteArray<32>& audience, Instant now);

// Joins the consumer to the interest's coalesced record, creating it (and
// choosing its providers) on first sight.
Result<LeaderAdmission, CapabilityRegistrationError> admit_coalesced(
    LeaderState& state, const SensingInterest& interest, NodeId consumer, WideDuration interval, WideDuration ttl,
    const std::vector<ProviderCandidate>& candidates, Instant now);

// Applies rows the leader's table reported (a sweep, or a consumer lost):
// a re-tuned aggregate moves the delivery row's interval; a row left idle
// loses its delivery row, and its coalesced interest goes once none of its
// providers is still held by anyone.
void settle_leader_rows(LeaderState& state, const std::vector<KeyChange>& changes, Instant now);

// Takes the consumer off the leader's rows of the interest digest (of one
// provider's row when given), settles what that changed and drops the
// consumer's delivery records. Returns the rows that changed.
std::vector<KeyChange> release_consumer(LeaderState& state, NodeId consumer, const Digest256& interest_digest,
                                        std::optional<NodeId> provider, Instant now);
// The same for every row a failed consumer held.
std::vector<KeyChange> release_failed_consumer(LeaderState& state, NodeId consumer, Instant now);

// The heartbeat's leader step after the sweep: expires the delivery rows'
// continuity (noted in the table), and hands each live consumer that had a
// sample withheld the row's last sample once it is due and has not had it.
std::vector<DeliveryItem> leader_withheld_deliveries(LeaderState& state, Instant now);

}  // namespace zev
