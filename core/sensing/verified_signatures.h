// The attestation signatures this node verified last, each with the signer
// and signing digest it was verified for. The same signed bytes arriving
// again (a replay, a copy over a second path) are then recognised by a
// comparison instead of another Ed25519 verification; anything that differs
// in a single byte is verified as usual. Bounded: a fixed ring of entries.
// Guarded by its own mutex, a leaf of the sensing lock order.
#pragma once

#include <array>
#include <cstddef>

#include "core/identity/entity.h"
#include "core/sensing/sensing_lock.h"
#include "core/sensing/sensing_values.h"
#include "platform/bytes.h"

namespace zev {

class VerifiedSignatures {
 public:
  static constexpr size_t kCapacity = 64;

  // True when exactly this signature was verified for this signer and digest
  // and is still remembered.
  bool contains(const EntityId& signer, const Digest256& digest, const ByteArray<64>& signature) const;
  // Remembers a signature that verified; the oldest entry makes room.
  void insert(const EntityId& signer, const Digest256& digest, const ByteArray<64>& signature);
  size_t size() const;

 private:
  // Layout: signer (32) | digest (32) | signature (64).
  using Entry = ByteArray<128>;
  static Entry entry_of(const EntityId& signer, const Digest256& digest, const ByteArray<64>& signature);

  mutable SensingMutex mu_{SensingLockRank::Leaf};
  std::array<Entry, kCapacity> entries_{};
  size_t size_ = 0;
  size_t next_ = 0;
};

}  // namespace zev
