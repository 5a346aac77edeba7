/*
 * Stores each signer, digest and signature as one flat 128-byte entry in a ring, so a lookup is a
 * short linear scan for equality. A hit stands in for a verification, so insert() must be called
 * only after one succeeded. Entries are built before the mutex is taken, which keeps the locked
 * part short.
 */
#include "core/sensing/verified_signatures.h"

#include <algorithm>
#include <mutex>

namespace zev {

VerifiedSignatures::Entry VerifiedSignatures::entry_of(const EntityId& signer, const Digest256& digest,
                                                       const ByteArray<64>& signature) {
  Entry e;
  auto out = std::copy(signer.bytes.begin(), signer.bytes.end(), e.begin());
  out = std::copy(digest.bytes.begin(), digest.bytes.end(), out);
  std::copy(signature.begin(), signature.end(), out);
  return e;
}

bool VerifiedSignatures::contains(const EntityId& signer, const Digest256& digest,
                                  const ByteArray<64>& signature) const {
  const Entry wanted = entry_of(signer, digest, signature);
  std::lock_guard lock(mu_);
  // Slots past size_ were never written and must not match.
  return std::find(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(size_), wanted) !=
         entries_.begin() + static_cast<std::ptrdiff_t>(size_);
}

void VerifiedSignatures::insert(const EntityId& signer, const Digest256& digest, const ByteArray<64>& signature) {
  const Entry e = entry_of(signer, digest, signature);
  std::lock_guard lock(mu_);
  // Once the ring is full, next_ is the oldest slot: the 65th insert overwrites slot 0.
  entries_[next_] = e;
  next_ = (next_ + 1) % kCapacity;
  if (size_ < kCapacity) ++size_;
}

size_t VerifiedSignatures::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace zev
