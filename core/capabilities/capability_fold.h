// The capability fold: one entry per entry key, last writer wins by the
// publisher's generation, expired by the fold wheel and searchable through
// the capability index. apply_payload is the single door into it.
//
// The fold counts what it holds against one byte bound (kByteBound), in
// glibc's chunk sizes (heap_block_bytes: a request of n bytes takes
// max(32, round_up(n + 8, 16))):
//
//   counted = sum over entries of entry_cost + sum over distinct tags of
//             TagInterner::tag_cost
//   entry_cost = entries map node (link, key, entry, cached hash) + bucket
//              share (16)
//            + FoldWheel::node_bytes + PublisherIndex::key_bytes
//            + CapabilityIndex::slot_bytes
//            + the tag list's block + Postings::kValueBytes per tag
//            + CapabilityIndex::list_bytes (a whole list per derived key and
//              region, shared or not)
//            + the allow lists' blocks + the owned strings' blocks (region,
//              rtc fields, gpu vendor) + per metadata pair a tree node and
//              both strings' blocks
//   tag_cost = TagInterner::kTagFixedBytes + the text's block
//
// A tag held by many entries is counted once; lists shared by entries are
// counted once per entry, which overstates and never understates (about
// 19.6 KB counted for 18.6 KB held by an origin with 28 tags of its own of
// 250 bytes, 3.5 KB for 2.5 KB by one with typical tags, 1.1 KB for 0.9 KB
// by a bare one). Edges: the wheel arena, the slot table and the hash
// tables' bucket arrays never shrink, so once every entry has gone the heap
// keeps about 150 bytes for each entry the fold held at its fullest while
// counted is 0 again; a posting list whose slots lie in two 65,536-slot
// ranges adds a container, inside kListBytes's margin over the measured 96
// (the bound admits at most its bytes over a bare entry's, about 39,000
// slots). Past the bound a new entry, or a replacement that grows, from a
// peer makes room by pushing out peers' entries that were heard farther
// away (hop count as received: a member can relay any number of origins,
// but only at its own distance plus one), farthest first and then longest
// unrenewed, never one whose publisher answered a call; when those cannot
// make the room it is refused (FoldFull) and nothing is pushed out. So a
// flood fills what is at its distance and beyond and keeps out newcomers
// there, but not nearer ones. The node's own entries are counted, always
// admitted and never pushed out.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <set>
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

// Who hands a payload to the fold: a peer (announcement ingest, fold
// records) is held to the byte bound, the node itself (its announce, the
// self-index of its services) is not.
enum class FoldAdmission : uint8_t { Peer, Own };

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
  // Counted bytes peers can make this node hold (see above).
  static constexpr uint64_t kByteBound = uint64_t{40} << 20;
  // What the fold lets go of before it hands free heap back to the system.
  static constexpr uint64_t kTrimStep = uint64_t{8} << 20;

  struct Limits {
    uint64_t entries = kEntryLimit;
    uint64_t keys_per_publisher = kMaxKeysPerPublisher;
    uint64_t slots = CapabilityIndex::kSlotLimit;
    uint64_t tag_cap = TagInterner::kTagCap;
    uint64_t byte_cap = TagInterner::kByteCap;
    uint64_t bytes = kByteBound;
  };
  explicit CapabilityFold(Clock& clock) : CapabilityFold(clock, Limits{}) {}
  CapabilityFold(Clock& clock, Limits limits);

  Result<ApplyOutcome, FoldError> apply_payload(CapabilityPayload payload,
                                                FoldAdmission admission = FoldAdmission::Peer);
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
  // A call to `publisher` was answered: its entries are no longer pushed
  // out for nearer newcomers (until they expire or it fails).
  void note_used(NodeId publisher);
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
  // What the held entries and tags count against the byte bound.
  uint64_t counted_bytes() const;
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
  // What `e` counts (before its tags are interned or after, alike).
  uint64_t entry_cost(const CapabilityEntry& e) const;
  uint64_t counted_locked() const { return entry_bytes_ + index_.interner().counted_bytes(); }
  // FoldFull when `entry` in place of `replaced` (may be null) would take a
  // peer's entries past the bound; nothing when it fits or does not grow.
  std::optional<TagBudgetError> over_bound(const CapabilityEntry& entry, const CapabilityEntry* replaced) const;
  // over_bound, after pushing out as many entries farther than `entry` as
  // the room takes; pushes out none when they could not make it.
  std::optional<TagBudgetError> make_room(const CapabilityEntry& entry, const FoldKey& key,
                                          const CapabilityEntry* replaced);
  void hold_displaceable(const FoldKey& key, CapabilityEntry& e);
  void drop_displaceable(const FoldKey& key, CapabilityEntry& e);
  // Removes a held entry for `for_publisher`'s; under both locks.
  void displace(const FoldKey& key, NodeId for_publisher, uint8_t distance);

  // Peers' entries a nearer newcomer may push out: farthest first, then
  // the longest unrenewed.
  struct Displaceable {
    uint8_t distance = kFarthestDistance;
    Instant inserted_at{};
    FoldKey key;
    bool operator<(const Displaceable& o) const {
      if (distance != o.distance) return distance > o.distance;
      if (inserted_at != o.inserted_at) return inserted_at < o.inserted_at;
      if (key.publisher != o.key.publisher) return key.publisher < o.key.publisher;
      return key.key_word < o.key.key_word;
    }
  };
  // A node of displaceable_, counted in every entry's cost.
  static constexpr uint64_t kDisplaceableNodeBytes = 32 + sizeof(Displaceable);


  Limits limits_;
  uint64_t entry_bytes_ = 0;  // under both locks: the sum of entry_cost
  // The most counted since the heap was last handed back.
  uint64_t heap_high_ = 0;
  FoldState<CapabilityEntry> state_;
  CapabilityIndex index_;  // under the companion lock
  // Under both locks: the displaceable entries, and the sum of their
  // displace_cost at each distance.
  std::set<Displaceable> displaceable_;
  std::array<uint64_t, 256> displaceable_bytes_{};
};

}  // namespace zev
