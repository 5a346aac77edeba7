// The served half of what the RPC layer says about replacing a peer's
// session: the calls each served service has in flight, by the session
// their request came on.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/identity/entity.h"
#include "core/rpc/rpc_handler.h"
#include "wire/packet.h"

namespace zev {

// The in-flight tables of the services a node serves (one per service).
class ServedCallTables {
 public:
  void add(std::weak_ptr<InFlightCalls> table) {
    std::lock_guard lock(mu_);
    tables_.push_back(std::move(table));
  }
  // Whether a call from `peer` that came on `session` is being served; drops
  // the tables of services no longer served.
  bool serves(NodeId peer, SessionId session) {
    std::lock_guard lock(mu_);
    bool serving = false;
    std::erase_if(tables_, [&](const std::weak_ptr<InFlightCalls>& weak) {
      std::shared_ptr<InFlightCalls> table = weak.lock();
      if (!table) return true;
      serving = serving || table->serves(peer, session);
      return false;
    });
    return serving;
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<InFlightCalls>> tables_;
};

}  // namespace zev
