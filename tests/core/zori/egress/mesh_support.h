// A small mesh of egress nodes over loopback sockets, on one manual clock.
// Sessions are installed directly (no handshake); each node's received
// datagrams go through the node's own per-datagram routing, on a dispatch
// context joined to its egress side as the node's is: heartbeats refresh the
// failure detector, pingwaves update the proximity graph, offer a route to
// their origin and are passed on, session frames reach the egress arms.
// Nothing runs on its own: tests step the clock, run liveness passes and
// pump the sockets.
#pragma once

#include <asio/ip/udp.hpp>

#include <deque>
#include <memory>
#include <set>

#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace zev::egress_test {

// Starts of the mesh's manual clock far behind and far ahead of the
// machine's monotonic clock, which counts from boot: a node whose stamps
// read the machine's clock instead of its own sees its peers silent for
// ages, or never.
struct ClockStart {
  const char* name;
  Duration since_epoch;
};
inline constexpr ClockStart kClockStarts[] = {
    {"far behind the machine's clock", std::chrono::seconds(1)},
    {"far ahead of the machine's clock", std::chrono::hours(24 * 1000)},
};

struct MeshNode {
  NodeId id = 0;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<EgressNode> egress;
  DispatchContext dispatch;  // joined to `egress`
  PeerAddr addr;
  bool down = false;  // neither runs passes nor reads its socket
};

class Mesh {
 public:
  // The clock starts `clock_start` after the epoch of monotonic time.
  explicit Mesh(size_t nodes, Duration clock_start = std::chrono::hours(1));
  ~Mesh();

  ManualClock clock;
  std::unique_ptr<Runtime> rt;
  std::deque<MeshNode> nodes;  // node i has NodeId i + 1

  MeshNode& node(NodeId id) { return nodes.at(id - 1); }
  // A session between two nodes, both directions, with each one's direct
  // route to the other.
  void link(NodeId a, NodeId b);
  // A session between two nodes that reach each other only through `via`
  // (already linked to both): routed packets sent to `via`'s address.
  void link_routed(NodeId a, NodeId b, NodeId via);

  // Handles everything waiting at a node; returns the datagrams handled.
  size_t pump(NodeId id, std::chrono::milliseconds first_wait = std::chrono::milliseconds(0));
  // Pumps every node that is up until the mesh is quiet.
  void settle();
  // One liveness pass on every node that is up, then settle.
  void round();
  // `rounds` rounds of `step` each.
  void run(int rounds, Duration step = std::chrono::seconds(5));
};

}  // namespace zev::egress_test
