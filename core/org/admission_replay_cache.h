// Makes every org admission proof usable once: after a proof passed every
// other check it is recorded under (caller, call id) until some time after
// its expiry. Bounds keep one caller, one foreign org, or all foreign orgs
// together from filling the cache, and reserve part of it for callers of
// the provider's own org. Memory only: a restart forgets it, which the
// proof's short lifetime bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/org/org_keypair.h"
#include "core/rpc/org_admission_refusal.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/result.h"

namespace zev {

struct AdmissionReplayConfig {
  uint64_t max_entries = 65'536;
  uint64_t max_entries_per_caller = 4'096;
  uint64_t owner_reserved_entries = 16'384;
  uint64_t max_entries_per_external_org = 4'096;
};

// The config refusal's text; empty when the config is valid.
std::string check_admission_replay_config(const AdmissionReplayConfig& c);

struct ReplayRefusalCounts {
  uint64_t provider = 0;
  uint64_t per_caller = 0;
  uint64_t per_organization = 0;
  uint64_t external_pool = 0;
};

class AdmissionReplayCache {
 public:
  // An invalid config is refused with its text.
  static Result<std::unique_ptr<AdmissionReplayCache>, std::string> create(
      const AdmissionReplayConfig& config);

  // Records (caller, call id) until `retain_until`, or refuses: Replay,
  // CallIdCollision, or one of the four replay capacity refusals.
  Status<OrgAdmissionRefusal> check_and_insert(const ByteArray<32>& caller, const OrgId& acting_org,
                                         const OrgId& provider_org, uint64_t call_id,
                                         const ByteArray<32>& replay_key, Instant retain_until,
                                         Instant now);

  uint64_t entries() const;
  uint64_t external_entries() const;
  uint64_t org_count(const OrgId& org) const;
  ReplayRefusalCounts refusals() const;

 private:
  explicit AdmissionReplayCache(const AdmissionReplayConfig& c) : config_(c) {}

  struct Entry {
    Instant retain_until;
    ByteArray<32> replay_key{};
    OrgId org{};
    bool external = false;
  };
  using CallerEntries = std::unordered_map<uint64_t, Entry, KeyedHash<uint64_t>>;

  void remove_counts(const Entry& e);
  void prune_caller(const ByteArray<32>& caller, Instant now);
  void prune_all(Instant now);

  const AdmissionReplayConfig config_;
  mutable std::mutex mu_;
  std::unordered_map<ByteArray<32>, CallerEntries, KeyedHash<ByteArray<32>>> callers_;
  std::unordered_map<OrgId, uint64_t, KeyedHash<OrgId>> org_counts_;
  uint64_t entries_ = 0;
  uint64_t external_entries_ = 0;
  ReplayRefusalCounts refusals_;
};

}  // namespace zev
