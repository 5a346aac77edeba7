/*
 * Tracks admitted calls and the bytes they hold, and ends them early when their session,
 * registration or authority goes away. A call passes through reserve, attach_call_org and open,
 * the later steps matching the ticket that reserve handed out. Ending a call marks it Ended and
 * returns its bytes, but only release removes it and lowers the node, caller and org counts. One
 * mutex guards the calls, the counts and the bound authority; the permit and budget locks are
 * taken inside it, never the other way round.
 */
#include "core/rpc/active_call_counters.h"

#include "platform/panic.h"
#include "platform/sharded_map.h"

namespace zev {

// Notifies after the lock is dropped, so a woken waiter can call reason() without contending for
// it.
void EndStateRecord::complete(StreamEndReason reason) {
  {
    std::lock_guard lock(mu_);
    if (!reason_) reason_ = reason;
  }
  waiters_.notify_waiters();
}

std::optional<StreamEndReason> EndStateRecord::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

// Of release, take_out and this destructor, only the first to find the permit Held leads to its
// bytes being returned; the others see a changed state. The budget is called after the permit's
// own lock is dropped, so those two locks are never nested.
BytePermit::~BytePermit() {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = state_ == State::Held;
    state_ = State::Released;
  }
  if (held && budget_) {
    budget_->count_drop_release();
    budget_->release_bytes(key_, bytes_);
  }
}

void BytePermit::release() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Held) return;
    state_ = State::Released;
  }
  budget_->release_bytes(key_, bytes_);
}

// Returns no bytes itself: a result of Held means the caller now owes them to the budget.
BytePermit::State BytePermit::take_out() {
  std::lock_guard lock(mu_);
  return std::exchange(state_, State::TakenOut);
}

// Checks all three limits before changing any total, so a refusal leaves nothing to undo. It does
// not wait for room.
std::shared_ptr<BytePermit> RpcByteBudget::try_take(const BytePermitKey& key, uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto held = [](const auto& m, const auto& k) {
    auto it = m.find(k);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  const uint64_t call = held(per_call_, key);
  const uint64_t caller = held(per_caller_, key.caller);
  // Comparing against the room left avoids the overflow that adding a huge request could cause,
  // and the subtractions cannot wrap because no total ever passes its limit. With 10 MiB held
  // under a key, 6 MiB more just fits the 16 MiB limit and 7 MiB is refused.
  if (bytes > kPerCallLimit - call || bytes > kPerCallerLimit - caller ||
      bytes > kNodeLimit - node_) {
    return nullptr;
  }
  // The key includes the ticket and the kind, so each kind within a call has its own 16 MiB limit,
  // while the caller and node totals cover them together.
  per_call_[key] = call + bytes;
  per_caller_[key.caller] = caller + bytes;
  node_ += bytes;
  // The permit shares ownership of the budget, which therefore outlives its permits and must
  // itself be owned by a shared_ptr.
  return std::make_shared<BytePermit>(shared_from_this(), key, bytes);
}

void RpcByteBudget::release_bytes(const BytePermitKey& key, uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    auto call = per_call_.find(key);
    const uint64_t held_call = call == per_call_.end() ? 0 : call->second;
    if (held_call < bytes) bug("byte permit released twice, or against the wrong call");
    // An entry that falls to zero is erased, so finished calls do not pile up in the map. The
    // end() test covers a zero-byte release that finds no entry.
    if (held_call == bytes) {
      if (call != per_call_.end()) per_call_.erase(call);
    } else {
      call->second -= bytes;
    }
    auto caller = per_caller_.find(key.caller);
    const uint64_t held_caller = caller == per_caller_.end() ? 0 : caller->second;
    if (held_caller < bytes) bug("byte permit released twice, or against the wrong caller");
    if (held_caller == bytes) {
      if (caller != per_caller_.end()) per_caller_.erase(caller);
    } else {
      caller->second -= bytes;
    }
    if (node_ < bytes) bug("byte permit released twice against the node budget");
    node_ -= bytes;
  }
  // Waiters must try again after waking, since another taker may use the freed room first.
  waiters_.notify_waiters();
}

uint64_t RpcByteBudget::node_bytes() const {
  std::lock_guard lock(mu_);
  return node_;
}

uint64_t RpcByteBudget::caller_bytes(const ByteArray<32>& caller) const {
  std::lock_guard lock(mu_);
  auto it = per_caller_.find(caller);
  return it == per_caller_.end() ? 0 : it->second;
}

uint64_t RpcByteBudget::call_bytes(const BytePermitKey& key) const {
  std::lock_guard lock(mu_);
  auto it = per_call_.find(key);
  return it == per_call_.end() ? 0 : it->second;
}

namespace {

// Gives back what the permits still hold; permits released or dropped
// before are left alone.
void take_out_permits(std::vector<std::shared_ptr<BytePermit>>& permits, RpcByteBudget& budget) {
  for (auto& p : permits) {
    // A permit may have been released by another holder while it sat in the list; take_out then
    // reports Released and its bytes are not returned twice.
    if (p->take_out() == BytePermit::State::Held) budget.release_bytes(p->key(), p->bytes());
  }
  permits.clear();
}

bool same_view(const AuthoritySnapshot& a, const AuthoritySnapshot& b) {
  return a.store == b.store && a.authority == b.authority &&
         a.publication_generation == b.publication_generation && a.poisoned == b.poisoned &&
         a.frozen == b.frozen;
}

}  // namespace

ActiveCallCounters::ActiveCallCounters(std::shared_ptr<ProtectedCallRegistry> sessions,
                                       ActiveCallLimits limits)
    : sessions_(std::move(sessions)), limits_(limits) {}

ActiveCallCounters::~ActiveCallCounters() {
  // The floor listener holds only a weak reference; drop it first.
  std::lock_guard lock(subscription_mu_);
  subscription_.release();
}

// Needs mu_ held. With no store bound the snapshot is not usable, which makes reserve and
// attach_call_org refuse.
AuthoritySnapshot ActiveCallCounters::bound_snapshot_locked() const {
  AuthoritySnapshot s;
  s.authority = bound_authority_;
  s.store = bound_store_;
  if (s.store) {
    const RevocationViewSnapshot view = s.store->view();
    s.publication_generation = view.publication_generation;
    s.frozen = view.frozen;
    s.poisoned = s.store->poisoned();
  }
  return s;
}

Result<Reservation, OrgAdmissionRefusal> ActiveCallCounters::reserve(
    const ActiveCallKey& key, uint64_t registration_id, const SessionIncarnation& binding,
    uint64_t now_unix_ns) {
  std::lock_guard lock(mu_);
  // An ended call keeps its key until it is released, so its call id cannot be reused before then.
  if (calls_.contains(key)) return err(OrgAdmissionRefusal::ActiveCallOwned);
  if (node_count_ >= limits_.node) return err(OrgAdmissionRefusal::ActiveStreamCapacity);
  auto caller = callers_.find(key.caller);
  const uint64_t held = caller == callers_.end() ? 0 : caller->second;
  uint64_t deadline = 0;
  // With the default limit of 64, a caller holding 63 calls gets one more and a caller holding 64
  // is refused. The overflow check keeps a wrapped deadline from looking long expired.
  if (held >= limits_.caller ||
      __builtin_add_overflow(now_unix_ns, limits_.reservation_window_ns, &deadline)) {
    return err(OrgAdmissionRefusal::ActiveStreamCapacity);
  }
  AuthoritySnapshot snapshot = bound_snapshot_locked();
  if (!snapshot.usable()) return err(OrgAdmissionRefusal::ProviderAuthorityUnavailable);

  ActiveCall call;
  // Tickets are not reused within these counters, so a late step or callback for a released call
  // cannot touch a new call under the same key. Nothing is counted until every check above has
  // passed.
  call.ticket = next_ticket_++;
  call.registration_id = registration_id;
  call.reservation_deadline_ns = deadline;
  call.binding = binding;
  call.snapshot = std::move(snapshot);
  ++node_count_;
  ++callers_[key.caller];
  const Reservation r{call.ticket, authority_generation_};
  calls_.emplace(key, std::move(call));
  return r;
}

// Works in three stages: check and count under the lock, register with the session registry
// unlocked, then lock again to store the registry id. The call can end or be released between
// stages, so the last one looks it up afresh.
Status<OrgAdmissionRefusal> ActiveCallCounters::attach_call_org(
    const ActiveCallKey& key, const Reservation& reservation,
    const AdmittedMembership& membership, uint64_t now_unix_ns) {
  SessionIncarnation binding;
  {
    std::lock_guard lock(mu_);
    const AuthoritySnapshot now_view = bound_snapshot_locked();
    if (!now_view.usable()) return err(OrgAdmissionRefusal::ProviderAuthorityUnavailable);
    auto it = calls_.find(key);
    if (it == calls_.end() || it->second.ticket != reservation.ticket ||
        it->second.state != ActiveCallState::Reserved) {
      return err(OrgAdmissionRefusal::AuthorityChanged);
    }
    ActiveCall& call = it->second;
    // A reservation is still good at exactly its deadline. An expired one is refused but keeps its
    // counts until it is released.
    if (call.reservation_deadline_ns < now_unix_ns) return err(OrgAdmissionRefusal::AuthorityChanged);
    const bool unchanged = authority_generation_ == reservation.authority_generation &&
                           same_view(call.snapshot, now_view);
    // A changed view is not fatal by itself. If authority and store are still the same ones, only
    // the member's floor has to be checked again.
    if (!unchanged) {
      if (!call.snapshot.usable() || call.snapshot.store != now_view.store ||
          call.snapshot.authority != now_view.authority) {
        return err(OrgAdmissionRefusal::ProviderAuthorityUnavailable);
      }
      const SharedFloorMap floors = now_view.store->floors_snapshot();
      // The floor is the lowest generation still accepted: with a floor of 5, generation 5 passes
      // and 4 is refused.
      if (floors && membership.generation < floor_of(*floors, membership.org, membership.member)) {
        return err(OrgAdmissionRefusal::Revoked);
      }
    }
    auto org = orgs_.find(membership.org);
    if (org != orgs_.end() && org->second >= limits_.org) {
      // The reservation becomes Ended but keeps its node and caller counts. call.org is still
      // unset here, so the later release does not lower an org count that was never raised.
      end_locked(key, reservation.ticket, StreamEndReason::OrgEndedCoded);
      return err(OrgAdmissionRefusal::ActiveStreamCapacity);
    }
    ++orgs_[membership.org];
    call.org = membership.org;
    call.membership = membership;
    call.state = ActiveCallState::OrgAttached;
    binding = call.binding;
  }

  // The session registry ends the call when its session is retired; it is
  // never entered with the counters lock held, since it calls back here.
  std::weak_ptr<ActiveCallCounters> weak = weak_from_this();
  const uint64_t ticket = reservation.ticket;
  std::optional<uint64_t> id;
  if (sessions_) {
    // The weak pointer keeps the registry entry from holding the counters alive, and the captured
    // ticket makes a callback that comes after the release do nothing.
    id = sessions_->try_register_call(binding, [weak, key, ticket](CallEndReason why) {
      if (auto self = weak.lock()) {
        self->end_call(key, ticket,
                       why == CallEndReason::SessionRetired ? StreamEndReason::PeerSessionReplaced
                                                            : StreamEndReason::RegistrationRetired);
      }
    });
    if (!id) {
      // The org was already counted above, and that count stays until the ended call is released.
      end_call(key, ticket, StreamEndReason::PeerSessionReplaced);
      return err(OrgAdmissionRefusal::AuthorityChanged);
    }
  }
  // If the call was released while the lock was free, nobody else knows the registry id, so it is
  // forgotten here. If it was only ended, the id is stored and release forgets it; open then
  // refuses the call because of its state.
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end() && it->second.ticket == ticket) {
      it->second.protected_call = id;
      kept = true;
    }
  }
  if (!kept && id) sessions_->forget(*id);
  return {};
}

bool ActiveCallCounters::open(const ActiveCallKey& key, uint64_t ticket,
                              std::shared_ptr<EndStateRecord> end_state,
                              std::function<void(StreamEndReason)> on_end) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  if (it == calls_.end() || it->second.ticket != ticket ||
      it->second.state != ActiveCallState::OrgAttached) {
    return false;
  }
  // Kept apart from the state because ending overwrites the state with Ended, while release still
  // has to tell an opened call from one that never got that far.
  it->second.opened = true;
  it->second.state = ActiveCallState::Opened;
  it->second.end_state = std::move(end_state);
  it->second.on_end = std::move(on_end);
  return true;
}

// On false the counters keep no reference, so a permit the caller handed over entirely is
// destroyed and gives its bytes back.
bool ActiveCallCounters::hold_permit(const ActiveCallKey& key, uint64_t ticket,
                                     std::shared_ptr<BytePermit> permit) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  if (it == calls_.end() || it->second.ticket != ticket ||
      it->second.state == ActiveCallState::Ended) {
    return false;
  }
  it->second.permits.push_back(std::move(permit));
  return true;
}

// An opened call must be released with true, even after it has ended, and a call that never opened
// with false. This lets two paths both attempt the release without one removing the other's call.
void ActiveCallCounters::release(const ActiveCallKey& key, uint64_t ticket, bool opened) {
  std::optional<uint64_t> protected_call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end() || it->second.ticket != ticket || it->second.opened != opened) return;
    // Moved out before the erase, because the org, permits and registry id are still needed below.
    ActiveCall call = std::move(it->second);
    calls_.erase(it);
    // Each count is tested before it is lowered, since an unsigned zero would wrap to a huge value
    // and block later admissions.
    if (node_count_ == 0) bug("node active-call counter released twice");
    --node_count_;
    auto caller = callers_.find(key.caller);
    if (caller == callers_.end() || caller->second == 0) {
      bug("caller active-call counter released twice");
    }
    if (--caller->second == 0) callers_.erase(caller);
    if (call.org) {
      auto org = orgs_.find(*call.org);
      if (org == orgs_.end() || org->second == 0) bug("org active-call counter released twice");
      if (--org->second == 0) orgs_.erase(org);
    }
    take_out_permits(call.permits, *budget_);
    protected_call = call.protected_call;
  }
  // The id was copied out so that this runs after mu_ is dropped.
  if (protected_call && sessions_) sessions_->forget(*protected_call);
}

// Needs mu_ held. The first reason wins, as a call already Ended is left alone. No entry is
// erased, so callers may go on using keys they collected under the same lock.
bool ActiveCallCounters::end_locked(const ActiveCallKey& key, uint64_t ticket,
                                    StreamEndReason reason) {
  auto it = calls_.find(key);
  if (it == calls_.end() || it->second.ticket != ticket ||
      it->second.state == ActiveCallState::Ended) {
    return false;
  }
  ActiveCall& call = it->second;
  call.state = ActiveCallState::Ended;
  call.end_reason = reason;
  take_out_permits(call.permits, *budget_);
  // Wakes budget waiters even when the call held no permits, so one waiting on behalf of this call
  // can notice that it ended.
  budget_->waiters().notify_waiters();
  if (call.end_state) call.end_state->complete(reason);
  // Runs with mu_ held, and the mutex is not recursive, so the callback must not call back into
  // these counters on this thread.
  if (call.on_end) call.on_end(reason);
  return true;
}

bool ActiveCallCounters::end_call(const ActiveCallKey& key, uint64_t ticket,
                                  StreamEndReason reason) {
  std::lock_guard lock(mu_);
  return end_locked(key, ticket, reason);
}

// Does not close admission: a reserve that comes after this can still succeed.
void ActiveCallCounters::drain_active_calls(StreamEndReason reason) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<ActiveCallKey, uint64_t>> live;
  for (const auto& [k, c] : calls_) {
    if (c.state != ActiveCallState::Ended) live.emplace_back(k, c.ticket);
  }
  for (const auto& [k, t] : live) end_locked(k, t, reason);
}

// Reserved and attached calls of the registration end too, not just opened ones.
void ActiveCallCounters::end_registration(uint64_t registration_id, StreamEndReason reason) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<ActiveCallKey, uint64_t>> live;
  for (const auto& [k, c] : calls_) {
    if (c.registration_id == registration_id && c.state != ActiveCallState::Ended) {
      live.emplace_back(k, c.ticket);
    }
  }
  for (const auto& [k, t] : live) end_locked(k, t, reason);
}

// Ends the stale calls and swaps the binding under one lock, so no call can be reserved under the
// old authority in between. A null store is accepted and leaves admission refusing until a usable
// one is bound.
bool ActiveCallCounters::rebind_authority(NodeAuthorityHandle authority,
                                          RevocationStore::Handle store) {
  {
    std::lock_guard lock(mu_);
    if (bound_authority_ == authority && bound_store_ == store) return false;
    ++authority_generation_;
    std::vector<std::pair<ActiveCallKey, uint64_t>> stale;
    for (const auto& [k, c] : calls_) {
      if (c.state == ActiveCallState::Ended) continue;
      if (c.snapshot.authority != authority || c.snapshot.store != store) {
        stale.emplace_back(k, c.ticket);
      }
    }
    for (const auto& [k, t] : stale) end_locked(k, t, StreamEndReason::OrgAuthorityChanged);
    bound_authority_ = std::move(authority);
    // Copied rather than moved, because the subscription below still needs the handle.
    bound_store_ = store;
  }
  ListenerSubscription sub;
  if (store) {
    std::weak_ptr<ActiveCallCounters> weak = weak_from_this();
    // Used only as an identity to compare in on_floor_rise, never dereferenced there.
    const RevocationStore* registered_for = store.get();
    sub = store->subscribe([weak, registered_for](const std::vector<RaisedFloor>& raised) {
      if (auto self = weak.lock()) self->on_floor_rise(registered_for, raised);
    });
  }
  std::lock_guard lock(subscription_mu_);
  subscription_ = std::move(sub);
  return true;
}

void ActiveCallCounters::on_floor_rise(const RevocationStore* store,
                                       const std::vector<RaisedFloor>& raised) {
  std::lock_guard lock(mu_);
  // A listener of a previously bound store may still fire after a rebind; its news no longer
  // concerns these calls.
  if (bound_store_.get() != store) return;
  // Raised even if no call ends, so that an attach whose reservation predates this rise goes
  // through the floor check.
  ++authority_generation_;
  std::vector<std::pair<ActiveCallKey, StreamEndReason>> ending;
  for (const auto& [k, c] : calls_) {
    if (c.state == ActiveCallState::Ended) continue;
    if (raised.empty()) {
      ending.emplace_back(k, StreamEndReason::OrgAuthorityChanged);
      continue;
    }
    // A call still only reserved has no membership to compare; attach_call_org checks it against
    // the floors instead.
    if (!c.membership) continue;
    for (const RaisedFloor& f : raised) {
      // A floor raised to 7 ends a call admitted with generation 6 and leaves one with generation
      // 7 running.
      if (f.org == c.membership->org && f.member == c.membership->member &&
          f.floor > c.membership->generation) {
        ending.emplace_back(k, StreamEndReason::OrgRevoked);
        break;
      }
    }
  }
  // at() cannot miss, since the lock has been held since the keys were collected and ending
  // removes nothing.
  for (const auto& [k, why] : ending) end_locked(k, calls_.at(k).ticket, why);
}

// Empty both for an unknown call and for one that has not ended; state() tells the two apart.
std::optional<StreamEndReason> ActiveCallCounters::end_reason(const ActiveCallKey& key) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  if (it == calls_.end()) return std::nullopt;
  return it->second.end_reason;
}

std::optional<ActiveCallState> ActiveCallCounters::state(const ActiveCallKey& key) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  if (it == calls_.end()) return std::nullopt;
  return it->second.state;
}

// Includes ended calls that have not been released yet, as do the caller and org counts.
uint64_t ActiveCallCounters::node_count() const {
  std::lock_guard lock(mu_);
  return node_count_;
}

uint64_t ActiveCallCounters::caller_count(const ByteArray<32>& caller) const {
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller);
  return it == callers_.end() ? 0 : it->second;
}

uint64_t ActiveCallCounters::org_count(const OrgId& org) const {
  std::lock_guard lock(mu_);
  auto it = orgs_.find(org);
  return it == orgs_.end() ? 0 : it->second;
}

uint64_t ActiveCallCounters::authority_generation() const {
  std::lock_guard lock(mu_);
  return authority_generation_;
}

namespace {
ShardedMap<uint64_t, std::shared_ptr<ActiveCallCounters>>& counters_registry() {
  // Allocated once and never deleted, so code that runs during static destruction can still use
  // the map.
  static auto* m = new ShardedMap<uint64_t, std::shared_ptr<ActiveCallCounters>>();
  return *m;
}
}  // namespace

std::shared_ptr<ActiveCallCounters> active_call_counters_for_node(uint64_t node_instance) {
  return counters_registry().get_or_insert_with(
      node_instance,
      [&] { return std::make_shared<ActiveCallCounters>(protected_call_registry(node_instance)); },
      [](const std::shared_ptr<ActiveCallCounters>& c, bool) { return c; });
}

// Ends no calls: whoever still holds the pointer can go on using the counters. Returns null if the
// node had none.
std::shared_ptr<ActiveCallCounters> remove_active_call_counters(uint64_t node_instance) {
  return counters_registry().remove(node_instance).value_or(nullptr);
}

}  // namespace zev
