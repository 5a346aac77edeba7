// The accounting of org-admitted calls on one node: the calls in progress
// with their state, how many each caller and each org holds, how many the
// node holds, the bytes they hold, and the authority admission is bound to.
// Admission reserves and attaches a call here, the request loop opens it,
// the fold or the handler task releases it; the org authority, session
// retirement and teardown end calls early. Plain calls never touch it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/org/authority_directory.h"
#include "core/rpc/org_admission_refusal.h"
#include "core/rpc/rpc_handler.h"
#include "core/zori/protected_calls.h"
#include "platform/bytes.h"
#include "platform/notify.h"
#include "platform/result.h"

namespace zev {

// One call: the caller's entity and its call id.
struct ActiveCallKey {
  ByteArray<32> caller{};
  uint64_t call_id = 0;
  friend bool operator==(const ActiveCallKey&, const ActiveCallKey&) = default;
  friend auto operator<=>(const ActiveCallKey&, const ActiveCallKey&) = default;
};

enum class ActiveCallState : uint8_t { Reserved = 0, OrgAttached = 1, Opened = 2, Ended = 3 };

// The first completion is kept; every completion wakes the waiters.
class EndStateRecord {
 public:
  void complete(StreamEndReason reason);
  std::optional<StreamEndReason> reason() const;
  Notify& waiters() { return waiters_; }

 private:
  mutable std::mutex mu_;
  std::optional<StreamEndReason> reason_;
  Notify waiters_;
};

class RpcByteBudget;

// Identifies the call a permit was taken for.
struct BytePermitKey {
  ByteArray<32> caller{};
  uint64_t call_id = 0;
  uint64_t ticket = 0;
  uint8_t kind = 0;
  friend auto operator<=>(const BytePermitKey&, const BytePermitKey&) = default;
};

// Bytes held for one call. Dropped while still held it gives them back and
// counts as a drop release.
class BytePermit {
 public:
  enum class State : uint8_t { Held = 0, Released = 1, TakenOut = 2 };

  BytePermit(std::shared_ptr<RpcByteBudget> budget, BytePermitKey key, uint64_t bytes)
      : budget_(std::move(budget)), key_(key), bytes_(bytes) {}
  ~BytePermit();
  BytePermit(const BytePermit&) = delete;
  BytePermit& operator=(const BytePermit&) = delete;

  void release();
  // Marks the permit taken out; the state it had.
  State take_out();
  uint64_t bytes() const { return bytes_; }
  const BytePermitKey& key() const { return key_; }

 private:
  friend class RpcByteBudget;
  std::shared_ptr<RpcByteBudget> budget_;
  const BytePermitKey key_;
  const uint64_t bytes_;
  std::mutex mu_;
  State state_ = State::Held;
};

// Bytes held by the active calls of a node, per call, per caller and in all.
class RpcByteBudget : public std::enable_shared_from_this<RpcByteBudget> {
 public:
  static constexpr uint64_t kPerCallLimit = 16ull << 20;
  static constexpr uint64_t kPerCallerLimit = 64ull << 20;
  static constexpr uint64_t kNodeLimit = 512ull << 20;

  // The permit, or nothing when any of the three limits would be passed.
  std::shared_ptr<BytePermit> try_take(const BytePermitKey& key, uint64_t bytes);
  // Gives a permit's bytes back; a second release of the same bytes stops
  // the process.
  void release_bytes(const BytePermitKey& key, uint64_t bytes);

  uint64_t node_bytes() const;
  uint64_t caller_bytes(const ByteArray<32>& caller) const;
  uint64_t call_bytes(const BytePermitKey& key) const;
  uint64_t drop_releases() const { return drop_releases_.load(std::memory_order_relaxed); }
  void count_drop_release() { drop_releases_.fetch_add(1, std::memory_order_relaxed); }
  Notify& waiters() { return waiters_; }

 private:
  mutable std::mutex mu_;
  std::map<BytePermitKey, uint64_t> per_call_;
  std::map<ByteArray<32>, uint64_t> per_caller_;
  uint64_t node_ = 0;
  std::atomic<uint64_t> drop_releases_{0};
  Notify waiters_;
};

// What the call was admitted under: the authority and store bound at its
// reservation and the store's view then.
struct AuthoritySnapshot {
  NodeAuthorityHandle authority;
  RevocationStore::Handle store;
  uint64_t publication_generation = 0;
  bool frozen = false;
  bool poisoned = false;

  // A store is bound, its generation is not frozen and it is not poisoned.
  bool usable() const { return store && !frozen && !poisoned; }
};

// What admission records of the caller's membership for the floor checks.
struct AdmittedMembership {
  OrgId org{};
  EntityId member;
  uint32_t generation = 0;
};

struct Reservation {
  uint64_t ticket = 0;
  uint64_t authority_generation = 0;  // as it stood at the reservation
};

struct ActiveCallLimits {
  uint64_t node = 4096;
  uint64_t caller = 64;
  uint64_t org = 512;
  uint64_t reservation_window_ns = 30'000'000'000;
};

class ActiveCallCounters : public std::enable_shared_from_this<ActiveCallCounters> {
 public:
  struct ActiveCall {
    uint64_t ticket = 0;
    uint64_t registration_id = 0;
    uint64_t reservation_deadline_ns = 0;
    std::optional<OrgId> org;
    ActiveCallState state = ActiveCallState::Reserved;
    bool opened = false;
    std::optional<StreamEndReason> end_reason;
    std::vector<std::shared_ptr<BytePermit>> permits;
    std::shared_ptr<EndStateRecord> end_state;
    std::function<void(StreamEndReason)> on_end;
    SessionIncarnation binding;
    AuthoritySnapshot snapshot;
    std::optional<AdmittedMembership> membership;
    std::optional<uint64_t> protected_call;  // its entry in the session registry
  };

  explicit ActiveCallCounters(std::shared_ptr<ProtectedCallRegistry> sessions,
                              ActiveCallLimits limits = {});
  ~ActiveCallCounters();

  // Reserves (caller, call id): refused ActiveCallOwned when it is held,
  // ActiveStreamCapacity at the node or caller limit (or when the deadline
  // overflows), ProviderAuthorityUnavailable without a usable bound store.
  Result<Reservation, OrgAdmissionRefusal> reserve(const ActiveCallKey& key,
                                                   uint64_t registration_id,
                                                   const SessionIncarnation& binding,
                                                   uint64_t now_unix_ns);
  // Commits a reservation to its org after the proof was verified: the
  // authority must still be the one reserved under, the membership not
  // revoked since, the org below its limit, and the session not retired.
  // A refusal leaves the reservation for its maker to release.
  Status<OrgAdmissionRefusal> attach_call_org(const ActiveCallKey& key,
                                              const Reservation& reservation,
                                              const AdmittedMembership& membership,
                                              uint64_t now_unix_ns);
  // Opens an attached call: installs its end-state record and end callback.
  bool open(const ActiveCallKey& key, uint64_t ticket, std::shared_ptr<EndStateRecord> end_state,
            std::function<void(StreamEndReason)> on_end);
  // Holds `permit` for the call until it is released or ended.
  bool hold_permit(const ActiveCallKey& key, uint64_t ticket, std::shared_ptr<BytePermit> permit);

  // Removes the call when ticket and opened flag match; stale calls change
  // nothing.
  void release(const ActiveCallKey& key, uint64_t ticket, bool opened);
  // Ends one call early; false when it is unknown, stale or already ended.
  // The call keeps its counts until it is released.
  bool end_call(const ActiveCallKey& key, uint64_t ticket, StreamEndReason reason);
  // Ends every call not yet ended.
  void drain_active_calls(StreamEndReason reason);
  // Ends the calls of one registration.
  void end_registration(uint64_t registration_id, StreamEndReason reason);

  // Binds admission to an installed authority and its store: calls admitted
  // under another end as OrgAuthorityChanged, and floor rises of the store
  // end the calls they revoke. False when nothing changed.
  bool rebind_authority(NodeAuthorityHandle authority, RevocationStore::Handle store);
  // A floor rise (or, with no floors, a republish) of `store`.
  void on_floor_rise(const RevocationStore* store, const std::vector<RaisedFloor>& raised);

  std::optional<StreamEndReason> end_reason(const ActiveCallKey& key) const;
  std::optional<ActiveCallState> state(const ActiveCallKey& key) const;
  uint64_t node_count() const;
  uint64_t caller_count(const ByteArray<32>& caller) const;
  uint64_t org_count(const OrgId& org) const;
  uint64_t authority_generation() const;
  const std::shared_ptr<RpcByteBudget>& bytes() const { return budget_; }
  const std::shared_ptr<ProtectedCallRegistry>& sessions() const { return sessions_; }

 private:
  bool end_locked(const ActiveCallKey& key, uint64_t ticket, StreamEndReason reason);
  AuthoritySnapshot bound_snapshot_locked() const;

  const std::shared_ptr<ProtectedCallRegistry> sessions_;
  const ActiveCallLimits limits_;
  const std::shared_ptr<RpcByteBudget> budget_ = std::make_shared<RpcByteBudget>();

  mutable std::mutex mu_;
  std::map<ActiveCallKey, ActiveCall> calls_;
  std::map<ByteArray<32>, uint64_t> callers_;
  std::map<OrgId, uint64_t> orgs_;
  uint64_t node_count_ = 0;
  uint64_t next_ticket_ = 1;
  NodeAuthorityHandle bound_authority_;
  RevocationStore::Handle bound_store_;
  uint64_t authority_generation_ = 0;

  std::mutex subscription_mu_;
  ListenerSubscription subscription_;
};

// The counters of a node, created on first use, by the node's instance.
std::shared_ptr<ActiveCallCounters> active_call_counters_for_node(uint64_t node_instance);
// Takes them out of the process-wide map.
std::shared_ptr<ActiveCallCounters> remove_active_call_counters(uint64_t node_instance);

}  // namespace zev
