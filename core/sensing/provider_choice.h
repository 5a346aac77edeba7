// Which providers a leader registers a coalesced interest with: the
// selector's matches among reachable owner-root candidates, nearest first,
// as many as the quorum asks within the leader's limits, plus backups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/sensing/capability_registration_error.h"
#include "core/sensing/leader_limits.h"
#include "core/sensing/sensing_values.h"
#include "platform/bytes.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

// A key/value tag as the capability index read it, with the scope it was
// announced under.
struct CandidateTag {
  std::string key;
  std::string value;
  ByteArray<32> scope{};
};

struct ProviderCandidate {
  NodeId node = 0;
  std::vector<CandidateTag> tags;
  std::vector<ByteArray<32>> keys;
  WideDuration latency;
  bool same_root = false;  // the publisher's identity is the owner root
  bool reachable = false;
};

struct ProviderChoice {
  std::vector<NodeId> primary;  // in choice order
  std::vector<NodeId> backups;

  friend bool operator==(const ProviderChoice&, const ProviderChoice&) = default;
};

// A Node selector names its provider outright; everything else is chosen
// from the candidates. Refusals: SelectorOverflow, QuorumOverFanout.
Result<ProviderChoice, CapabilityRegistrationError> choose_providers(const SensingSelector& selector,
                                                                      const SensingQuorum& quorum,
                                                                      const std::vector<ProviderCandidate>& candidates,
                                                                      const ByteArray<32>& scope,
                                                                      const LeaderLimits& limits);

}  // namespace zev
