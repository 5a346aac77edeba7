// The capability fold: one entry per entry key, last writer wins by the
// publisher's generation, expired by the fold wheel and searchable through
// the capability index. apply_payload is the single door into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capabilities/capability_index.h"
#include "core/capabilities/capability_payload.h"
#include "core/capabilities/fold_core.h"
#include "platform/result.h"

namespace zev {

enum class ApplyOutcome : uint8_t { Inserted = 0, Replaced = 1, Stale = 2 };
std::string_view message(ApplyOutcome o);

struct FoldError {
  enum class Kind : uint8_t { InvalidGeneration, RestoreNonEmpty, PayloadRefused, RestoreRefused };
  Kind kind = Kind::InvalidGeneration;
  NodeId publisher = 0;
  uint64_t entries = 0;  // RestoreNonEmpty
  TagBudgetError refusal;

  static FoldError invalid_generation(NodeId publisher);
  static FoldError payload_refused(NodeId publisher, TagBudgetError refusal);
  std::string message() const;
};

// A peer's announced entry as the channel, RPC and NAT code read it.
struct PeerCapabilityView {
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
  std::optional<HardwareAttributes> hardware;
  std::optional<SocketAddr> reflex_addr;
  uint64_t generation = 0;
  bool is_signed = false;
};

class CapabilityFold final : public Fold {
 public:
  static constexpr uint16_t kKind = 1;
  // Entries a peer can make this node hold.
  static constexpr uint64_t kEntryLimit = 1'048'576;

  struct Limits {
    uint64_t entries = kEntryLimit;
    uint64_t keys_per_publisher = kMaxKeysPerPublisher;
    uint64_t slots = CapabilityIndex::kSlotLimit;
    uint64_t tag_cap = TagInterner::kTagCap;
    uint64_t byte_cap = TagInterner::kByteCap;
  };
  explicit CapabilityFold(Clock& clock) : CapabilityFold(clock, Limits{}) {}
  CapabilityFold(Clock& clock, Limits limits);

  Result<ApplyOutcome, FoldError> apply_payload(CapabilityPayload payload);
  // Counts the refusal, tells the observer, returns PayloadRefused.
  static FoldError reject_payload(FoldStats& stats, const FoldObserverSlot& observer,
                                  NodeId publisher, const TagBudgetError& refusal);

  std::optional<CapabilityEntry> find_entry(const FoldKey& key) const;
  // Removes the ownership projections of `node`'s entries that name `org`
  // with a certificate generation below `floor` (the entries stay); moves
  // the change counter and the node's stamp, tells the observer
  // ("ownership-retracted") and wakes the change waiters when any went.
  // Returns how many went. A node without entries takes no exclusive lock.
  size_t retract_ownership_below_floor(const ByteArray<32>& org, NodeId node, uint32_t floor);
  // Removes every entry of a failed publisher; returns how many.
  size_t remove_publisher(NodeId publisher);
  ExpiryPass expire(Instant now) override;

  // Reads (each counts one query).
  std::vector<FoldKey> lookup(const CapabilityQuery& q) const;
  // The tag texts of every entry the node holds.
  std::vector<std::string> tags_of(NodeId node) const;
  std::optional<PeerCapabilityView> peer_view(NodeId node) const;
  // The peer's announced tags and metadata as a set; nothing when the peer
  // announced none.
  std::optional<CapabilitySet> peer_set(NodeId node) const;
  // The generation of the peer's entry, without copying it.
  std::optional<uint64_t> entry_generation(NodeId node) const;
  std::optional<SocketAddr> announced_reflex(NodeId node) const;

  size_t size() const;
  // Calls fn(key, entry) for every entry under the shared lock; fn must not
  // call back into the fold.
  template <class F>
  void visit_entries(F&& fn) const {
    std::shared_lock core(core_mu_);
    for (const auto& [key, entry] : state_.entries) fn(key, entry);
  }
  // Calls fn(entry) for each entry of `publisher`, under the shared lock.
  template <class F>
  void visit_publisher(NodeId publisher, F&& fn) const {
    std::shared_lock core(core_mu_);
    if (const auto* keys = state_.publishers.keys_of(publisher)) {
      for (const FoldKey& k : *keys) {
        auto it = state_.entries.find(k);
        if (it != state_.entries.end()) fn(it->second);
      }
    }
  }
  // Calls fn(entry) for each key the query finds, under the shared locks.
  template <class F>
  void visit_lookup(const CapabilityQuery& q, F&& fn) const {
    std::shared_lock core(core_mu_);
    std::shared_lock companion(companion_mu_);
    stats().queries.fetch_add(1, std::memory_order_relaxed);
    for (const FoldKey& key : index_.lookup_keys(q)) {
      auto it = state_.entries.find(key);
      if (it != state_.entries.end()) fn(it->second);
    }
  }
  // The entry's index slot (what a query maps back to its key).
  std::optional<uint32_t> slot_of(const FoldKey& key) const;
  uint64_t interned_tags() const;
  PublisherIndex::Stamp change_stamp(NodeId publisher) const;

 private:
  void set_interner_levels();

  Limits limits_;
  FoldState<CapabilityEntry> state_;
  CapabilityIndex index_;  // under the companion lock
};

}  // namespace zev
