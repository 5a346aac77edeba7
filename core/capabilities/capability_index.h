// The searchable side of the capability fold: every entry owns a slot, and
// compressed bitmaps of slot numbers are kept per exact tag, per derived key
// ("model:", "tool:", "gpu:present", "gpu:vendor:"), per region and per
// entry kind. The tag interner stores each distinct tag text once with a
// reference count and enforces the node-wide tag budget.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/capabilities/capability_payload.h"
#include "core/capabilities/capability_set.h"
#include "core/capabilities/fold_wheel.h"
#include "platform/clock.h"
#include "platform/heap_bytes.h"
#include "platform/result.h"

struct roaring_bitmap_s;

namespace zev {

// A compressed bitmap of 32-bit slot numbers.
class Postings {
 public:
  // What a list holding one slot spends (the bitmap, its container array
  // and one container; measured on this build's library), and what each
  // further slot number adds at most (two bytes in an array container that
  // may have grown to twice its size, or a bitmap container's share).
  static constexpr uint64_t kListBytes = 160;
  static constexpr uint64_t kValueBytes = 4;

  Postings();
  ~Postings();
  Postings(Postings&& o) noexcept;
  Postings& operator=(Postings&& o) noexcept;
  Postings(const Postings&) = delete;
  Postings& operator=(const Postings&) = delete;
  Postings copy() const;

  void add(uint32_t slot);
  void remove(uint32_t slot);
  bool contains(uint32_t slot) const;
  bool empty() const;
  uint64_t cardinality() const;
  void intersect(const Postings& other);
  void unite(const Postings& other);
  std::vector<uint32_t> slots() const;
  size_t size_in_bytes() const;

 private:
  roaring_bitmap_s* r_;
};

// The stored value of the capability fold.
struct CapabilityEntry {
  CapabilityAttributes attributes;
  std::optional<OwnershipProjection> ownership;
  Instant inserted_at{};
  Instant expires_at{};
  NodeId publisher = 0;
  uint64_t generation = 0;
  uint32_t wheel_node = kNoWheelNode;
  // What the entry counts against the fold's byte bound, its tags' shared
  // texts apart (the capability fold's entry_cost).
  uint64_t counted_bytes = 0;
  // How far the publisher was heard, the nearest of its payloads (the
  // announcement's hop count as received; kFarthestDistance when unknown).
  uint8_t distance = kFarthestDistance;
  // A call to the publisher was answered: no flood pushes the entry out.
  bool used = false;
  // A peer's entry that a nearer newcomer may push out past the bound, and
  // the most that would free (counted_bytes and every tag as its own).
  bool displaceable = false;
  uint64_t displace_cost = 0;

  // Whether two entries yield exactly the same postings.
  static bool same_content(const CapabilityEntry& a, const CapabilityEntry& b);
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};

class TagInterner {
 public:
  static constexpr uint64_t kTagCap = 1'000'000;
  static constexpr uint64_t kByteCap = 64ull << 20;
  // What each distinct tag costs beside its text: its shared holder (64),
  // the interner's map node (64) and bucket share (16), the tag postings'
  // map node (64) and bucket share (16), and its posting list.
  static constexpr uint64_t kTagFixedBytes = 64 + 64 + 16 + 64 + 16 + Postings::kListBytes;
  static uint64_t tag_cost(const std::string& text) { return kTagFixedBytes + string_heap_bytes(text); }

  TagInterner(uint64_t tag_cap = kTagCap, uint64_t byte_cap = kByteCap)
      : tag_cap_(tag_cap), byte_cap_(byte_cap) {}

  // Counts `tags` in (each element becomes the shared interned text) and
  // `replaced` out; refuses with Budget and changes nothing but the refusal
  // count when the distinct tags would pass a cap.
  Status<TagBudgetError> intern(std::vector<SharedTag>& tags, const std::vector<SharedTag>* replaced);
  void release(const std::vector<SharedTag>& tags);

  // What intern(tags, replaced) would add to counted_bytes() and take from
  // it, by tag_cost of the tags it would hold first and those it would let go.
  struct CostChange {
    uint64_t added = 0;
    uint64_t freed = 0;
  };
  CostChange cost_change(const std::vector<SharedTag>& tags, const std::vector<SharedTag>* replaced) const;

  uint64_t distinct() const { return items_.size(); }
  uint64_t live_bytes() const { return live_bytes_; }
  // The sum of tag_cost over the distinct tags held.
  uint64_t counted_bytes() const { return counted_bytes_; }
  uint64_t refusals() const { return refusals_; }
  uint64_t count_of(std::string_view tag) const;
  // floor((distinct + spare) * 8 / 7) * 25 + distinct * 16.
  uint64_t table_bytes() const;

 private:
  struct Item {
    SharedTag text;
    uint64_t count = 0;
  };
  // The distinct tags intern would add and those it would free.
  struct Plan {
    uint64_t new_tags = 0, new_bytes = 0, new_cost = 0;
    uint64_t freed_tags = 0, freed_bytes = 0, freed_cost = 0;
  };
  bool all_known(const std::vector<SharedTag>& tags) const;
  Plan plan(const std::vector<SharedTag>& tags, const std::vector<SharedTag>* replaced) const;

  uint64_t tag_cap_;
  uint64_t byte_cap_;
  uint64_t live_bytes_ = 0;
  uint64_t counted_bytes_ = 0;
  uint64_t refusals_ = 0;
  std::unordered_map<std::string_view, Item, StringHash, std::equal_to<>> items_;
};

// What a fold query asks for: every tag and every derived key of `derived`,
// at least one key of each group in `any_of`, and the region and kind when
// given. A required key without a list makes the answer empty.
struct CapabilityQuery {
  std::vector<std::string> tags;
  std::vector<std::string> derived;
  std::vector<std::vector<std::string>> any_of;
  std::optional<std::string> region;
  std::optional<uint8_t> kind;
};

class CapabilityIndex {
 public:
  static constexpr uint64_t kSlotLimit = 0xFFFFFFFF;

  explicit CapabilityIndex(uint64_t slot_limit = kSlotLimit, uint64_t tag_cap = TagInterner::kTagCap,
                           uint64_t byte_cap = TagInterner::kByteCap)
      : slot_limit_(slot_limit), interner_(tag_cap, byte_cap) {}

  // A slot can be had: a free one or room below the slot limit.
  bool has_room() const { return !free_.empty() || slots_.size() < slot_limit_; }
  uint64_t slot_limit() const { return slot_limit_; }
  // What one occupied slot costs: its place in the slot table (which never
  // shrinks and may have doubled), its key map node and bucket share, its
  // place on the free-slot stack, and its number in its kind's list.
  static uint64_t slot_bytes();
  void add(const FoldKey& key, const CapabilityEntry& entry);
  void remove(const FoldKey& key, const CapabilityEntry& entry);
  // What the entry's derived keys and region may cost the postings: a whole
  // list each (map node, bucket share, owned key text, list), whether or
  // not another entry shares it.
  uint64_t list_bytes(const CapabilityEntry& entry) const;

  TagInterner& interner() { return interner_; }
  const TagInterner& interner() const { return interner_; }

  // The reads of a fold query.
  const Postings* tag_postings(std::string_view tag) const;
  const Postings* derived_postings(std::string_view key) const;
  const Postings* region_postings(std::string_view region) const;
  const Postings* kind_postings(uint8_t kind) const;
  std::optional<FoldKey> key_of_slot(uint32_t slot) const;
  std::optional<uint32_t> slot_of(const FoldKey& key) const;
  // Intersects the lists the query names.
  Postings lookup(const CapabilityQuery& q) const;
  std::vector<FoldKey> lookup_keys(const CapabilityQuery& q) const;

  size_t tag_lists() const { return tags_.size(); }
  size_t derived_lists() const { return derived_.size(); }
  size_t occupied() const { return key_to_slot_.size(); }

 private:
  struct Slot {
    bool occupied = false;
    FoldKey key;
  };
  struct TagPostings {
    SharedTag text;
    Postings list;
  };
  template <class F>
  static void for_each_derived(const CapabilityEntry& e, std::string& scratch, F&& f);

  uint64_t slot_limit_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::unordered_map<FoldKey, uint32_t, FoldKeyHash> key_to_slot_;
  std::string scratch_;
  std::unordered_map<std::string_view, TagPostings, StringHash, std::equal_to<>> tags_;
  TagInterner interner_;
  std::unordered_map<std::string, Postings, StringHash, std::equal_to<>> derived_;
  std::unordered_map<std::string, Postings, StringHash, std::equal_to<>> regions_;
  std::unordered_map<uint8_t, Postings> kinds_;
};

}  // namespace zev
