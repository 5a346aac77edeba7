/*
 * Opens a floor file under its `.lock` sidecar, keeps one live store per sidecar identity, and
 * merges bundles into file and memory. Opening resolves the path, takes the sidecar lock, reads or
 * creates the file and registers the floors; applying a bundle rereads the file under the same
 * lock, writes, publishes and then notifies. Poison links the two paths: a write whose directory
 * flush failed marks the path, and a later open or apply must flush and reread before clearing it.
 * The sidecar lock comes before the write mutex, and listeners run after both are released.
 */
#include "core/org/revocation_store.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/identity/state_files.h"
#include "core/org/org_text.h"
#include "core/org/revocation_adoption.h"
#include "core/org/revocation_state_file.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {
namespace {
using Kind = RevocationStoreError::Kind;
using Handle = RevocationStore::Handle;

// The gates the calling thread is inside, innermost last.
thread_local std::vector<const ListenerGate*> t_entered_gates;

// Stores are held weakly, so the registry keeps none alive. `bindings` remembers the identity each
// path was opened under, which is what exposes a replaced sidecar. `mu` guards both maps.
struct LiveRegistry {
  std::mutex mu;
  std::map<SidecarIdentity, std::weak_ptr<RevocationStore>> stores;
  std::map<std::string, SidecarIdentity> bindings;
};

LiveRegistry& live_registry() {
  static LiveRegistry r;
  return r;
}

// Device and inode name the lock file, so two paths that reach the same sidecar share one store.
// If fstat fails, the path stands in.
SidecarIdentity sidecar_identity(FileOps& ops, int fd, const std::string& path) {
  auto st = ops.fstat(fd);
  if (st.ok()) return SidecarIdentity{SidecarIdentity::Inode{st->dev, st->ino}, {}};
  return SidecarIdentity{std::nullopt, path};
}

Result<StateLock, RevocationStoreError> lock_state(const std::string& path, FileOps& ops) {
  auto lock = StateLock::open(path, ops);
  if (!lock.ok()) return err(RevocationStoreError::with_path(Kind::StateIo, path, lock.error().detail));
  return std::move(*lock);
}

// Retries the directory flush that a durability-uncertain write left undone. On failure the poison
// stays and callers stop before they read or write the state.
Status<RevocationStoreError> flush_parent_for_recovery(const std::string& path, FileOps& ops) {
  auto s = sync_parent_directory(path, ops);
  if (!s.ok()) {
    ZEV_LOG_ERROR(kLogOrgRevocation, "revocation-state durability recovery failed; path remains poisoned",
                  log_field("path", path), log_field("error", s.error().message()));
    return err(RevocationStoreError::with_path(Kind::PathPoisoned, path));
  }
  return {};
}

// A live store is marked through its own poison lock, which keeps the mark from landing in the
// middle of a run_if_published() action. The registry mutex is dropped before that call, so the
// two locks are not nested here.
bool mark_poisoned_by_identity(const SidecarIdentity& identity, const std::string& path) {
  Handle store;
  {
    LiveRegistry& r = live_registry();
    std::lock_guard lock(r.mu);
    auto it = r.stores.find(identity);
    if (it != r.stores.end()) store = it->second.lock();
  }
  if (store) return store->mark_poisoned();
  return mark_revocation_poisoned(identity, path);
}

// The steps both openings share; `adoption` adds the creation of a missing
// file under MayBeFresh.
Result<Handle, RevocationStoreError> open_store(const std::string& given, bool adoption,
                                                StateExpectation expect, FileOps& ops,
                                                std::optional<FloorMap> read_before) {
  if (adoption) {
    const std::string parent = containing_directory(given);
    if (parent != ".") {
      // Owner-only, like the authority directory it lives in.
      auto dir = AuthorityFileStore::check_directory(parent, ops);
      if (!dir.ok()) {
        return err(RevocationStoreError::with_path(Kind::StateIo, given, dir.error().detail));
      }
    }
  }
  ZEV_TRY_ASSIGN(const std::string p, canonical_backing_path(given, ops));
  // Asked before lock_state(), which creates a missing sidecar; afterwards the answer would be yes
  // every time. A sidecar without a state file is treated as lost state, not as a first run.
  const bool sidecar_predates_us = adoption && ops.lstat(p + ".lock").ok();
  ZEV_TRY_ASSIGN(StateLock lock, lock_state(p, ops));
  // Taken from the descriptor that holds the lock, so it describes the file really locked even if
  // the path is replaced meanwhile.
  const SidecarIdentity identity = sidecar_identity(ops, lock.fd(), p);
  const bool recovering = is_revocation_poisoned(identity, p);
  if (recovering) ZEV_TRY(flush_parent_for_recovery(p, ops));

  FloorMap loaded;
  // A poisoned path is cleared only after a read under this lock.
  if (read_before && !recovering) {
    // If a store is already live, publish() takes the per-pair maximum, so an older read handed in
    // by the caller cannot lower it.
    loaded = std::move(*read_before);
  } else {
    auto bytes = read_persisted_state_file(p, ops);
    if (bytes.ok()) {
      auto parsed = parse_persisted_state(*bytes, p);
      if (!parsed.ok()) {
        if (!adoption) ZEV_LOG_ERROR(kLogOrgRevocation, parsed.error().message());
        return err(parsed.error());
      }
      loaded = std::move(*parsed);
    } else if (bytes.error().not_found()) {
      const auto missing = RevocationStoreError::with_path(Kind::StateFileMissing, p);
      if (!adoption) {
        ZEV_LOG_ERROR(kLogOrgRevocation, missing.message());
        return err(missing);
      }
      // Only MayBeFresh without an earlier sidecar gets past this point. MustExist is refused even
      // when no sidecar was there, and MayBeFresh is refused when one was.
      if (expect == StateExpectation::MustExist || sidecar_predates_us) {
        ZEV_LOG_ERROR(kLogOrgRevocation,
                      fill_text("{}; refusing to re-create it as EMPTY \u2014 that would discard "
                                "every revocation floor and re-admit every certificate this org "
                                "has revoked. Restore the state file from backup, or remove the "
                                "whole authority directory to provision deliberately from "
                                "scratch.",
                                {missing.message()}),
                      log_field("sidecar_predates_us", sidecar_predates_us),
                      log_field("expect", debug_name(expect)));
        return err(missing);
      }
      // `loaded` stays empty after this write and so matches the new file.
      const AtomicWriteOutcome w = atomic_write_file(p, serialize_persisted_state({}), ops);
      if (w.kind == AtomicWriteOutcome::Kind::NotPublished) {
        return err(RevocationStoreError::with_path(Kind::StateIo, p, w.message));
      }
      // The file is in place, but its directory entry may not survive a crash. The mark makes the
      // next open in this process flush and reread.
      if (w.kind == AtomicWriteOutcome::Kind::PublishedUnsynced) {
        mark_poisoned_by_identity(identity, p);
        return err(RevocationStoreError::with_path(Kind::DurabilityUncertain, p, w.message));
      }
    } else {
      return err(RevocationStoreError::with_path(Kind::StateIo, p, bytes.error().message));
    }
  }

  // Registered while the sidecar lock is still held, so no other holder of that lock can change
  // the file between our read and the publish.
  ZEV_TRY_ASSIGN(auto registered, register_revocation_store(identity, p, std::move(loaded)));
  auto& [store, raised] = registered;
  if (recovering) store->clear_poison_after_recovery();
  // Callbacks can be slow or reopen the same file, so the lock goes first. A recovery that raised
  // floors calls the listeners twice: once with the raised pairs, once with an empty list.
  lock.release();
  store->notify_floor_rise(raised);
  if (recovering) store->notify_floor_republish();
  return store;
}

}  // namespace

std::string_view debug_name(StateExpectation e) {
  return e == StateExpectation::MayBeFresh ? "MayBeFresh" : "MustExist";
}

// ---- listener gates ----

bool ListenerGate::enter() {
  {
    // Checking and counting are one step under the mutex: either close_and_drain() sees this call
    // in in_flight_, or this call sees closed_.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++in_flight_;
  }
  // The list is thread-local and needs no lock. A gate appears twice when a callback sets off its
  // own listener again.
  t_entered_gates.push_back(this);
  return true;
}

// Each successful enter() needs exactly one leave() on the same thread; a missing one would keep
// the count above zero and a drain waiting forever.
void ListenerGate::leave() {
  auto it = std::find(t_entered_gates.rbegin(), t_entered_gates.rend(), this);
  // `std::next(it).base()` is the forward iterator to the element `it` refers to. In [A, B, A] the
  // search for A stops at the last one, and index 2 is erased, not index 0.
  if (it != t_entered_gates.rend()) t_entered_gates.erase(std::next(it).base());
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) cv_.notify_all();
}

// A callback that releases its own subscription would wait for itself, so a thread found inside
// the gate closes it and returns at once; callbacks on other threads may then still be running. In
// the other case none is running on return, and enter() admits no more.
void ListenerGate::close_and_drain() {
  const bool inside = std::count(t_entered_gates.begin(), t_entered_gates.end(), this) != 0;
  std::unique_lock lock(mu_);
  closed_ = true;
  if (!inside) cv_.wait(lock, [&] { return in_flight_ == 0; });
}

// The old listener must be released before its members are overwritten, or it would stay
// registered with an open gate. Moving leaves `o` with a null gate, so its own release() does
// nothing.
ListenerSubscription& ListenerSubscription::operator=(ListenerSubscription&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::move(o.store_);
    gate_ = std::move(o.gate_);
    id_ = o.id_;
  }
  return *this;
}

// A null gate marks an empty, moved-from or already released subscription. Closing the gate also
// stops notifications that copied the listener list earlier, which unregistering alone would not.
// The store may already be gone, since it is held weakly.
void ListenerSubscription::release() {
  if (!gate_) return;
  gate_->close_and_drain();
  if (auto store = store_.lock()) store->unregister(id_);
  gate_.reset();
  store_.reset();
}

// ---- the store ----

RevocationStore::RevocationStore(std::string path, SidecarIdentity identity, FloorMap floors)
    : path_(std::move(path)),
      identity_(std::move(identity)),
      floors_(std::make_shared<const FloorMap>(std::move(floors))) {}

Result<Handle, RevocationStoreError> RevocationStore::open_for_adoption(const std::string& path,
                                                                       StateExpectation expect,
                                                                       FileOps& ops) {
  return open_store(path, true, expect, ops, std::nullopt);
}

Result<Handle, RevocationStoreError> RevocationStore::open_existing(const std::string& path,
                                                                   FileOps& ops) {
  // With adoption off, a missing file is refused before `expect` is looked at, so the value passed
  // here has no effect.
  return open_store(path, false, StateExpectation::MustExist, ops, std::nullopt);
}

// Uses floors the caller has already read, instead of reading the file again. On a poisoned path
// they are ignored and the file is reread under the lock.
Result<Handle, RevocationStoreError> open_store_for_adoption_from(const std::string& path,
                                                                  StateExpectation expect,
                                                                  FloorMap read_before, FileOps& ops) {
  return open_store(path, true, expect, ops, std::move(read_before));
}

// Takes neither the sidecar lock nor write_mutex(), so the caller must hold them. It does not
// notify either: the raised pairs and the recovery flag are returned for the caller to announce.
// With `changed` false the file is left alone, but the map is still published.
Result<PersistedFloors, RevocationStoreError> persist_merged_floors(RevocationStore& store, FloorMap merged,
                                                                    bool changed, FileOps& ops) {
  const std::string& path = store.path();
  const bool recovering = store.poisoned();
  if (recovering) ZEV_TRY(flush_parent_for_recovery(path, ops));
  if (changed) {
    const AtomicWriteOutcome w = atomic_write_file(path, serialize_persisted_state(merged), ops);
    if (w.kind == AtomicWriteOutcome::Kind::NotPublished) {
      return err(RevocationStoreError::with_path(Kind::StateIo, path, w.message));
    }
    if (w.kind == AtomicWriteOutcome::Kind::PublishedUnsynced) {
      // The file already carries the new floors, so memory follows although an error is returned.
      // Marking first means that no reader sees the new generation while the path is still
      // unmarked.
      store.mark_poisoned();
      store.publish(std::move(merged));
      const auto e = RevocationStoreError::with_path(Kind::DurabilityUncertain, path, w.message);
      ZEV_LOG_ERROR(kLogOrgRevocation, e.message());
      return err(e);
    }
  }
  PersistedFloors out{store.publish(std::move(merged)), recovering};
  if (recovering) store.clear_poison_after_recovery();
  return out;
}

// The lock covers only the pointer copy. The map is never modified after publication, so callers
// may read it unlocked while later publishes swap in another.
SharedFloorMap RevocationStore::floors_snapshot() const {
  std::shared_lock lock(view_mu_);
  return floors_;
}

// Taken under one lock, the map, generation and frozen flag belong to the same publish.
RevocationViewSnapshot RevocationStore::view() const {
  std::shared_lock lock(view_mu_);
  return {floors_, publication_generation_, generation_frozen_.load()};
}

bool RevocationStore::poisoned() const { return is_revocation_poisoned(identity_, path_); }

void RevocationStore::set_publication_generation_for_testing(uint64_t g) {
  std::unique_lock lock(view_mu_);
  publication_generation_ = g;
}

std::vector<RaisedFloor> RevocationStore::publish(FloorMap loaded) {
  std::unique_lock lock(view_mu_);
  const FloorMap& old = *floors_;
  // Afterwards `loaded` holds the per-pair maximum. With 7 in the live view and 5 loaded, the pair
  // ends at 7, counts as behind, and is not reported as raised.
  const size_t behind = raise_floors(loaded, old);
  if (behind > 0) {
    ZEV_LOG_ERROR(kLogOrgRevocation,
                  fill_text("org revocation: the persisted state is BEHIND the enforced view for "
                            "{} floor(s); the live view is preserved, but disk will re-persist "
                            "the weaker base and a restart would roll those floors back. Restore "
                            "the state file or re-apply the bundles that raised them.",
                            {std::to_string(behind)}),
                  log_field("keys", behind));
  }
  std::vector<RaisedFloor> raised;
  for (const auto& [key, floor] : loaded) {
    // A pair new to the view counts as raised. From 3 to 5 it is reported with 5; an equal floor
    // is not reported.
    auto it = old.find(key);
    if (it == old.end() || it->second < floor) raised.push_back({key.org, key.member, floor});
  }
  // Must follow the last use of `old`, which refers to the map being replaced and may be freed
  // here.
  floors_ = std::make_shared<const FloorMap>(std::move(loaded));
  // The counter stops at its maximum, because a wrap could make an old generation look current.
  // The publish that reaches the maximum still has its own number; the next one sets the frozen
  // flag, and exchange() keeps the log to one entry.
  if (publication_generation_ < std::numeric_limits<uint64_t>::max()) {
    ++publication_generation_;
  } else if (!generation_frozen_.exchange(true)) {
    ZEV_LOG_ERROR(kLogOrgRevocation,
                  "org revocation: publication generation space exhausted; the generation is "
                  "frozen and every generation-based currentness check must now fail closed");
  }
  return raised;
}

// Verification comes before any lock, so a rejected bundle touches neither the file nor the view.
Result<std::vector<RaisedFloor>, RevocationStoreError> RevocationStore::apply_bundle(
    const OrgFloors& bundle, FileOps& ops) {
  auto verified = bundle.verify();
  if (!verified.ok()) {
    ZEV_LOG_ERROR(kLogOrgRevocation,
                  fill_text("rejecting revocation bundle, keeping last-good persisted floors: {}",
                            {zev::message(verified.error())}),
                  log_field("org", hex_encode(bundle.org)));
    return err(RevocationStoreError::bundle_rejected(verified.error()));
  }
  return apply_checked(bundle, ops);
}

Result<std::vector<RaisedFloor>, RevocationStoreError> RevocationStore::apply_bundle(
    const VerifiedOrgFloors& bundle, FileOps& ops) {
  return apply_checked(bundle.bundle(), ops);
}

Result<std::vector<RaisedFloor>, RevocationStoreError> RevocationStore::apply_checked(
    const OrgFloors& bundle, FileOps& ops) {
  // The same order as in open_store(), which holds the sidecar lock when registration takes the
  // write mutex. Reversing it here could deadlock against an open of the same file.
  ZEV_TRY_ASSIGN(StateLock sidecar, lock_state(path_, ops));
  std::unique_lock write(write_mu_);
  // If the sidecar was recreated since opening, this lock does not exclude holders of the old one.
  // Stop before the state is read or written.
  if (sidecar_identity(ops, sidecar.fd(), path_) != identity_) {
    return err(RevocationStoreError::with_path(Kind::SidecarIdentityMismatch, path_));
  }
  const bool recovering = poisoned();
  if (recovering) ZEV_TRY(flush_parent_for_recovery(path_, ops));
  auto bytes = read_persisted_state_file(path_, ops);
  // A missing file is an error here too; it is not recreated from the live view.
  if (!bytes.ok()) {
    return err(RevocationStoreError::with_path(Kind::StateIo, path_, bytes.error().message));
  }
  ZEV_TRY_ASSIGN(const FloorMap on_disk, parse_persisted_state(*bytes, path_));
  // The file is rewritten from the maximum of itself, the live view and the
  // bundle: writing only file + bundle would let a file that fell behind
  // the view roll enforced floors back at the next restart.
  FloorMap merged = on_disk;
  // With 3 in the file, 5 in the view and 4 in the bundle, the result is 5. The file is rewritten,
  // yet nothing counts as raised, because the view already had 5.
  raise_floors(merged, *floors_snapshot());
  bundle.merge_into(merged);
  bool uncertain = false;
  bool newly_poisoned = false;
  std::string uncertain_detail;
  // An unchanged file is not rewritten, but the publish below still runs and advances the
  // generation.
  if (merged != on_disk) {
    const AtomicWriteOutcome w = atomic_write_file(path_, serialize_persisted_state(merged), ops);
    if (w.kind == AtomicWriteOutcome::Kind::NotPublished) {
      return err(RevocationStoreError::with_path(Kind::StateIo, path_, w.message));
    }
    if (w.kind == AtomicWriteOutcome::Kind::PublishedUnsynced) {
      newly_poisoned = mark_poisoned();
      uncertain = true;
      uncertain_detail = w.message;
    }
  }
  std::vector<RaisedFloor> raised = publish(std::move(merged));
  // If this call's own write was left unflushed, the poison stays, even though the earlier
  // recovery flush succeeded.
  const bool cleared = recovering && !uncertain;
  if (cleared) clear_poison_after_recovery();
  // A callback may apply another bundle to this store, and write_mu_ is not recursive, so both
  // locks go before notifying.
  sidecar.release();
  write.unlock();
  if (uncertain) {
    const auto e =
        RevocationStoreError::with_path(Kind::DurabilityUncertain, path_, uncertain_detail);
    ZEV_LOG_ERROR(kLogOrgRevocation, e.message());
    notify_floor_rise(raised);
    // Without raised floors, listeners would not hear that the path has just become poisoned. This
    // occurs when the write only brought the file up to the view.
    if (newly_poisoned && raised.empty()) notify_floor_republish();
    return err(e);
  }
  notify_floor_rise(raised);
  if (cleared) notify_floor_republish();
  return raised;
}

// The list entry and the subscription share one gate, so closing it also reaches copies of the
// list. Floors raised earlier are not replayed.
ListenerSubscription RevocationStore::subscribe(FloorRiseListener listener) {
  auto gate = std::make_shared<ListenerGate>();
  const uint64_t id = next_listener_id_.fetch_add(1);
  {
    std::unique_lock lock(listeners_mu_);
    listeners_.push_back(
        Entry{id, std::make_shared<FloorRiseListener>(std::move(listener)), gate});
  }
  return ListenerSubscription(weak_from_this(), std::move(gate), id);
}

void RevocationStore::unregister(uint64_t id) {
  std::unique_lock lock(listeners_mu_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.id == id; });
}

// Listeners read an empty list as a republish, so a rise without raised pairs must not reach them.
void RevocationStore::notify_floor_rise(const std::vector<RaisedFloor>& raised) {
  if (raised.empty()) return;
  call_listeners(raised);
}

void RevocationStore::notify_floor_republish() { call_listeners({}); }

// Works on a copy so that callbacks may subscribe or release without meeting listeners_mu_. The
// shared pointers keep a listener alive through its call even if it is unregistered meanwhile.
void RevocationStore::call_listeners(const std::vector<RaisedFloor>& raised) {
  std::vector<Entry> copy;
  {
    std::shared_lock lock(listeners_mu_);
    copy = listeners_;
  }
  for (const auto& e : copy) {
    if (!e.gate->enter()) continue;
    (*e.listener)(raised);
    e.gate->leave();
  }
}

bool RevocationStore::mark_poisoned() {
  std::lock_guard lock(poison_mu_);
  return mark_revocation_poisoned(identity_, path_);
}

// Both locks are held through `action`, so neither the view nor this store's poison mark can
// change under it. The action must therefore not publish, mark or clear poison on this store: it
// would wait for locks its own thread holds.
bool RevocationStore::run_if_published(uint64_t generation, bool poisoned,
                                       const std::function<void()>& action) {
  std::lock_guard poison(poison_mu_);
  std::shared_lock view(view_mu_);
  if (generation_frozen_.load() || publication_generation_ != generation ||
      this->poisoned() != poisoned) {
    return false;
  }
  action();
  return true;
}

// Checks nothing itself: callers must already have flushed the directory and published the floors.
void RevocationStore::clear_poison_after_recovery() {
  std::lock_guard lock(poison_mu_);
  clear_revocation_poison_entries(identity_, path_);
  ZEV_LOG_WARN(kLogOrgRevocation,
               "revocation-state durability uncertainty recovered (locked reread republished; "
               "parent directory fsynced)",
               log_field("path", path_));
}

// ---- registry and paths ----

Result<std::pair<Handle, std::vector<RaisedFloor>>, RevocationStoreError>
register_revocation_store(const SidecarIdentity& identity, const std::string& path,
                          FloorMap loaded) {
  LiveRegistry& r = live_registry();
  std::unique_lock lock(r.mu);
  // Stores are swept before bindings, since a binding is dropped when its store is gone. That lets
  // a path take a new identity once nobody holds the old store.
  std::erase_if(r.stores, [](const auto& kv) { return kv.second.expired(); });
  std::erase_if(r.bindings, [&](const auto& kv) { return r.stores.count(kv.second) == 0; });
  auto bound = r.bindings.find(path);
  if (bound != r.bindings.end() && bound->second != identity) {
    return err(RevocationStoreError::with_path(Kind::SidecarIdentityMismatch, path));
  }
  r.bindings[path] = identity;
  auto it = r.stores.find(identity);
  if (it != r.stores.end()) {
    // The last handle can vanish after the sweep; lock() then yields null and a new store replaces
    // the entry below.
    if (Handle store = it->second.lock()) {
      // The write mutex can be held during file I/O, so the registry is unlocked first and other
      // paths can still be opened.
      lock.unlock();
      std::lock_guard write(store->write_mutex());
      auto raised = store->publish(std::move(loaded));
      return std::pair{store, std::move(raised)};
    }
  }
  auto store = std::make_shared<RevocationStore>(path, identity, std::move(loaded));
  r.stores[identity] = store;
  // Nothing is reported as raised: the store is new, and no listener can have subscribed yet.
  return std::pair{store, std::vector<RaisedFloor>{}};
}

Result<std::string, RevocationStoreError> canonical_backing_path(const std::string& path,
                                                                 FileOps& ops) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A trailing slash, as in `/a/b/`, leaves an empty name and is refused here.
  if (name.empty() || name == "." || name == "..") {
    return err(RevocationStoreError::with_path(Kind::StateIo, path,
                                               "backing path has no final component"));
  }
  // `f` gives ".", `/f` gives "/", and `/a/f` gives "/a".
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Only the parent is resolved. Resolving the whole path would follow a symbolic link at the file
  // itself, which must be refused.
  auto resolved = ops.realpath(parent);
  if (!resolved.ok()) {
    return err(RevocationStoreError::with_path(
        Kind::StateIo, path, "cannot canonicalize parent directory: " + resolved.error().message()));
  }
  // A root parent is joined as empty text, giving `/f` and not `//f`.
  const std::string joined = (*resolved == "/" ? "" : *resolved) + "/" + name;
  auto fd = AuthorityFileStore::open_regular(joined, ops);
  // A missing file passes, because adoption may create it. The open is only a probe; reading opens
  // the path again.
  if (fd.ok() || fd.error().not_found()) return joined;
  return err(RevocationStoreError::with_path(
      Kind::StateIo, path,
      "refusing non-regular backing path (symlink/FIFO/other): " + fd.error().message));
}

}  // namespace zev
