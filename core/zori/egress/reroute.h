// Route repair around a peer's failure and recovery. Both run against a
// route table that other writers change at the same time: they plan from a
// snapshot and write conditionally on the entry's token, and they first check
// that the peer's session and the failure detector still match the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "core/zori/route_table.h"
#include "core/zori/session_tables.h"
#include "wire/packet.h"

namespace zev {

// What route repair reads of a peer's entry.
struct PeerSessionView {
  SessionId session_id = 0;
  PeerAddr addr;
  bool protected_peer = false;  // a Direct path: its own route goes in the second slot
  bool operator==(const PeerSessionView&) const = default;
};

// The peer's current session, path and kind, or nothing without an entry.
std::optional<PeerSessionView> current_session_view(const PeerTable& peers, NodeId node);

class Reroute {
 public:
  using SessionLookup = std::function<std::optional<PeerSessionView>(NodeId)>;
  using EventCheck = std::function<bool(NodeId, uint64_t)>;

  static constexpr int kMaxAttempts = 4;

  Reroute(std::shared_ptr<RouteTable> routes, SessionLookup lookup);

  // Set once, right after the node exists (it should hold the node weakly);
  // later settings are ignored. Until it is set the event checks pass.
  void set_event_check(EventCheck check);

  struct Removal {
    size_t affected_routes = 0;
    size_t removed = 0;
  };
  // Clears every slot that leads through the failed peer `f` (named by its
  // NodeId or at its address), unless `f` has a newer session than `s` or
  // the detector's latest event for `f` is no longer `e` (0 skips a check).
  Removal remove_failed_peer(NodeId f, SessionId s, uint64_t e);

  // Writes the recovered peer's own route back from its live session; true
  // when something was written.
  bool install_recovered_route(NodeId r, SessionId s, uint64_t e);

  const std::shared_ptr<RouteTable>& routes() const { return routes_; }

 private:
  bool event_current(NodeId node, uint64_t e) const;

  std::shared_ptr<RouteTable> routes_;
  SessionLookup lookup_;
  mutable std::mutex check_mu_;
  EventCheck check_;
};

}  // namespace zev
