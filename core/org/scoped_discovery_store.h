// The node's in-memory table of private offers: for every audience this
// node belongs to and every provider heard in it, the latest verified
// org-scoped announcement, the capability digests it offers and when it
// lapses. Filled by scoped ingest, emptied by expiry, by eviction at
// capacity and by retraction under raised floors; read by private
// discovery and, through its change logs, by org routing. Nothing is kept
// on disk.
//
// One mutex guards everything: every member but lock() expects the caller
// to hold it. Writers take the node's change-publisher mutex first and
// publish change generation A after releasing this one.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/org/consumer_grants.h"
#include "core/org/floor_map.h"
#include "core/org/org_keypair.h"
#include "core/org/audience_selector.h"
#include "platform/bytes.h"

namespace zev {

using CapabilityDigest = ByteArray<32>;

enum class ScopedAudienceKind : uint8_t { Local = 0, Owner = 1, Granted = 2 };

// offset size field
//      0    1 audience kind (ScopedAudienceKind)
//      1   32 scope: the provider's org (Owner) or the grant id (Granted)
//     33   32 audience handle
// Ordered by kind, then (kinds 1 and 2) scope and handle; the Local kind
// ignores scope and handle.
struct ScopedAudience {
  static constexpr size_t kSize = 65;
  ScopedAudienceKind kind = ScopedAudienceKind::Local;
  ByteArray<32> scope{};
  ByteArray<32> audience_handle{};

  ByteArray<kSize> encode() const;
  friend std::strong_ordering operator<=>(const ScopedAudience& a, const ScopedAudience& b);
  friend bool operator==(const ScopedAudience& a, const ScopedAudience& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// offset size field
//      0   65 audience (ScopedAudience)
//     65   32 provider entity id
// Ordered by audience, then provider.
struct ScopedRecordKey {
  static constexpr size_t kSize = 97;
  ScopedAudience audience;
  EntityId provider;

  ByteArray<kSize> encode() const;
  static ScopedRecordKey decode(std::span<const uint8_t, kSize> b);
  friend std::strong_ordering operator<=>(const ScopedRecordKey& a, const ScopedRecordKey& b);
  friend bool operator==(const ScopedRecordKey& a, const ScopedRecordKey& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

struct ScopedRecord {
  // The opened descriptor; none marks a tombstone, which keeps its key,
  // version and retain_until so an older announcement cannot come back.
  std::optional<Bytes> descriptor;
  ScopedAudience audience;
  EntityId provider;
  OrgId org{};  // the owner org (Owner) or the grant's issuer org (Granted)
  uint64_t announcement_version = 0;
  // The least of the certificate's not_after, the announcement's expiry and
  // (Granted) the grant's not_after; unix seconds.
  uint64_t expires_at = 0;
  uint32_t cert_generation = 0;
  std::optional<ByteArray<64>> grant_signature;  // Granted only
  // The latest expiry ever accepted for the key.
  uint64_t retain_until = 0;

  ScopedRecordKey key() const { return {audience, provider}; }
  bool live_at(uint64_t now) const { return descriptor.has_value() && now < expires_at; }
};

enum class ScopedIngestOutcome : uint8_t {
  Inserted = 0,
  Updated = 1,
  Stale = 2,
  RejectedPublic = 3,
  AtCapacity = 4,
  TooManyDeclarations = 5,
};
std::string_view debug_name(ScopedIngestOutcome o);

// offset size field (little-endian)
//      0   32 provider entity id
//     32   32 provider org
//     64    8 expires_at (unix seconds)
//     72    8 announcement_version
struct ScopedProviderView {
  static constexpr size_t kSize = 80;
  EntityId provider;
  OrgId org{};
  uint64_t expires_at = 0;
  uint64_t announcement_version = 0;

  ByteArray<kSize> encode() const;
  static ScopedProviderView decode(std::span<const uint8_t, kSize> b);
  friend bool operator==(const ScopedProviderView&, const ScopedProviderView&) = default;
};

// What changed since the drain holder last looked: nothing, a bounded set
// of capability digests whose providers changed, or everything.
struct PrivateDiscoveryDrain {
  enum class Kind : uint8_t { Empty = 0, Changes = 1, Resync = 2 };
  static constexpr size_t kMaxChanges = 256;

  Kind kind = Kind::Empty;
  std::set<CapabilityDigest> digests;  // Changes only

  // Takes the list in; more than kMaxChanges digests collapse to Resync.
  void merge(const std::set<CapabilityDigest>& list);
  friend bool operator==(const PrivateDiscoveryDrain&, const PrivateDiscoveryDrain&) = default;
};

enum class ScopedChangeLog : uint8_t { AllAudiences = 0, OwnerAudience = 1 };

class ScopedDiscoveryStore {
 public:
  static constexpr size_t kOwnerCapacity = 8192;
  static constexpr size_t kGrantedCapacity = 7168;
  static constexpr uint64_t kPerAudience = 1024;
  static constexpr size_t kMaxDigests = 64;

  ScopedDiscoveryStore() = default;
  ScopedDiscoveryStore(const ScopedDiscoveryStore&) = delete;
  ScopedDiscoveryStore& operator=(const ScopedDiscoveryStore&) = delete;

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }

  // A verified record with its sorted, duplicate-free digests. A full
  // store first prunes, then evicts records of grants no longer in
  // `installed`; owner-audience records and records of installed grants
  // are never evicted. `installed` may be null (no grants installed).
  ScopedIngestOutcome upsert(ScopedRecord record, std::vector<CapabilityDigest> digests,
                             uint64_t now, const ConsumerGrantMap* installed);
  // One expiry pass at `now`: records lapsed by now become tombstones,
  // tombstones past their retain_until go. Returns the number tombstoned.
  uint64_t scoped_expiry_sweep_step(uint64_t now);
  // Takes every live record of a raised floor's member whose certificate
  // names the floor's org below the floor out of the indexes (the record
  // stays, unindexed, until pruning); returns how many.
  uint64_t retract_scoped_below_floors(std::span<const RaisedFloor> floors);
  // Advances each change generation whose list is non-empty and merges the
  // list into its change log.
  void record_changes(const std::set<CapabilityDigest>& all_audiences,
                      const std::set<CapabilityDigest>& owner_audience);
  // Hands the pending changes of one log to the drain holder.
  PrivateDiscoveryDrain take_changes(ScopedChangeLog log);
  // Drops one log's pending changes: its next take is Resync.
  void force_resync(ScopedChangeLog log);

  // Change generation A (any audience) and B (owner audience only).
  uint64_t change_generation() const { return generation_a_; }
  uint64_t owner_change_generation() const { return generation_b_; }
  // Set for good once a change generation is exhausted.
  bool fenced() const { return fenced_; }
  // The flag the org routing supervisor sets to become the only consumer
  // of the change logs. Shared; read and written without the store lock.
  const std::shared_ptr<std::atomic<bool>>& drain_claim() const { return drain_claim_; }

  // The earliest expiry of an indexed record, without scanning.
  std::optional<uint64_t> earliest_deadline() const;

  // Providers one selector sees at `now`: indexed records of its audience
  // offering its digest, not lapsed, not below their floor; sorted by
  // provider, one view per provider (the highest version). Kind 0 sees none.
  std::vector<ScopedProviderView> providers(const AudienceSelector& selector, uint64_t now,
                                            const FloorMap* floors) const;

  size_t size() const { return records_.size(); }
  const ScopedRecord* find(const ScopedRecordKey& key) const;
  // The digests a key is indexed under; none when it is not indexed.
  const std::vector<CapabilityDigest>* indexed_digests(const ScopedRecordKey& key) const;
  uint64_t audience_count(const ScopedAudience& audience) const;

  void set_change_generations_for_testing(uint64_t a, uint64_t b) {
    generation_a_ = a;
    generation_b_ = b;
  }

 private:
  struct Changes {
    std::set<CapabilityDigest> all;
    std::set<CapabilityDigest> owner;
  };

  void index(const ScopedRecordKey& key, const ScopedRecord& record,
             std::vector<CapabilityDigest> digests, Changes& changes);
  // Takes a key out of the capability and deadline indexes, its digests
  // reported as changes; false when it was not indexed.
  bool unindex(const ScopedRecordKey& key, Changes& changes);
  // Tombstones lapsed records and removes those past retain_until; returns
  // the number tombstoned.
  uint64_t prune(uint64_t now, Changes& changes);
  void erase_record(std::map<ScopedRecordKey, ScopedRecord>::iterator it, Changes& changes);
  // Removes Granted records of grants not in `installed` (tombstones first)
  // until fewer than `cap` records are held.
  void evict_uninstalled(size_t cap, const ConsumerGrantMap* installed, Changes& changes);
  void advance(uint64_t& generation);

  mutable std::mutex mu_;
  std::map<ScopedRecordKey, ScopedRecord> records_;
  std::map<ScopedAudience, uint64_t> audience_counts_;
  std::map<ScopedRecordKey, std::vector<CapabilityDigest>> digests_by_key_;
  std::map<EntityId, std::set<ScopedRecordKey>> keys_by_provider_;
  std::map<CapabilityDigest, std::set<ScopedRecordKey>> owner_keys_by_digest_;
  std::map<ScopedRecordKey, uint64_t> deadline_by_key_;
  std::map<uint64_t, uint64_t> deadlines_;  // expiry -> number of keys
  PrivateDiscoveryDrain log_a_;
  PrivateDiscoveryDrain log_b_;
  uint64_t generation_a_ = 0;
  uint64_t generation_b_ = 0;
  bool fenced_ = false;
  std::shared_ptr<std::atomic<bool>> drain_claim_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zev
