/*
 * Judges each attestation against the newest one admitted for its origin and interest. Lookup,
 * verdict, update and pruning happen under one hold of the mutex, so racing callers cannot both be
 * judged against the same old state. Lookups from outside get a copy of the entry.
 */
#include "core/sensing/equivocation_guard.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

namespace zev {

std::string_view debug(AttestationAdmission a) {
  switch (a) {
    case AttestationAdmission::Admit:
      return "Admit";
    case AttestationAdmission::StaleSeq:
      return "StaleSeq";
    case AttestationAdmission::StaleIncarnation:
      return "StaleIncarnation";
    case AttestationAdmission::Equivocation:
      return "Equivocation";
    case AttestationAdmission::PoisonedIncarnation:
      return "PoisonedIncarnation";
  }
  return "Unknown";
}

AttestationAdmission EquivocationGuard::admit(NodeId origin, const Digest256& interest_digest, uint64_t incarnation,
                                              uint64_t seq, const Digest256& digest) {
  std::lock_guard lock(mu_);
  const uint64_t use = uses_++;
  auto [it, inserted] = entries_.try_emplace(Key{origin, interest_digest.bytes});
  GuardEntry& e = it->second;
  // Refused attempts also count as use, which delays the entry's pruning.
  e.last_use = use;
  AttestationAdmission verdict = AttestationAdmission::Admit;
  if (inserted) {
    e.incarnation = incarnation;
    e.seq = seq;
    e.digest = digest;
  } else if (e.poisoned && e.poisoned_incarnation >= incarnation) {
    verdict = AttestationAdmission::PoisonedIncarnation;
  } else if (incarnation > e.incarnation) {
    e.incarnation = incarnation;
    e.seq = seq;
    e.digest = digest;
  } else if (incarnation < e.incarnation) {
    verdict = AttestationAdmission::StaleIncarnation;
  } else if (seq > e.seq) {
    e.seq = seq;
    e.digest = digest;
  } else if (seq < e.seq || digest == e.digest) {
    verdict = AttestationAdmission::StaleSeq;
  } else {
    e.poisoned = true;
    e.poisoned_incarnation = incarnation;
    verdict = AttestationAdmission::Equivocation;
  }
  // Pruning may erase the entry just used, so e must not be touched afterwards.
  if (entries_.size() > kMaxEntries) prune();
  return verdict;
}

void EquivocationGuard::prune() {
  std::vector<std::tuple<bool, uint64_t, Key>> order;
  order.reserve(entries_.size());
  for (const auto& [key, e] : entries_) order.emplace_back(e.poisoned, e.last_use, key);
  const size_t drop = entries_.size() - kPruneTo;
  // Only a partition is needed, not a full sort: at 8193 entries the 2049 lowest move to the
  // front, and false sorts before true.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
  for (size_t i = 0; i < drop; ++i) entries_.erase(std::get<2>(order[i]));
}

std::optional<GuardEntry> EquivocationGuard::entry(NodeId origin, const Digest256& interest_digest) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{origin, interest_digest.bytes});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t EquivocationGuard::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zev
