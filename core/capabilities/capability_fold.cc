/*
 * Keeps announced capabilities keyed by key word and publisher, each with a generation, a deadline
 * and a hop distance. A payload enters through apply_payload, which validates it, rejects stale
 * versions, makes room under the byte bound, interns its tags and then updates the index, the
 * timer wheel, the publisher lists and the entry map together. Entries leave by displacement,
 * publisher removal or expiry, and each of these paths has to undo the same bookkeeping, or the
 * byte count and the index drift from the map. The map and publisher lists are read under
 * core_mu_, the index and interner under companion_mu_; code that needs both takes core_mu_ first.
 */
#include "core/capabilities/capability_fold.h"

#include "platform/duration.h"
#include "platform/heap_bytes.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
// Applies only when a payload carries no ttl_secs; an explicit value, even a short one, is used as
// given.
constexpr Duration kDefaultTtl = std::chrono::seconds(60);
}  // namespace

std::string_view message(ApplyOutcome o) {
  switch (o) {
    case ApplyOutcome::Inserted: return "inserted";
    case ApplyOutcome::Replaced: return "replaced";
    case ApplyOutcome::Stale: return "stale";
  }
  // Reached only by a value outside the enumerators. Without a default case, a compiler can still
  // warn when a new outcome is left out of the switch.
  return "";
}

FoldError FoldError::invalid_generation(NodeId publisher) {
  FoldError e;
  e.kind = Kind::InvalidGeneration;
  e.publisher = publisher;
  return e;
}

FoldError FoldError::payload_refused(NodeId publisher, TagBudgetError refusal) {
  FoldError e;
  e.kind = Kind::PayloadRefused;
  e.publisher = publisher;
  e.refusal = refusal;
  return e;
}

std::string FoldError::message() const {
  switch (kind) {
    case Kind::InvalidGeneration:
      return "invalid generation 0 from publisher " + std::to_string(publisher);
    case Kind::RestoreNonEmpty:
      return "restore refused: fold is non-empty (len=" + std::to_string(entries) + ")";
    case Kind::PayloadRefused:
      return "payload from publisher " + std::to_string(publisher) + " refused: " + refusal.message();
    case Kind::RestoreRefused: return "restore refused, fold unchanged: " + refusal.message();
  }
  return {};
}

// The entry, slot, tag and interner byte limits are handed on to state_ and index_. The total byte
// bound and the keys per publisher are checked in this class, from limits_.
CapabilityFold::CapabilityFold(Clock& clock, Limits limits)
    : Fold(clock, kKind, "fold:cap:"),
      limits_(limits),
      state_(clock.now(), limits.entries),
      index_(limits.slots, limits.tag_cap, limits.byte_cap) {}

// Each refusal here counts twice: once in rejected and once in either the limit or the budget
// counter, as is_limit decides. Generation 0 and stale payloads add to rejected without passing
// through here, so rejected can exceed the sum of the other two.
FoldError CapabilityFold::reject_payload(FoldStats& stats, const FoldObserverSlot& observer,
                                         NodeId publisher, const TagBudgetError& refusal) {
  stats.rejected.fetch_add(1, std::memory_order_relaxed);
  if (refusal.is_limit()) {
    stats.payload_limit_rejections.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats.payload_budget_rejections.fetch_add(1, std::memory_order_relaxed);
  }
  observer.deliver(FoldEvent{refusal.is_limit() ? "payload-limit-rejected" : "payload-budget-rejected",
                             fold_event_key(publisher), refusal.message()});
  return FoldError::payload_refused(publisher, refusal);
}

// Stores absolute levels read from the interner instead of adding differences, so one call after a
// batch of changes is enough. Call it with the companion lock held.
void CapabilityFold::set_interner_levels() {
  const TagInterner& in = index_.interner();
  stats().interned_tags.store(in.distinct(), std::memory_order_relaxed);
  stats().interned_bytes.store(in.live_bytes(), std::memory_order_relaxed);
  stats().interner_table_bytes.store(in.table_bytes(), std::memory_order_relaxed);
}

// The result is kept in counted_bytes when an entry is applied, and that stored number is what
// later gets subtracted from entry_bytes_. Recomputing at removal could give another value if a
// capacity had changed, and the sum would drift.
uint64_t CapabilityFold::entry_cost(const CapabilityEntry& e) const {
  const CapabilityAttributes& a = e.attributes;
  uint64_t bytes = hash_node_bytes(sizeof(std::pair<const FoldKey, CapabilityEntry>));
  bytes += FoldWheel::node_bytes() + PublisherIndex::key_bytes() + CapabilityIndex::slot_bytes();
  bytes += heap_block_bytes(kDisplaceableNodeBytes);
  // Vectors are charged by capacity, because that is what their heap block holds, while the
  // postings are charged per tag actually present.
  bytes += heap_block_bytes(a.tags.capacity() * sizeof(SharedTag)) + a.tags.size() * Postings::kValueBytes;
  bytes += index_.list_bytes(e);
  bytes += heap_block_bytes(a.allowed_nodes.capacity() * sizeof(NodeId));
  bytes += heap_block_bytes(a.allowed_subnets.capacity() * sizeof(ByteArray<16>));
  bytes += heap_block_bytes(a.allowed_groups.capacity() * sizeof(ByteArray<32>));
  for (const auto* text : {&a.region, &a.rtc_bootstrap, &a.rtc_stun_addr}) {
    if (*text) bytes += string_heap_bytes(**text);
  }
  if (a.hardware && a.hardware->gpu_vendor) bytes += string_heap_bytes(*a.hardware->gpu_vendor);
  // A tree node: colour, three links and the pair.
  constexpr uint64_t kTreeNode = 32 + sizeof(std::pair<const std::string, std::string>);
  // With 32-byte strings, a node is 32 + 64 = 96 bytes, and its block max(32, round_up(96 + 8,
  // 16)) = 112 bytes, before the key's and value's own heap bytes.
  for (const auto& [k, v] : a.metadata) {
    bytes += heap_block_bytes(kTreeNode) + string_heap_bytes(k) + string_heap_bytes(v);
  }
  return bytes;
}

// Judges the net growth, not the size of the entry. If the entry and its new tags add 5,000 bytes
// and the replaced one gives back 3,000, only 2,000 must fit between the held bytes and the bound.
// Needs both locks, as it reads entry_bytes_ and the interner.
std::optional<TagBudgetError> CapabilityFold::over_bound(const CapabilityEntry& entry,
                                                         const CapabilityEntry* replaced) const {
  const TagInterner::CostChange tags =
      index_.interner().cost_change(entry.attributes.tags, replaced ? &replaced->attributes.tags : nullptr);
  const uint64_t adds = entry.counted_bytes + tags.added;
  const uint64_t gone = (replaced ? replaced->counted_bytes : 0) + tags.freed;
  // A replacement that does not grow passes even when the fold is already over the bound, which
  // the node's own entries can cause. The test also keeps the unsigned adds - gone below from
  // wrapping.
  if (adds <= gone) return std::nullopt;
  const uint64_t held = counted_locked();
  if (held + (adds - gone) <= limits_.bytes) return std::nullopt;
  return TagBudgetError::fold_full(adds - gone, held, limits_.bytes);
}

// The displace cost charges every tag in full, as if this entry were its last holder, so it is the
// most that pushing the entry out could free. Distance and inserted_at form the sort key in
// displaceable_ and must not change while the entry is held there.
void CapabilityFold::hold_displaceable(const FoldKey& key, CapabilityEntry& e) {
  e.displace_cost = e.counted_bytes;
  for (const SharedTag& t : e.attributes.tags) e.displace_cost += TagInterner::tag_cost(*t);
  displaceable_.insert(Displaceable{e.distance, e.inserted_at, key});
  displaceable_bytes_[e.distance] += e.displace_cost;
  e.displaceable = true;
}

// Call this before changing or erasing an entry, since the set node is found again by the entry's
// current distance and inserted_at. It does nothing for entries that are not held, such as the
// node's own or those marked used.
void CapabilityFold::drop_displaceable(const FoldKey& key, CapabilityEntry& e) {
  if (!e.displaceable) return;
  displaceable_.erase(Displaceable{e.distance, e.inserted_at, key});
  displaceable_bytes_[e.distance] -= e.displace_cost;
  e.displaceable = false;
}

// The caller must pass a copy of the key: drop_displaceable frees the set node that holds the
// original. The publisher and distance are likewise copied first, because the event and the log
// line need them after the entry is erased.
void CapabilityFold::displace(const FoldKey& key, NodeId for_publisher, uint8_t distance) {
  auto it = state_.entries.find(key);
  if (it == state_.entries.end()) return;
  CapabilityEntry& e = it->second;
  const NodeId publisher = e.publisher;
  const unsigned from = e.distance;
  drop_displaceable(key, e);
  state_.wheel.release(e.wheel_node);
  index_.remove(key, e);
  index_.interner().release(e.attributes.tags);
  entry_bytes_ -= e.counted_bytes;
  state_.publishers.forget(publisher, key);
  state_.entries.erase(it);
  stats().displaced.fetch_add(1, std::memory_order_relaxed);
  stats().live.fetch_sub(1, std::memory_order_relaxed);
  observer().deliver(FoldEvent{"entry-displaced", fold_event_key(publisher),
                               "heard at distance " + std::to_string(from) + ", gave way to publisher " +
                                   std::to_string(for_publisher) + " at distance " + std::to_string(distance)});
  ZEV_LOG_COUNTED(::zev::LogLevel::Info, kLogBehaviorCapability,
                  "capability fold: full; a farther entry gave way to a nearer publisher",
                  log_field("displaced", node_id_text(publisher)), log_field("for", node_id_text(for_publisher)),
                  log_field("distance", distance));
}

// Returns nothing when the entry fits, at once or after displacement, and otherwise the refusal.
// It first compares an upper estimate of what farther entries could free with the excess, and only
// then starts to displace.
std::optional<TagBudgetError> CapabilityFold::make_room(const CapabilityEntry& entry, const FoldKey& key,
                                                        const CapabilityEntry* replaced) {
  std::optional<TagBudgetError> full = over_bound(entry, replaced);
  if (!full) return full;
  // A renewal is judged at the nearest its origin was heard, which the
  // copy in hand need not say.
  full->distance = entry.distance;
  // The most the farther entries could free; short of the excess, nothing
  // is pushed out for a newcomer that would be refused all the same.
  uint64_t could = 0;
  // An entry heard at distance 3 may draw on distances 4 to 255. The index is wider than the 8-bit
  // distance, so at 255 the loop starts past the array's end and sums nothing.
  for (size_t d = size_t{entry.distance} + 1; d < displaceable_bytes_.size(); ++d) could += displaceable_bytes_[d];
  // The entry being replaced is part of these sums but is skipped as a victim below, so its cost
  // has to come out again.
  if (replaced && replaced->displaceable && replaced->distance > entry.distance) could -= replaced->displace_cost;
  const uint64_t held = counted_locked();
  // How far the held and new bytes together pass the bound. With 1,000 bytes free and 3,000 new
  // ones the excess is 2,000; the min turns a sum below the bound into 0 instead of a wrapped
  // value.
  const uint64_t excess = held + full->new_bytes - std::min(held + full->new_bytes, limits_.bytes);
  if (could < excess) return full;
  // The set is ordered farthest first, so the loop can stop at the first entry that is not
  // strictly farther. Entries at the newcomer's own distance are never pushed out.
  for (auto it = displaceable_.begin(); full && it != displaceable_.end() && it->distance > entry.distance;) {
    const FoldKey victim = it->key;
    ++it;  // displace drops the victim's node
    // The replaced pointer refers to the entry under this key, so displacing it would leave the
    // pointer dangling for over_bound and for the caller.
    if (victim == key) continue;
    displace(victim, entry.publisher, entry.distance);
    // Asked afresh after each victim, because a tag that another entry still holds frees no bytes
    // and the victim's displace cost may therefore overstate the gain.
    full = over_bound(entry, replaced);
    if (full) full->distance = entry.distance;
  }
  return full;
}

// The checks that need only the payload run before any lock is taken. Under the locks, an existing
// key takes the replacement branch and a new one the insertion branch; both leave the entry map's
// own slot untouched until room and interning have succeeded.
Result<ApplyOutcome, FoldError> CapabilityFold::apply_payload(CapabilityPayload payload,
                                                              FoldAdmission admission) {
  const NodeId publisher = payload.publisher;
  // Refused without an observer event, unlike the payload refusals that go through reject_payload.
  if (payload.generation == 0) {
    stats().rejected.fetch_add(1, std::memory_order_relaxed);
    return err(FoldError::invalid_generation(publisher));
  }
  std::vector<SharedTag>& tags = payload.attributes.tags;
  if (tags.size() > kMaxCapabilityTags) {
    return err(reject_payload(stats(), observer(), publisher,
                              TagBudgetError::too_many_tags(tags.size(), kMaxCapabilityTags)));
  }
  // Stops at the first tag that is too long and reports its index; a tag of exactly the maximum
  // length passes.
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i]->size() > kMaxCapabilityTagBytes) {
      return err(reject_payload(stats(), observer(), publisher,
                                TagBudgetError::tag_too_long(i, tags[i]->size(), kMaxCapabilityTagBytes)));
    }
  }

  // Every method that needs both locks takes them in this order; the reverse order in one place
  // could deadlock against the others.
  std::unique_lock core(core_mu_);
  std::unique_lock companion(companion_mu_);
  const FoldKey key{payload.key_word, publisher};
  auto found = state_.entries.find(key);
  // An equal generation is stale too, so repeats of an announcement change nothing. An unsigned
  // payload never replaces a signed entry: against a signed generation 7, an unsigned generation 8
  // is stale. Stale is returned as an outcome, not as an error, although it counts as rejected.
  if (found != state_.entries.end() &&
      (payload.generation <= found->second.generation ||
       (found->second.attributes.is_signed && !payload.attributes.is_signed))) {
    stats().rejected.fetch_add(1, std::memory_order_relaxed);
    return ApplyOutcome::Stale;
  }

  const Instant now = clock().now();
  CapabilityEntry entry;
  entry.attributes = std::move(payload.attributes);
  entry.inserted_at = now;
  const Duration ttl = payload.ttl_secs ? Duration(std::chrono::seconds(*payload.ttl_secs)) : kDefaultTtl;
  entry.expires_at = saturating_add(now, ttl);
  if (entry.expires_at == Instant::max()) entry.expires_at = now;  // an overflowing TTL expires at once
  entry.publisher = publisher;
  entry.generation = payload.generation;
  entry.ownership = payload.ownership;
  entry.distance = payload.distance;
  // Taken after the attributes have moved in, since the cost is read from them. This number is
  // added to entry_bytes_ below and subtracted again when the entry goes.
  entry.counted_bytes = entry_cost(entry);

  if (found != state_.entries.end()) {
    CapabilityEntry& stored = found->second;
    // Nearest as heard: a farther copy of a newer version does not make
    // the entry easier to push out.
    entry.distance = std::min(entry.distance, stored.distance);
    // Carried over so that a renewal does not make an entry whose publisher answered a call
    // displaceable again.
    entry.used = stored.used;
    if (admission == FoldAdmission::Peer) {
      if (auto full = make_room(entry, key, &stored)) return err(reject_payload(stats(), observer(), publisher, *full));
    }
    // The stored tags are passed along with the new ones, and this branch makes no release call of
    // its own for them.
    auto interned = index_.interner().intern(entry.attributes.tags, &stored.attributes.tags);
    if (!interned.ok()) return err(reject_payload(stats(), observer(), publisher, interned.error()));
    set_interner_levels();
    entry.wheel_node = stored.wheel_node;
    // A renewal with the same content leaves the index alone, so refreshing an entry costs no
    // posting updates. Removal has to come before the overwrite below, while the stored content is
    // still there to be looked up.
    if (!CapabilityEntry::same_content(stored, entry)) {
      index_.remove(key, stored);
      index_.add(key, entry);
    }
    const NodeId old_publisher = stored.publisher;
    entry_bytes_ = entry_bytes_ - stored.counted_bytes + entry.counted_bytes;
    // Records the peak that expire later compares with the held bytes to decide whether to hand
    // heap back.
    heap_high_ = std::max(heap_high_, counted_locked());
    // Must precede the overwrite: afterwards the old distance and inserted_at are gone, and the
    // set node could not be found.
    drop_displaceable(key, stored);
    stored = std::move(entry);
    if (admission == FoldAdmission::Peer && !stored.used) hold_displaceable(key, stored);
    // The wheel node was taken over from the stored entry, so the existing timer is moved to the
    // new deadline instead of a second one being scheduled.
    state_.wheel.reschedule(stored.wheel_node, stored.expires_at);
    if (old_publisher != publisher) state_.publishers.forget(old_publisher, key);
    state_.publishers.note(publisher, key);
    stats().replaced.fetch_add(1, std::memory_order_relaxed);
    send_change();
    return ApplyOutcome::Replaced;
  }

  // The wheel, publisher and slot limits bind both admissions and are checked before make_room, so
  // a newcomer refused by one of them has pushed nothing out.
  if (!state_.wheel.has_room(state_.entry_limit)) {
    return err(reject_payload(stats(), observer(), publisher, TagBudgetError::index_full(state_.entry_limit)));
  }
  const auto* held = state_.publishers.keys_of(publisher);
  // A publisher already holding exactly the limit gets no further key, but it can still replace
  // the ones it has.
  if (held && held->size() >= limits_.keys_per_publisher) {
    return err(reject_payload(stats(), observer(), publisher,
                              TagBudgetError::index_full(limits_.keys_per_publisher)));
  }
  if (!index_.has_room()) {
    return err(reject_payload(stats(), observer(), publisher, TagBudgetError::index_full(index_.slot_limit())));
  }
  if (admission == FoldAdmission::Peer) {
    if (auto full = make_room(entry, key, nullptr)) return err(reject_payload(stats(), observer(), publisher, *full));
  }
  // The last step that can refuse the entry. It is not yet in the index, the wheel or the map, so
  // a refusal here has nothing of it to take out.
  auto interned = index_.interner().intern(entry.attributes.tags, nullptr);
  if (!interned.ok()) return err(reject_payload(stats(), observer(), publisher, interned.error()));
  index_.add(key, entry);
  entry_bytes_ += entry.counted_bytes;
  heap_high_ = std::max(heap_high_, counted_locked());
  set_interner_levels();
  state_.publishers.note(publisher, key);
  // The wheel node and the displaceable marks are written into the local entry, so both must be
  // set before it is moved into the map.
  entry.wheel_node = state_.wheel.schedule(key, entry.expires_at);
  if (admission == FoldAdmission::Peer) hold_displaceable(key, entry);
  state_.entries.emplace(key, std::move(entry));
  stats().live.fetch_add(1, std::memory_order_relaxed);
  stats().inserted.fetch_add(1, std::memory_order_relaxed);
  send_change();
  return ApplyOutcome::Inserted;
}

// Returns a copy, which stays usable after the lock is released and the stored entry changes or
// goes.
std::optional<CapabilityEntry> CapabilityFold::find_entry(const FoldKey& key) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(key);
  if (it == state_.entries.end()) return std::nullopt;
  return it->second;
}

size_t CapabilityFold::retract_ownership_below_floor(const ByteArray<32>& org, NodeId node,
                                                     uint32_t floor) {
  {
    // A cheap look under the shared lock first. It is released before the exclusive lock is taken,
    // so the publisher's keys must be looked up again below.
    std::shared_lock peek(core_mu_);
    if (state_.publishers.keys_of(node) == nullptr) return 0;
  }
  size_t count = 0;
  {
    std::unique_lock core(core_mu_);
    const auto* keys = state_.publishers.keys_of(node);
    if (keys == nullptr) return 0;
    for (const FoldKey& key : *keys) {
      auto it = state_.entries.find(key);
      if (it == state_.entries.end()) continue;
      std::optional<OwnershipProjection>& own = it->second.ownership;
      // Strictly below: with a floor of 5, a projection of generation 4 is removed and one of
      // generation 5 stays.
      if (own && own->org == org && own->generation < floor) {
        own.reset();
        ++count;
      }
    }
    if (count > 0) {
      ++state_.change_counter;
      if (auto stamp = state_.publishers.stamp_of(node)) {
        // The release store lets a reader that acquires the new value also see the writes made
        // before it.
        stamp->store(state_.change_counter, std::memory_order_release);
      }
    }
  }
  if (count == 0) return 0;
  // The observer and the waiters are told after the block above has released the lock, so their
  // work does not run under core_mu_.
  observer().deliver(FoldEvent{"ownership-retracted", fold_event_key(node),
                               "ownership retracted under org " + hex_encode(org) + " at floor " +
                                   std::to_string(floor) + " (" + std::to_string(count) +
                                   " entries)"});
  send_change();
  return count;
}

// Repeats the bookkeeping of displace for each key, but entries marked used and the node's own go
// as well.
size_t CapabilityFold::remove_publisher(NodeId publisher) {
  size_t removed = 0;
  {
    std::unique_lock core(core_mu_);
    std::unique_lock companion(companion_mu_);
    // take hands over the publisher's whole key list, so the loop needs no forget for each key.
    for (const FoldKey& key : state_.publishers.take(publisher)) {
      auto it = state_.entries.find(key);
      if (it == state_.entries.end()) continue;
      drop_displaceable(key, it->second);
      state_.wheel.release(it->second.wheel_node);
      index_.remove(key, it->second);
      index_.interner().release(it->second.attributes.tags);
      entry_bytes_ -= it->second.counted_bytes;
      state_.entries.erase(it);
      stats().removed.fetch_add(1, std::memory_order_relaxed);
      stats().live.fetch_sub(1, std::memory_order_relaxed);
      ++removed;
    }
    if (removed > 0) set_interner_levels();
  }
  if (removed > 0) send_change();
  return removed;
}

// The shared pass finds out whether anything would change, so repeated answers from a publisher
// whose entries are all marked avoid the exclusive locks.
void CapabilityFold::note_used(NodeId publisher) {
  {
    std::shared_lock peek(core_mu_);
    const auto* keys = state_.publishers.keys_of(publisher);
    if (keys == nullptr) return;
    bool unused = false;
    for (const FoldKey& k : *keys) {
      auto it = state_.entries.find(k);
      if (it != state_.entries.end() && !it->second.used) unused = true;
    }
    if (!unused) return;
  }
  std::unique_lock core(core_mu_);
  std::unique_lock companion(companion_mu_);
  // Looked up again because entries may have come or gone between the two locks.
  if (const auto* keys = state_.publishers.keys_of(publisher)) {
    for (const FoldKey& k : *keys) {
      auto it = state_.entries.find(k);
      if (it == state_.entries.end()) continue;
      // Has to come out of displaceable_ here, since make_room picks victims from that set and
      // does not look at the used flag.
      drop_displaceable(k, it->second);
      it->second.used = true;
    }
  }
}

// The first callback undoes the accounting of one expired entry; the second refreshes the interner
// levels and decides whether enough was let go to trim the heap. The trim itself waits until
// expire_pass has returned.
ExpiryPass CapabilityFold::expire(Instant now) {
  bool trim = false;
  const ExpiryPass pass = expire_pass(
      state_, now,
      [this](const FoldKey& key, CapabilityEntry& e) {
        drop_displaceable(key, e);
        index_.remove(key, e);
        index_.interner().release(e.attributes.tags);
        entry_bytes_ -= e.counted_bytes;
      },
      [this, &trim] {
        set_interner_levels();
        const uint64_t held = counted_locked();
        // With a peak of 30 MiB and 21 MiB still held, the drop of 9 MiB passes the 8 MiB step,
        // and the peak restarts at 21 MiB. The min keeps the subtraction from wrapping when more
        // is held than the recorded peak.
        if (heap_high_ - std::min(heap_high_, held) >= kTrimStep) {
          trim = true;
          heap_high_ = held;
        }
      });
  // Freed blocks stay with the allocator otherwise, and a flood's worth of
  // them would stay resident long after its entries went.
  if (trim) return_free_heap();
  return pass;
}

std::vector<FoldKey> CapabilityFold::lookup(const CapabilityQuery& q) const {
  std::shared_lock core(core_mu_);
  std::shared_lock companion(companion_mu_);
  stats().queries.fetch_add(1, std::memory_order_relaxed);
  return index_.lookup_keys(q);
}

// Joins the tags of all the node's entries without removing duplicates, so a tag present in two of
// them appears twice. The texts are copied and do not depend on the lock.
std::vector<std::string> CapabilityFold::tags_of(NodeId node) const {
  std::shared_lock core(core_mu_);
  std::vector<std::string> tags;
  if (const auto* keys = state_.publishers.keys_of(node)) {
    for (const FoldKey& k : *keys) {
      auto it = state_.entries.find(k);
      if (it == state_.entries.end()) continue;
      for (const SharedTag& t : it->second.attributes.tags) tags.push_back(*t);
    }
  }
  return tags;
}

// Reads only the entry under key word 0. A node that holds entries solely under other key words
// yields nothing here, although tags_of would list their tags.
std::optional<PeerCapabilityView> CapabilityFold::peer_view(NodeId node) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(FoldKey{0, node});
  if (it == state_.entries.end()) return std::nullopt;
  const CapabilityEntry& e = it->second;
  PeerCapabilityView v;
  v.tags.reserve(e.attributes.tags.size());
  for (const SharedTag& t : e.attributes.tags) v.tags.push_back(*t);
  v.metadata = e.attributes.metadata;
  v.hardware = e.attributes.hardware;
  v.reflex_addr = e.attributes.reflex_addr;
  v.generation = e.generation;
  v.is_signed = e.attributes.is_signed;
  return v;
}

std::optional<uint64_t> CapabilityFold::entry_generation(NodeId node) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(FoldKey{0, node});
  if (it == state_.entries.end()) return std::nullopt;
  return it->second.generation;
}

// Looks at key word 0 only, like peer_view, but gives the tags in parsed form.
std::optional<CapabilitySet> CapabilityFold::peer_set(NodeId node) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(FoldKey{0, node});
  if (it == state_.entries.end()) return std::nullopt;
  const CapabilityEntry& e = it->second;
  CapabilitySet set;
  for (const SharedTag& t : e.attributes.tags) {
    // Stored tags were read from a verified announcement; one that no
    // longer parses is left out rather than guessed at.
    if (auto tag = CapabilityTag::parse(*t)) set.tags.insert(std::move(tag).value());
  }
  set.metadata = e.attributes.metadata;
  return set;
}

// An empty result means either that there is no entry under key word 0 or that the entry names no
// address; callers cannot tell the two apart.
std::optional<SocketAddr> CapabilityFold::announced_reflex(NodeId node) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(FoldKey{0, node});
  if (it == state_.entries.end()) return std::nullopt;
  return it->second.attributes.reflex_addr;
}

// Both locks are held so that the entry bytes and the interner's bytes belong to the same moment.
uint64_t CapabilityFold::counted_bytes() const {
  std::shared_lock core(core_mu_);
  std::shared_lock companion(companion_mu_);
  return counted_locked();
}

size_t CapabilityFold::size() const {
  std::shared_lock core(core_mu_);
  return state_.entries.size();
}

std::optional<uint32_t> CapabilityFold::slot_of(const FoldKey& key) const {
  std::shared_lock core(core_mu_);
  std::shared_lock companion(companion_mu_);
  return index_.slot_of(key);
}

uint64_t CapabilityFold::interned_tags() const {
  std::shared_lock core(core_mu_);
  std::shared_lock companion(companion_mu_);
  return index_.interner().distinct();
}

// Hands out the stamp into which retract_ownership_below_floor stores the change counter. That
// method tests the result of stamp_of before using it, and callers should do the same.
PublisherIndex::Stamp CapabilityFold::change_stamp(NodeId publisher) const {
  std::shared_lock core(core_mu_);
  return state_.publishers.stamp_of(publisher);
}

}  // namespace zev
