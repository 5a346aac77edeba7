/*
 * Answers capability queries by set algebra on slot numbers: add gives a key a slot and puts that
 * number on one list per tag, derived key, region and kind, and lookup intersects the lists a
 * query names. remove finds those lists again from the entry it is handed, so that entry must have
 * the content the slot was added with. The interner keeps separate books: it counts the uses of
 * each tag text, checks both caps before it takes a tag in, and swaps equal texts for one shared
 * string. Neither add nor remove calls it, so the owner has to pair the calls.
 */
#include "core/capabilities/capability_index.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

#include "platform/random.h"

namespace zev {

namespace {
uint64_t string_seed() {
  // Drawn once per process: a table's hashes must not change while it holds elements, though they
  // may differ from run to run.
  static const uint64_t seed = random_u64("FATAL: index seed getrandom failure ({})");
  return seed;
}

// "PREFIX" NAME "." LAST with no further dot in NAME.
bool derived_key_matches(std::string_view key, std::string_view prefix, std::string_view last) {
  if (!key.starts_with(prefix)) return false;
  // For key "model.0.id", prefix "model." and last "id", rest is "0.id" and the part after its
  // first dot matches. "model.a.b.id" leaves "b.id" and fails.
  std::string_view rest = key.substr(prefix.size());
  const size_t dot = rest.find('.');
  return dot != std::string_view::npos && rest.substr(dot + 1) == last;
}
}  // namespace

Postings::Postings() : r_(roaring_bitmap_create()) {}
Postings::~Postings() {
  if (r_) roaring_bitmap_free(r_);
}
// The source is left null, which the destructor and move assignment check for. The other methods
// pass the pointer straight on, so a moved-from list may only be destroyed or assigned to.
Postings::Postings(Postings&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
Postings& Postings::operator=(Postings&& o) noexcept {
  if (this != &o) {
    if (r_) roaring_bitmap_free(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
Postings Postings::copy() const {
  Postings p;
  // The default constructor has already made a bitmap; it would leak if the pointer were simply
  // overwritten.
  roaring_bitmap_free(p.r_);
  p.r_ = roaring_bitmap_copy(r_);
  return p;
}
void Postings::add(uint32_t slot) { roaring_bitmap_add(r_, slot); }
void Postings::remove(uint32_t slot) { roaring_bitmap_remove(r_, slot); }
bool Postings::contains(uint32_t slot) const { return roaring_bitmap_contains(r_, slot); }
bool Postings::empty() const { return roaring_bitmap_is_empty(r_); }
uint64_t Postings::cardinality() const { return roaring_bitmap_get_cardinality(r_); }
void Postings::intersect(const Postings& other) { roaring_bitmap_and_inplace(r_, other.r_); }
void Postings::unite(const Postings& other) { roaring_bitmap_or_inplace(r_, other.r_); }
std::vector<uint32_t> Postings::slots() const {
  // Sized beforehand because the library call writes exactly cardinality() numbers, in ascending
  // order, and does no growing itself.
  std::vector<uint32_t> out(cardinality());
  roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}
size_t Postings::size_in_bytes() const { return roaring_bitmap_size_in_bytes(r_); }

size_t StringHash::operator()(std::string_view s) const {
  return std::hash<std::string_view>{}(s) ^ string_seed();
}

bool CapabilityEntry::same_content(const CapabilityEntry& a, const CapabilityEntry& b) {
  const CapabilityAttributes& x = a.attributes;
  const CapabilityAttributes& y = b.attributes;
  // Tags are compared place by place, so true means equal postings, while the same tags in another
  // order give false.
  if (x.entry_kind != y.entry_kind || x.region != y.region) return false;
  if (x.tags.size() != y.tags.size()) return false;
  for (size_t i = 0; i < x.tags.size(); ++i) {
    // Interned tags share one string, so equal pointers settle most of the work before any text is
    // compared.
    if (x.tags[i] != y.tags[i] && *x.tags[i] != *y.tags[i]) return false;
  }
  return x.hardware == y.hardware;
}

bool TagInterner::all_known(const std::vector<SharedTag>& tags) const {
  // An empty table gives false even for an empty tag list, which sends the caller through plan;
  // with a filled table an empty list counts as known.
  return !items_.empty() && std::all_of(tags.begin(), tags.end(), [&](const SharedTag& t) {
           return items_.contains(std::string_view(*t));
         });
}

TagInterner::Plan TagInterner::plan(const std::vector<SharedTag>& tags,
                                    const std::vector<SharedTag>* replaced) const {
  Plan p;
  std::unordered_set<std::string_view, StringHash, std::equal_to<>> fresh;
  for (const SharedTag& t : tags) {
    if (items_.contains(std::string_view(*t))) continue;
    // A new tag listed twice is charged once, as intern will hold its text only once.
    if (fresh.insert(*t).second) {
      p.new_bytes += t->size();
      p.new_cost += tag_cost(*t);
    }
  }
  p.new_tags = fresh.size();
  if (replaced) {
    std::unordered_map<std::string_view, uint64_t, StringHash, std::equal_to<>> occurrences;
    for (const SharedTag& t : *replaced) ++occurrences[*t];
    std::unordered_set<std::string_view, StringHash, std::equal_to<>> incoming;
    for (const SharedTag& t : tags) incoming.insert(*t);
    for (const auto& [text, n] : occurrences) {
      auto it = items_.find(text);
      // A tag goes away only if the replaced entry holds all its uses and the new one does not
      // bring it back. With a count of 2, replacing an entry that lists it once frees nothing.
      if (it != items_.end() && it->second.count == n && !incoming.contains(text)) {
        ++p.freed_tags;
        p.freed_bytes += text.size();
        p.freed_cost += tag_cost(*it->second.text);
      }
    }
  }
  return p;
}

TagInterner::CostChange TagInterner::cost_change(const std::vector<SharedTag>& tags,
                                                 const std::vector<SharedTag>* replaced) const {
  // Every tag known: nothing is added, and what a replacement frees is left
  // out (the change then looks larger than it is, never smaller).
  if (all_known(tags)) return {};
  const Plan p = plan(tags, replaced);
  return {p.new_cost, p.freed_cost};
}

Status<TagBudgetError> TagInterner::intern(std::vector<SharedTag>& tags,
                                           const std::vector<SharedTag>* replaced) {
  if (!all_known(tags)) {
    const Plan p = plan(tags, replaced);
    // The check is on the state after the swap, so a full table still takes a replacement: 100
    // live, 2 new and 2 freed stay at 100. Adding before subtracting keeps the unsigned sum from
    // dipping below zero.
    const uint64_t tags_after = items_.size() + p.new_tags - p.freed_tags;
    const uint64_t bytes_after = live_bytes_ + p.new_bytes - p.freed_bytes;
    if (tags_after > tag_cap_ || bytes_after > byte_cap_) {
      ++refusals_;
      TagBudgetError e;
      e.kind = TagBudgetError::Kind::Budget;
      e.new_tags = p.new_tags;
      e.new_bytes = p.new_bytes;
      e.live_tags = items_.size();
      e.live_bytes = live_bytes_;
      e.tag_cap = tag_cap_;
      e.byte_cap = byte_cap_;
      return err(e);
    }
  }
  for (SharedTag& t : tags) {
    auto it = items_.find(std::string_view(*t));
    if (it != items_.end()) {
      // The count stops at the maximum; wrapping to 0 would make the next release drop a text
      // still in use.
      if (it->second.count != std::numeric_limits<uint64_t>::max()) ++it->second.count;
      t = it->second.text;
    } else {
      live_bytes_ += t->size();
      counted_bytes_ += tag_cost(*t);
      // The key views the string that the item's own pointer keeps alive, so it stays valid as
      // long as the item.
      items_.emplace(std::string_view(*t), Item{t, 1});
    }
  }
  // Released only after the new tags are counted in: a tag on both lists goes from 1 to 2 and back
  // to 1, instead of being erased and losing its shared text.
  if (replaced) release(*replaced);
  return {};
}

void TagInterner::release(const std::vector<SharedTag>& tags) {
  for (const SharedTag& t : tags) {
    auto it = items_.find(std::string_view(*t));
    // A text not held is ignored; a repeated one gives back one count per occurrence, just as
    // intern took them.
    if (it == items_.end()) continue;
    if (it->second.count <= 1) {
      live_bytes_ -= it->first.size();
      counted_bytes_ -= tag_cost(*it->second.text);
      items_.erase(it);  // the key views the item's own text: erase last
    } else {
      --it->second.count;
    }
  }
}

uint64_t TagInterner::count_of(std::string_view tag) const {
  auto it = items_.find(tag);
  return it == items_.end() ? 0 : it->second.count;
}

uint64_t TagInterner::table_bytes() const {
  // How many tags fit before the table rehashes. With room 13 and 10 tags the result is 13 * 8 / 7
  // = 14 (rounded down), times 25 is 350, plus 160 is 510.
  const uint64_t room = static_cast<uint64_t>(items_.bucket_count() * items_.max_load_factor());
  const uint64_t capacity = std::max<uint64_t>(room, items_.size());
  return capacity * 8 / 7 * 25 + items_.size() * 16;
}

// Works the derived keys out from the entry alone, so add, remove and list_bytes agree on them
// without storing them. The view given to f points into scratch and is overwritten by the next
// key, so f must copy what it keeps. Tags "model.0.id" and "model.1.id" with the same value make f
// run twice on one key.
template <class F>
void CapabilityIndex::for_each_derived(const CapabilityEntry& e, std::string& scratch, F&& f) {
  for (const SharedTag& t : e.attributes.tags) {
    auto v = split_namespaced(*t);
    if (!v || v->ns != TagNamespace::Software) continue;
    if (derived_key_matches(v->key, "model.", "id")) {
      scratch.assign("model:");
    } else if (derived_key_matches(v->key, "tool.", "tool_id")) {
      scratch.assign("tool:");
    } else {
      continue;
    }
    scratch.append(v->value);
    f(std::string_view(scratch));
  }
  const auto& hw = e.attributes.hardware;
  // Either sign is enough: a count of 2 without a vendor gives "gpu:present" alone, and a vendor
  // with count 0 gives both keys.
  if (hw && (hw->gpu_vendor || hw->gpu_count != 0)) {
    scratch.assign("gpu:present");
    f(std::string_view(scratch));
  }
  if (hw && hw->gpu_vendor) {
    scratch.assign("gpu:vendor:");
    scratch.append(*hw->gpu_vendor);
    f(std::string_view(scratch));
  }
}

void CapabilityIndex::add(const FoldKey& key, const CapabilityEntry& entry) {
  uint32_t slot;
  if (auto it = key_to_slot_.find(key); it != key_to_slot_.end()) {
    // A known key keeps its slot, and nothing is taken off the lists of its former content. When
    // the content changes, call remove with the old entry first.
    slot = it->second;
  } else if (!free_.empty()) {
    // Freed slots are used before the table grows, so the slot numbers stay dense.
    slot = free_.back();
    free_.pop_back();
  } else if (slots_.size() < slot_limit_ && slots_.size() < (uint64_t{1} << 32)) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    // Without room the entry is left unindexed and the caller is not told; has_room answers for
    // the slot limit beforehand.
    return;
  }
  slots_[slot] = Slot{true, key};
  key_to_slot_[key] = slot;
  for (const SharedTag& t : entry.attributes.tags) {
    auto it = tags_.find(std::string_view(*t));
    // TagPostings holds the text its map key views, so the key outlives the entry that brought the
    // tag.
    if (it == tags_.end()) it = tags_.emplace(std::string_view(*t), TagPostings{t, Postings()}).first;
    it->second.list.add(slot);
  }
  for_each_derived(entry, scratch_, [&](std::string_view k) {
    auto it = derived_.find(k);
    if (it == derived_.end()) it = derived_.emplace(std::string(k), Postings()).first;
    it->second.add(slot);
  });
  if (entry.attributes.region) {
    auto it = regions_.find(std::string_view(*entry.attributes.region));
    if (it == regions_.end()) it = regions_.emplace(*entry.attributes.region, Postings()).first;
    it->second.add(slot);
  }
  kinds_[entry.attributes.entry_kind].add(slot);
}

void CapabilityIndex::remove(const FoldKey& key, const CapabilityEntry& entry) {
  auto found = key_to_slot_.find(key);
  if (found == key_to_slot_.end()) return;
  const uint32_t slot = found->second;
  for (const SharedTag& t : entry.attributes.tags) {
    auto it = tags_.find(std::string_view(*t));
    // A tag listed twice may have lost its list on the first pass.
    if (it == tags_.end()) continue;
    it->second.list.remove(slot);
    // Empty lists are dropped so that a null from tag_postings means that no entry has the tag.
    if (it->second.list.empty()) tags_.erase(it);
  }
  for_each_derived(entry, scratch_, [&](std::string_view k) {
    auto it = derived_.find(k);
    if (it == derived_.end()) return;
    it->second.remove(slot);
    if (it->second.empty()) derived_.erase(it);
  });
  if (entry.attributes.region) {
    auto it = regions_.find(std::string_view(*entry.attributes.region));
    if (it != regions_.end()) {
      it->second.remove(slot);
      if (it->second.empty()) regions_.erase(it);
    }
  }
  if (auto it = kinds_.find(entry.attributes.entry_kind); it != kinds_.end()) {
    it->second.remove(slot);
    if (it->second.empty()) kinds_.erase(it);
  }
  key_to_slot_.erase(found);
  slots_[slot].occupied = false;
  // Freed last: a slot handed out while its number was still on a list would make the next entry
  // match the old one's tags.
  free_.push_back(slot);
}

uint64_t CapabilityIndex::slot_bytes() {
  return 2 * sizeof(Slot) + hash_node_bytes(sizeof(std::pair<const FoldKey, uint32_t>)) +
         2 * sizeof(uint32_t) + Postings::kValueBytes;
}

uint64_t CapabilityIndex::list_bytes(const CapabilityEntry& entry) const {
  // A derived or region list: map node (link, owned key, list, cached
  // hash), bucket share, the key's text and the list itself.
  auto list = [](size_t key_length) {
    return hash_node_bytes(sizeof(std::string) + sizeof(Postings)) +
           string_heap_bytes(key_length) + Postings::kListBytes;
  };
  uint64_t bytes = 0;
  std::string scratch;
  // A key that two tags share is charged twice, which errs on the high side. The local scratch is
  // needed because a const method cannot write to scratch_.
  for_each_derived(entry, scratch, [&](std::string_view k) { bytes += list(k.size()); });
  if (entry.attributes.region) bytes += list(entry.attributes.region->size());
  return bytes;
}

const Postings* CapabilityIndex::tag_postings(std::string_view tag) const {
  auto it = tags_.find(tag);
  // The pointer leads into the map: it survives the adding of entries, but not the removal of the
  // last entry on the list.
  return it == tags_.end() ? nullptr : &it->second.list;
}

const Postings* CapabilityIndex::derived_postings(std::string_view key) const {
  auto it = derived_.find(key);
  return it == derived_.end() ? nullptr : &it->second;
}

const Postings* CapabilityIndex::region_postings(std::string_view region) const {
  auto it = regions_.find(region);
  return it == regions_.end() ? nullptr : &it->second;
}

const Postings* CapabilityIndex::kind_postings(uint8_t kind) const {
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? nullptr : &it->second;
}

std::optional<FoldKey> CapabilityIndex::key_of_slot(uint32_t slot) const {
  // Slots are reused, so a number kept across a remove may later name another key.
  if (slot >= slots_.size() || !slots_[slot].occupied) return std::nullopt;
  return slots_[slot].key;
}

std::optional<uint32_t> CapabilityIndex::slot_of(const FoldKey& key) const {
  auto it = key_to_slot_.find(key);
  if (it == key_to_slot_.end()) return std::nullopt;
  return it->second;
}

Postings CapabilityIndex::lookup(const CapabilityQuery& q) const {
  std::vector<const Postings*> required;
  bool missing = false;
  auto need = [&](const Postings* p) {
    if (!p) missing = true;
    // A null may land here, but lookup returns on missing before the pointers are followed.
    required.push_back(p);
  };
  for (const std::string& t : q.tags) need(tag_postings(t));
  for (const std::string& d : q.derived) need(derived_postings(d));
  if (q.region) need(region_postings(*q.region));
  if (q.kind) need(kind_postings(*q.kind));
  if (missing) return Postings();
  std::vector<Postings> unions;
  for (const auto& group : q.any_of) {
    Postings u;
    for (const std::string& d : group) {
      if (const Postings* p = derived_postings(d)) u.unite(*p);
    }
    // A group without a single match, or without keys, cannot be met, so the whole answer is
    // empty.
    if (u.empty()) return Postings();
    unions.push_back(std::move(u));
  }
  // Pointers are taken only now, since each push_back above may move the elements of unions.
  for (const Postings& u : unions) required.push_back(&u);
  // A query without conditions matches every occupied slot.
  if (required.empty()) {
    Postings all;
    for (const auto& [_, slot] : key_to_slot_) all.add(slot);
    return all;
  }
  // Smallest list first keeps the intermediate results small.
  std::sort(required.begin(), required.end(),
            [](const Postings* a, const Postings* b) { return a->cardinality() < b->cardinality(); });
  // intersect works in place, so it needs a copy; otherwise a query would cut down the index's own
  // list. With lists {4,7,8,9}, {1,4,7} and {4,7}, work starts from {4,7}.
  Postings result = required.front()->copy();
  for (size_t i = 1; i < required.size() && !result.empty(); ++i) result.intersect(*required[i]);
  return result;
}

std::vector<FoldKey> CapabilityIndex::lookup_keys(const CapabilityQuery& q) const {
  std::vector<FoldKey> keys;
  // slots returns its own vector, so the temporary result list may die here. Keys come in
  // ascending slot order, not key order.
  for (uint32_t slot : lookup(q).slots()) {
    if (auto k = key_of_slot(slot)) keys.push_back(*k);
  }
  return keys;
}

}  // namespace zev
