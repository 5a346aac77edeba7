// What the users of a session's streams say about replacing it: a new
// session for the same peer (a direct path found again, new keys) drops the
// old one's streams, and with them any work a user still waits on there.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/identity/entity.h"
#include "wire/packet.h"

namespace zev {

// True while replacing the peer's session `session` would lose work its
// user holds on it (a call waiting for an answer, an answer being served or
// sent). Called from the receive path: it must not block or call back into
// the session layer.
using SessionWorkProbe = std::function<bool(NodeId peer, SessionId session)>;

// The probes the stream users installed on the node; shared by every copy
// of the dispatch context.
class SessionWorkProbes {
 public:
  void add(SessionWorkProbe probe) {
    std::unique_lock lock(mu_);
    probes_.push_back(std::move(probe));
  }
  bool any_busy(NodeId peer, SessionId session) const {
    std::shared_lock lock(mu_);
    for (const SessionWorkProbe& probe : probes_) {
      if (probe(peer, session)) return true;
    }
    return false;
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<SessionWorkProbe> probes_;
};

}  // namespace zev
