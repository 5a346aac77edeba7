// Which publishers a leader may register a capability with: every publisher
// whose announced tags name the capability, in ascending node order, with
// its identity, reachability and latency as this node sees them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/sensing/provider_choice.h"
#include "platform/bytes.h"
#include "platform/duration.h"

namespace zev {

class CapabilityFold;

// One publisher's tag lists, one per fold entry.
struct CandidatePublisher {
  NodeId node = 0;
  std::vector<std::vector<std::string>> tag_lists;
};

// The publishers whose tag lists name `capability`, read under the fold's
// read guard; in no particular order.
std::vector<CandidatePublisher> capability_publishers(const CapabilityFold& fold, std::string_view capability);

// What the resolution asks of the node; an empty lookup answers no.
struct CandidateView {
  NodeId self = 0;
  ByteArray<32> self_entity{};
  ByteArray<32> owner_root{};
  std::function<std::optional<EntityId>(NodeId)> pinned;
  // A live session, or a known address.
  std::function<bool(NodeId)> reachable;
  std::function<WideDuration(NodeId)> latency;
  std::function<bool(const std::string&)> serves_service;
};

inline constexpr std::string_view kServiceCapabilityPrefix = "zrpc:";

// The candidates, ascending by node. A "zrpc:" capability whose service this
// node serves itself leaves this node out. Each tag's key/value form carries
// the publisher's identity as its scope (none: a zero scope).
std::vector<ProviderCandidate> resolve_candidates(std::vector<CandidatePublisher> publishers,
                                                  std::string_view capability, const CandidateView& view);

}  // namespace zev
