// Capability grants installed with their audience secrets: on a consumer,
// the grants other orgs issued to this node's org (the secret opens what
// their providers announce to it); on a provider, the grants its own org
// issued for it (the secret seals what it announces to the grantee).
// Readers take a snapshot without locking; every install or removal
// replaces the whole map, so a snapshot's identity says whether anything
// changed since it was taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/org/org_capability_grant.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"

namespace zev {

struct ConsumerGrant {
  OrgCapabilityGrant grant;
  OrgAudienceSecret secret;
  // Distinct for every install, also of the same grant id again.
  uint64_t registry_identity = 0;
};

// By grant id.
using ConsumerGrantMap = std::map<ByteArray<32>, std::shared_ptr<const ConsumerGrant>>;
using ConsumerGrantsHandle = std::shared_ptr<const ConsumerGrantMap>;

class ConsumerGrantRegistry {
 public:
  ConsumerGrantRegistry() = default;
  ConsumerGrantRegistry(const ConsumerGrantRegistry&) = delete;
  ConsumerGrantRegistry& operator=(const ConsumerGrantRegistry&) = delete;

  ConsumerGrantsHandle snapshot() const { return cell_.load(); }
  // Installs (or replaces) the grant under the secret's grant id; returns
  // the entry's registry identity.
  uint64_t install(OrgCapabilityGrant grant, OrgAudienceSecret secret);
  // False when no grant of that id was installed.
  bool remove(const ByteArray<32>& grant_id);

 private:
  std::mutex write_mu_;
  std::atomic<uint64_t> next_identity_{1};
  AtomicCell<ConsumerGrantMap> cell_{ConsumerGrantMap{}};
};

}  // namespace zev
