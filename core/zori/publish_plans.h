// The admitted subscribers of a channel's last publication, with where each
// was found, kept for the next one while nothing its admission read has
// moved: for a channel whose admission is the guard's alone (no token gate,
// global visibility, no queue group), the roster, the guard, and the peer
// and address tables decide it all, so a publication after another admits
// and resolves nobody again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/zori/egress/subscriber_targets.h"
#include "platform/keyed_hash.h"

namespace zev {

struct PublishPlan {
  std::vector<NodeId> admitted;             // in roster order
  std::shared_ptr<const KeptTargets> kept;  // kept->targets[i] is admitted[i]'s
};

// The change counts a plan was made under.
struct PlanStamp {
  uint64_t roster = 0;
  uint64_t guard = 0;
  TargetStamp targets;
  friend bool operator==(const PlanStamp&, const PlanStamp&) = default;
};

class ChannelGuard;
class ChannelRoster;

// What the tables read now; read before the tables themselves, so that a
// change after it moves it.
PlanStamp plan_stamp(const ChannelRoster& roster, const ChannelGuard& guard,
                     const SessionLayer& sessions);

class PublishPlans {
 public:
  // Plans hold at most `max_bytes` in all; 0 keeps none.
  explicit PublishPlans(uint64_t max_bytes) : max_bytes_(max_bytes) {}
  PublishPlans(const PublishPlans&) = delete;
  PublishPlans& operator=(const PublishPlans&) = delete;

  // The plan of `key`, when the tables still read what it was made under
  // (`now`). Once they read anything else every plan goes: none of them
  // keeps a departed subscriber's session alive.
  std::optional<PublishPlan> find(const ChannelKey& key, const PlanStamp& now);
  // Keeps `plan`, made under `made`, when the tables still read that
  // (`now`). A plan beyond the bytes left makes room by dropping the others.
  void keep(const ChannelKey& key, const PlanStamp& made, const PlanStamp& now, PublishPlan plan);

  size_t size() const;
  uint64_t bytes() const;
  // What a plan of `subscribers` counts against the bound.
  static uint64_t plan_bytes(const ChannelKey& key, size_t subscribers);

 private:
  // With mu_ held: forgets every plan unless they were made under `now`.
  void sweep(const PlanStamp& now);

  const uint64_t max_bytes_;
  mutable std::mutex mu_;
  PlanStamp made_under_;
  std::unordered_map<ChannelKey, PublishPlan, KeyedHash<ChannelKey>> plans_;
  uint64_t bytes_ = 0;
};

}  // namespace zev
