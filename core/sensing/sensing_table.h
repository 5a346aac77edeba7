// The node's record of who holds which interest with which provider: one row
// per key, its holders with their requested intervals and lapse instants, the
// aggregate cadence (the smallest live interval) and the provider's cached
// floor. Plain data: the owner holds the sensing-table lock around every call.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

// Kinds 0 and 1 are local holders, 2 this node's coalescing role, 3 a peer.
enum class HolderKind : uint32_t { LocalWatcher = 0, LocalLease = 1, Leader = 2, Peer = 3 };

// For kinds 0 to 2 `id` is a u32 local id, for a peer its node id; equality
// of kind and id covers both rules.
struct HolderId {
  HolderKind kind = HolderKind::LocalWatcher;
  uint64_t id = 0;

  static HolderId local(HolderKind kind, uint32_t local_id) { return {kind, local_id}; }
  static HolderId peer(NodeId node) { return {HolderKind::Peer, node}; }

  bool is_local() const { return kind == HolderKind::LocalWatcher || kind == HolderKind::LocalLease; }

  friend bool operator==(const HolderId&, const HolderId&) = default;
  friend auto operator<=>(const HolderId&, const HolderId&) = default;
};

struct HolderEntry {
  ByteArray<32> audience{};
  WideDuration interval;
  WideDuration ttl;
  Instant expires_at{};  // upsert instant + ttl; live while strictly later than now

  bool live_at(Instant now) const { return expires_at > now; }
};

// What a recomputation of a row's aggregate did.
struct CadenceChange {
  enum class Kind : uint8_t { Unchanged, Changed, Idle };
  Kind kind = Kind::Unchanged;
  WideDuration cadence;  // Changed: the new aggregate

  static CadenceChange unchanged() { return {}; }
  static CadenceChange changed(WideDuration c) { return {Kind::Changed, c}; }
  static CadenceChange idle() { return {Kind::Idle, {}}; }

  friend bool operator==(const CadenceChange&, const CadenceChange&) = default;
};

struct SensingRow {
  std::optional<WideDuration> floor;
  std::optional<WideDuration> cadence;
  std::map<HolderId, HolderEntry> holders;
  uint8_t continuity = 0;  // the key's continuity view last observed
};

struct HolderRefusal {
  enum class Kind : uint8_t { BelowFloor, AtHolderCap };
  Kind kind = Kind::AtHolderCap;
  WideDuration floor;  // BelowFloor: the row's floor

  std::string message() const;
  friend bool operator==(const HolderRefusal&, const HolderRefusal&) = default;
};

struct KeyChange {
  SensingKey key;
  CadenceChange change;
};

struct FloorEviction {
  std::vector<HolderId> evicted;
  CadenceChange change;
};

class SensingTable {
 public:
  explicit SensingTable(uint64_t max_interests_per_peer) : max_interests_per_peer_(max_interests_per_peer) {}

  const SensingRow* interest(const SensingKey& key) const;
  SensingRow* interest_mut(const SensingKey& key);

  // Inserts or renews the holder; refused below the row's floor (an equal
  // interval is fine) or when a new holder already fills its row quota.
  Result<CadenceChange, HolderRefusal> upsert_holder(const SensingKey& key, HolderId holder, WideDuration interval,
                                                     WideDuration ttl, const ByteArray<32>& audience, Instant now);
  // Caches the floor and evicts holders asking for less. The reported change
  // is not stored: the stored cadence moves at the next recomputation.
  FloorEviction apply_floor(const SensingKey& key, WideDuration floor, Instant now);
  // Releases `holder` from every row of the digest (of one provider when
  // given).
  std::vector<KeyChange> scan_interests(const Digest256& interest_digest, std::optional<NodeId> provider,
                                        HolderId holder, Instant now);
  std::vector<KeyChange> collect_for_peer(NodeId peer, Instant now);
  // Releases every holder whose expires_at is not later than now.
  std::vector<KeyChange> sweep(Instant now);
  std::vector<HolderId> remove_interest(const SensingKey& key);
  std::vector<HolderId> holders_since(const SensingKey& key, Instant now) const;
  std::optional<HolderEntry> find_holder(const SensingKey& key, HolderId holder) const;
  std::optional<WideDuration> live_cadence(const SensingKey& key, Instant now) const;
  // Over local holders (kinds 0 and 1) only.
  std::optional<WideDuration> live_local_cadence(const SensingKey& key, Instant now) const;
  void clear_floors(NodeId provider);

  uint64_t max_interests_per_peer() const { return max_interests_per_peer_; }
  size_t row_count() const { return rows_.size(); }
  // Rows `holder` is listed in.
  uint64_t holder_row_count(HolderId holder) const;
  const std::map<SensingKey, SensingRow>& rows() const { return rows_; }

 private:
  CadenceChange refresh_cadence(SensingRow& row, Instant now);
  // Removes the holder, recomputes, drops an empty row; the change is the
  // one computed before the row went.
  CadenceChange release_holder(std::map<SensingKey, SensingRow>::iterator it, HolderId holder, Instant now);
  void drop_holder_count(HolderId holder);
  std::vector<KeyChange> release_from(const std::vector<SensingKey>& keys, HolderId holder, Instant now);

  std::map<SensingKey, SensingRow> rows_;
  std::map<HolderId, uint64_t> holder_rows_;
  uint64_t max_interests_per_peer_;
};

}  // namespace zev
