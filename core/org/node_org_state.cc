/*
 * Advances the identity counters and the authority epoch without reusing a value, and guards the
 * installed store handle. Both bumps step by compare-and-exchange until their space runs out, then
 * stay at the top value, with one caller logging it.
 */
#include "core/org/node_org_state.h"

#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

void IdentityCounter::bump() {
  uint64_t v = value_.load(std::memory_order_acquire);
  // The last ordinary step goes from 2^64 - 3 to 2^64 - 2. A failed exchange reloads v, so a
  // racing bump is retried, not lost.
  while (v <= kExhausted - 2) {
    if (value_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return;
  }
  // Of several callers arriving here, only the one that swaps out an older value goes on to log.
  if (value_.exchange(kExhausted, std::memory_order_acq_rel) == kExhausted) return;
  ZEV_LOG_ERROR(kLogZoriShort,
                "org authority: identity counter space exhausted; every stamp reading it now fails "
                "closed rather than reusing an identity",
                log_field("counter", std::string(name_)));
}

std::string_view debug_name(EpochBump b) {
  switch (b) {
    case EpochBump::Bumped: return "Bumped";
    case EpochBump::ExhaustedNow: return "ExhaustedNow";
    case EpochBump::AlreadyExhausted: return "AlreadyExhausted";
  }
  return "?";
}

EpochBump AuthorityEpochCell::bump() {
  uint64_t e = epoch.load(std::memory_order_acquire);
  while (e != UINT64_MAX) {
    if (epoch.compare_exchange_weak(e, e + 1, std::memory_order_acq_rel)) return EpochBump::Bumped;
  }
  if (exhaustion_reported.exchange(true, std::memory_order_acq_rel)) {
    return EpochBump::AlreadyExhausted;
  }
  ZEV_LOG_ERROR(kLogZoriShort,
                "org routing: authority epoch space exhausted; routing is fenced rather than "
                "reusing an authority identity");
  return EpochBump::ExhaustedNow;
}

RevocationStore::Handle NodeOrgState::installed_store() const {
  std::lock_guard lock(store_mu_);
  return store_;
}

void NodeOrgState::set_installed_store(RevocationStore::Handle s) {
  RevocationStore::Handle old;  // released after the lock
  std::lock_guard lock(store_mu_);
  old = std::exchange(store_, std::move(s));
}

void NodeOrgState::publish_change_generation(uint64_t previous, uint64_t next) {
  // An equal generation is not published, so a write that changed nothing sends no update.
  if (previous != next) discovery_changes.set(next);
}

Status<NodeAuthorityError> NodeOrgState::stamp_emission_generation() {
  if (!installed_authority()) {
    return err(NodeAuthorityError::of(NodeAuthorityError::Kind::NoInstalledAuthority));
  }
  // Set before the bump, so a reader that sees the new generation also sees emission on.
  set_owner_cert_emission();
  emission_generation.bump();
  return {};
}

}  // namespace zev
