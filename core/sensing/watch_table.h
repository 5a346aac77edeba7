// Watches: local reasons to accept attestations of an interest from any
// provider signed by a given identity, each for a while. Keyed by capability
// and interest digest, without the provider. Its own leaf lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/identity/entity.h"
#include "core/sensing/sensing_lock.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"

namespace zev {

struct Watch {
  EntityId owner_root;  // must have signed an attestation the watch justifies
  WideDuration interval;
  Instant expires_at{};  // justifies attestations while now is before it
};

using WatchKey = std::pair<std::string, Digest256>;  // (capability, interest digest)

class WatchTable {
 public:
  void put(const WatchKey& key, const Watch& watch);
  // The watch when it is present and now is before its expiry.
  std::optional<Watch> live(const WatchKey& key, Instant now) const;
  bool is_live(const SensingKey& key, Instant now) const {
    return live({key.capability, key.interest_digest}, now).has_value();
  }
  // Removes the watches expired at now; returns the keys of those left.
  std::set<WatchKey> expire(Instant now);
  size_t size() const;

 private:
  mutable SensingMutex mu_{SensingLockRank::Leaf};
  std::map<WatchKey, Watch> watches_;
};

}  // namespace zev
