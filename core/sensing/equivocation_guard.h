// Per (origin, interest) memory of the newest admitted attestation, so that
// replays and stale epochs are refused and an origin that signs two different
// attestations under one (incarnation, seq) is caught and kept out for that
// incarnation. Guarded by its own mutex, a leaf of the sensing lock order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/identity/entity.h"
#include "core/sensing/sensing_lock.h"
#include "core/sensing/sensing_values.h"
#include "platform/keyed_hash.h"

namespace zev {

enum class AttestationAdmission : uint8_t { Admit, StaleSeq, StaleIncarnation, Equivocation, PoisonedIncarnation };
std::string_view debug(AttestationAdmission a);

struct GuardEntry {
  bool poisoned = false;
  uint64_t poisoned_incarnation = 0;
  uint64_t incarnation = 0;
  uint64_t seq = 0;
  Digest256 digest;
  uint64_t last_use = 0;
};

class EquivocationGuard {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kPruneTo = 6144;

  AttestationAdmission admit(NodeId origin, const Digest256& interest_digest, uint64_t incarnation, uint64_t seq,
                             const Digest256& digest);

  std::optional<GuardEntry> entry(NodeId origin, const Digest256& interest_digest) const;
  size_t size() const;

 private:
  using Key = std::pair<NodeId, ByteArray<32>>;

  // Unpoisoned and least recently used entries go first.
  void prune();

  mutable SensingMutex mu_{SensingLockRank::Leaf};
  std::unordered_map<Key, GuardEntry, KeyedHash<Key>> entries_;
  uint64_t uses_ = 0;
};

}  // namespace zev
