// Live nodes for the loopback tests: a node built and started as the
// running node is, its inbound path reading its socket, with a recording
// arm for the frames no subsystem of this build takes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/inbound_egress.h"
#include "core/zori/node.h"
#include "inbound_test_support.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev::inbound_test {

using testing::eventually;

// A node of the test mesh with its inbound path running.
struct LiveNode {
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<EgressNode> egress_node;
  std::shared_ptr<NodeInboundEgress> egress;
  DispatchContext dispatch;  // a copy of the node's: it shares every table
  std::shared_ptr<RecordingArm> arm = std::make_shared<RecordingArm>();
  bool stopped = false;

  NodeId id() const { return node->node_id(); }
  PeerAddr addr() const { return PeerAddr::udp(node->local_addr()); }
  // Datagrams this node's transport sent by UDP.
  uint64_t udp_sent() const { return egress_node->transport.counters().udp_sent.load(); }
};

// Builds and starts a node on the runtime (blocking the calling thread,
// which must not be a runtime thread). The recording arm takes migration
// (0x0500) frames, and channel data (0x0000) unless the node's own
// channel-data arm is to run.
std::unique_ptr<LiveNode> start_live_node(
    Runtime& rt, uint8_t psk_fill = 0x5A,
    const std::function<void(ZoriNodeConfig&)>& adjust = nullptr, NodeEnvironment env = {},
    bool record_channel_data = true);
void stop_live_node(Runtime& rt, LiveNode& n);

// A handshake from `from` to `to`, straight over UDP or along `via`
// (blocking the calling thread); a second one replaces the session.
Result<NodeId, AdapterError> connect_live_node(Runtime& rt, LiveNode& from, const LiveNode& to,
                                               std::optional<PeerAddr> via = std::nullopt);
// `from` proves its identity to `to` over their session (blocking the
// calling thread).
Status<AdapterError> prove_live_identity(Runtime& rt, LiveNode& from, const LiveNode& to);

// A fixture's nodes on one runtime: teardown stops every node, then the
// runtime.
struct LiveMeshTest : ::testing::Test {
  explicit LiveMeshTest(unsigned workers = 2) : rt(testing::make_runtime(workers)) {}
  void TearDown() override;

  // Starts one more node as start_live_node does and keeps it. A test that
  // reads its channel sinks passes false: the recording arm would take the
  // channel data before the node's own arm saw it.
  LiveNode& add_node(const std::function<void(ZoriNodeConfig&)>& adjust = nullptr,
                     bool record_channel_data = true);
  // `from` opens a session to `to` straight over UDP; the test fails if it
  // cannot.
  void connect(LiveNode& from, LiveNode& to);

  std::unique_ptr<Runtime> rt;
  std::vector<std::unique_ptr<LiveNode>> nodes;
};

// Seals one packet per event for the peer's session and sends it along the
// peer's path, waiting for each send.
Status<AdapterError> send_frame(Runtime& rt, LiveNode& from, NodeId to, SubprotocolId subprotocol,
                                std::vector<Bytes> events);

}  // namespace zev::inbound_test
