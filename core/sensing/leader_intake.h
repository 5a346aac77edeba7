// The leader role: a consumer's form-0 registration is checked, joined to
// its coalesced interest (providers chosen from the capability index on
// first sight), and kept alive upstream as one registration per chosen
// provider (the branch). Announcements that change a capability re-resolve
// its coalesced interests, paced per capability by the throttle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sensing/sensing_state.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

// The checks of a consumer's registration followed by the coalescer's
// admission; the caller holds the leader-state lock. Counts scope and
// identity refusals.
Result<LeaderAdmission, CapabilityRegistrationError> admit_capability_registration(
    SensingState& s, LeaderState& leader, WideDuration ttl_ceiling, const SensingFrame& frame, NodeId sender,
    const ByteArray<32>& root, const std::vector<ProviderCandidate>& candidates, Instant now);

// A form-0 frame from `from`, whose session proved `root`. Without a leader
// ttl ceiling it stops silently.
void leader_intake(SensingState& s, const SensingFrame& frame, NodeId from, const ByteArray<32>& root, Instant now);

// A consumer's Release of an interest (of one provider's branch when
// given): the consumer leaves the leader's rows; a branch whose consumers'
// aggregate moved is registered again with it, and a branch left with no
// consumer is given up, its provider released once no other holder keeps
// the row. Nothing on a node without a leader.
void release_leader_consumer(SensingState& s, NodeId consumer, const Digest256& interest_digest,
                             std::optional<NodeId> provider, Instant now);

// The same for every interest of a consumer this node declared failed.
void release_failed_peer_consumers(SensingState& s, NodeId peer, Instant now);

// A refusal beat of a branch the leader holds: consumers asking faster than
// the floor leave the leader's row, every consumer of the branch is sent
// the beat unchanged, and the branch is held again with the survivors'
// interval (registered upstream, or as this node's own stream).
void apply_refusal_to_leader(SensingState& s, const SensingKey& key, WideDuration floor, ByteSpan payload,
                             Instant now);

// The distinct capabilities of the leader's coalesced interests; none on a
// node without a leader.
std::vector<std::string> leader_capabilities(SensingState& s);

// Resolves the capability's providers again and moves the branches of its
// coalesced interests: dropped ones leave the rows (a row left idle is
// released upstream), new ones are registered with the soft-state ttl.
// True when any branch list changed.
bool reresolve_capability(SensingState& s, const std::string& capability, Instant now);

// Where the throttle's decisions run: never inline on a receive path.
class ReresolutionRunner {
 public:
  virtual ~ReresolutionRunner() = default;
  virtual void run_now(std::string capability) = 0;
  virtual void run_later(std::string capability, ByteArray<32> key, uint64_t generation, Instant deadline) = 0;
};

// The names an announcement may have changed, each through the throttle.
void request_reresolution(SensingState& s, const std::vector<std::string>& capabilities, Instant now,
                          ReresolutionRunner& runner);

// A deferred run at its deadline: nothing when a later request superseded
// it; a change raises the sensing change counter. True when it changed
// anything.
bool run_deferred_reresolution(SensingState& s, const std::string& capability, const ByteArray<32>& key,
                               uint64_t generation, Instant now);

}  // namespace zev
