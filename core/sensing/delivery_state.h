// What a node (and its leader role) keeps to pass attestations on to its
// holders: the newest observation and refusal beat per key, the newest epoch
// per origin, the equivocation guard, a delivery row per key (continuity and
// last sample) and a delivery record per holder (what it was last sent and
// when it is next due). Plain data behind the delivery-table lock (or the
// leader-state lock for the leader's copy); the guard has its own leaf lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/sensing/attestation.h"
#include "core/sensing/continuity.h"
#include "core/sensing/equivocation_guard.h"
#include "core/sensing/sensing_table.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

// An attestation as delivered for one key: no signature, which stays with
// the stored attestation.
struct SensingSample {
  std::string capability;
  Digest256 interest_digest;
  NodeId origin = 0;
  uint64_t generation = 0;
  WideDuration floor;
  std::optional<WideDuration> cadence;
  uint64_t incarnation = 0;
  uint64_t seq = 0;
  uint8_t status = 0;
  Digest256 digest;  // the attestation signing digest

  enum class KeyMismatch : uint8_t { Capability, InterestDigest };
  // Refuses an attestation of another key, naming the capability first.
  static Result<SensingSample, KeyMismatch> from_attestation(const SensingKey& key, const SensingAttestation& a);

  SensingKey key() const { return {capability, interest_digest, origin}; }

  friend bool operator==(const SensingSample&, const SensingSample&) = default;
};

struct DeliveryRow {
  SensingContinuity continuity;
  std::optional<SensingSample> last_sample;
};

struct HolderDeliveryRecord {
  static constexpr uint8_t kNothingDelivered = 0xFF;

  uint8_t status = kNothingDelivered;
  std::optional<std::pair<uint64_t, uint64_t>> last_delivered;  // (incarnation, seq)
  Instant next_due{};
  bool suppressed = false;  // a sample was withheld; the heartbeat delivers it
};

struct DeliveryItem {
  HolderId holder;
  SensingSample sample;
  bool continuous = false;  // live stream, else replay
};

struct StoredRefusal {
  SensingAttestation attestation;
  Instant arrived{};
};

class SensingDelivery {
 public:
  static constexpr size_t kMaxStoredKeys = 4096;

  explicit SensingDelivery(uint32_t continuity_multiplier) : multiplier_(continuity_multiplier) {}

  uint32_t continuity_multiplier() const { return multiplier_; }

  DeliveryRow* row(const SensingKey& key);
  // Creates the key's row when absent: no sample yet, first due one interval
  // times the multiplier after now. Second: whether it was created.
  std::pair<DeliveryRow*, bool> ensure_row(const SensingKey& key, WideDuration interval, Instant now);
  // Peers have a record each; local holders share one per kind.
  HolderDeliveryRecord* holder_delivery_record(const SensingKey& key, HolderId holder);
  std::pair<HolderDeliveryRecord*, bool> ensure_holder_record(const SensingKey& key, HolderId holder, Instant now);

  // Admits the sample through the guard, observes it into the row's
  // continuity (noted in the table's row), keeps it as the row's last, and
  // lists the live holders that are due: a status change or next_due
  // reached. Holders not due are marked suppressed.
  std::vector<DeliveryItem> due_deliveries(SensingTable& table, Instant now, const SensingSample& sample,
                                           bool continuous);

  // Insert or replace; a new key is refused at the cap.
  bool store_observation(const SensingKey& key, const SensingAttestation& a);
  bool store_refusal(const SensingKey& key, const SensingAttestation& a, Instant now);
  const SensingAttestation* observation(const SensingKey& key) const;
  const StoredRefusal* refusal(const SensingKey& key) const;

  // Drops the holder records whose holder the table no longer lists as live
  // (for local kinds: no live holder of that kind is left on the row).
  void prune_holder_records(const SensingTable& table, Instant now);

  // Keys whose refusal beat arrived at least `ttl` before now (an arrival
  // after now counts as age zero).
  std::vector<SensingKey> aged_refusals(Instant now, WideDuration ttl) const;
  // Removes those refusals; an origin's epoch goes once no store names it.
  void drop_refusals(const std::vector<SensingKey>& keys);
  // Every key with delivery state: a stored observation, a continuity record
  // (row or local) or a holder record.
  std::set<SensingKey> tracked_keys() const;

  // Drops the key's stored observation, continuity and holder records (and
  // its row); the origin's epoch goes once neither store names the origin.
  void remove_row(const SensingKey& key);

  EquivocationGuard& guard() { return guard_; }
  ContinuityTracker& local_continuity() { return local_continuity_; }
  std::map<NodeId, std::pair<uint64_t, uint64_t>>& origin_epochs() { return origin_epochs_; }
  std::map<SensingKey, DeliveryRow>& rows() { return rows_; }
  size_t holder_record_count() const { return holder_records_.size(); }
  // Every holder record as (key, holder); local kinds carry local id 0.
  std::vector<std::pair<SensingKey, HolderId>> holder_records() const;

 private:
  using RecordKey = std::tuple<SensingKey, HolderKind, uint64_t>;
  static RecordKey record_key(const SensingKey& key, HolderId holder);
  bool origin_still_stored(NodeId origin) const;

  uint32_t multiplier_;
  EquivocationGuard guard_;
  std::map<SensingKey, SensingAttestation> observations_;
  std::map<SensingKey, StoredRefusal> refusals_;
  std::map<NodeId, std::pair<uint64_t, uint64_t>> origin_epochs_;
  std::map<SensingKey, DeliveryRow> rows_;
  std::map<RecordKey, HolderDeliveryRecord> holder_records_;
  ContinuityTracker local_continuity_;
};

}  // namespace zev
