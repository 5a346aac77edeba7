/*
 * Changes the grant map by copy and replace: under the write mutex, install and remove edit a copy
 * of the current map and store it whole, so a snapshot already handed out keeps its contents.
 */
#include "core/org/consumer_grants.h"

namespace zev {

uint64_t ConsumerGrantRegistry::install(OrgCapabilityGrant grant, OrgAudienceSecret secret) {
  std::lock_guard lock(write_mu_);
  auto entry = std::make_shared<ConsumerGrant>();
  entry->grant = std::move(grant);
  entry->secret = std::move(secret);
  entry->registry_identity = next_identity_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t identity = entry->registry_identity;
  ConsumerGrantMap next = *cell_.load();
  next[entry->secret.grant_id] = std::move(entry);
  cell_.store(std::move(next));
  return identity;
}

bool ConsumerGrantRegistry::remove(const ByteArray<32>& grant_id) {
  std::lock_guard lock(write_mu_);
  ConsumerGrantMap next = *cell_.load();
  // An unknown id returns before the store, so earlier snapshots stay current.
  if (next.erase(grant_id) == 0) return false;
  cell_.store(std::move(next));
  return true;
}

}  // namespace zev
