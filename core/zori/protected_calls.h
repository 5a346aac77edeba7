// The per-node registry of protected calls, found through a process-wide map
// keyed by the node's instance number. Each call is bound to a session
// incarnation (peer, session id, handshake hash); retiring an incarnation
// ends the calls bound to it, and node teardown ends them all.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "wire/packet.h"

namespace zev {

struct SessionIncarnation {
  NodeId peer = 0;
  SessionId session = 0;
  std::optional<ByteArray<32>> handshake_hash;
  friend bool operator==(const SessionIncarnation&, const SessionIncarnation&) = default;
  friend auto operator<=>(const SessionIncarnation&, const SessionIncarnation&) = default;
};

// Why a protected call was ended from outside.
enum class CallEndReason : uint8_t {
  SessionRetired,  // its session was replaced
  NodeTeardown,
};

class ProtectedCallRegistry {
 public:
  static constexpr size_t kRetiredMemory = 1024;

  // Registers an active call; `on_end` runs once, under the registry's lock,
  // when the call is ended from outside (it releases the call's budgets and
  // must not call back into the registry).
  uint64_t register_call(SessionIncarnation inc, std::function<void(CallEndReason)> on_end = {});
  // As above, unless the incarnation is already retired: then nothing is
  // registered, since nothing would ever end the call.
  std::optional<uint64_t> try_register_call(SessionIncarnation inc,
                                            std::function<void(CallEndReason)> on_end);
  // Forgets a call that ended on its own, without running its callback.
  void forget(uint64_t call);
  // Ends one call and forgets it; a call already ended is left alone.
  void release_active_call(uint64_t call, CallEndReason reason);
  // Ends and forgets every active call.
  void drain_active_calls(CallEndReason reason);
  // Records the incarnation as retired (the 1024 most recent are kept) and
  // ends the calls bound to it.
  void retire_previous(const SessionIncarnation& inc);

  bool is_retired(const SessionIncarnation& inc) const;
  size_t retired_count() const;
  bool is_active(uint64_t call) const;
  size_t active_calls() const;

 private:
  struct Call {
    SessionIncarnation inc;
    std::function<void(CallEndReason)> on_end;
  };
  static void end(Call& c, CallEndReason reason);

  mutable std::mutex mu_;
  uint64_t next_call_ = 1;
  std::map<uint64_t, Call> calls_;
  std::set<SessionIncarnation> retired_;
  std::deque<SessionIncarnation> retired_fifo_;
};

// The registry of a node, created on first use.
std::shared_ptr<ProtectedCallRegistry> protected_call_registry(uint64_t node_instance);
// The registry of a node when one exists.
std::shared_ptr<ProtectedCallRegistry> find_protected_call_registry(uint64_t node_instance);
// Takes the node's registry out of the process-wide map.
std::shared_ptr<ProtectedCallRegistry> remove_protected_call_registry(uint64_t node_instance);

}  // namespace zev
