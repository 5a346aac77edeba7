/*
 * Starts, connects, drives and stops real nodes on loopback for the live tests. Each helper runs
 * the node's coroutines through block_on, so test code stays synchronous and the lambdas may
 * capture locals by reference. A node is built, given its recording arm, then started; it must be
 * stopped while the runtime still runs.
 */
#include "live_node_support.h"

#include "core/zori/proximity_graph.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "core/zori/zori_test_support.h"
#include "wire/control_send.h"

namespace zev::inbound_test {

std::unique_ptr<LiveNode> start_live_node(Runtime& rt, uint8_t psk_fill,
                                          const std::function<void(ZoriNodeConfig&)>& adjust,
                                          NodeEnvironment env, bool record_channel_data) {
  auto n = std::make_unique<LiveNode>();
  auto built = rt.block_on([&]() -> asio::awaitable<Result<std::shared_ptr<ZoriNode>, AdapterError>> {
                   ZoriNodeConfig cfg;
                   // Port 0 lets the system pick a free port, so several nodes can run side by
                   // side.
                   cfg.bind_addr = SocketAddr::v4_loopback(0);
                   cfg.psk = zori_test::secret_of(psk_fill);
                   cfg.builder_pool_size = 4;
                   // Loopback nodes on a machine busy with other builds:
                   // handshakes and identity proofs get bounds only a fault
                   // reaches, never a slow scheduler.
                   cfg.handshake_timeout = WideDuration::from_secs(30);
                   cfg.identity_proof_timeout = WideDuration::from_secs(120);
                   // Runs last so a test can override the defaults above, for example 300 ms in
                   // place of the 30 s handshake bound.
                   if (adjust) adjust(cfg);
                   co_return co_await ZoriNode::build(EntityKeypair::generate(), std::move(cfg),
                                                     std::move(env));
                 })
                   .value();
  n->node = std::move(built).value();
  ZoriNode& node = *n->node;

  n->egress_node = node.egress();
  n->egress = std::make_shared<NodeInboundEgress>(n->egress_node);
  n->dispatch = node.dispatch_context();
  // Arms go in before start_task, so no early frame can miss them. Both ids share one arm, whose
  // size counts their frames together.
  if (record_channel_data) n->dispatch.arms->install(0x0000, n->arm);
  n->dispatch.arms->install(0x0500, n->arm);
  auto started = rt.block_on([p = n.get()]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(p->node);
  });
  // Two layers can fail: the blocking run itself and the start status inside it.
  if (!started.ok() || !started->ok()) return nullptr;
  return n;
}

void stop_live_node(Runtime& rt, LiveNode& n) {
  if (n.stopped) return;
  // Lets a test stop a node itself; TearDown then passes over it.
  n.stopped = true;
  (void)rt.block_on([&]() -> asio::awaitable<void> { (void)co_await n.node->shutdown(); });
}

Result<NodeId, AdapterError> connect_live_node(Runtime& rt, LiveNode& from, const LiveNode& to,
                                               std::optional<PeerAddr> via) {
  // Only the path changes with `via`: the key and id remain those of `to`, so a handshake sent to
  // a middle node is still meant for the far one.
  const PeerAddr path = via ? *via : to.addr();
  return rt
      .block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
        co_return co_await from.node->connect_via(path, to.node->noise_public_key(), to.id());
      })
      .value();
}

Status<AdapterError> prove_live_identity(Runtime& rt, LiveNode& from, const LiveNode& to) {
  return rt
      .block_on([&]() -> asio::awaitable<Status<AdapterError>> {
        co_return co_await from.node->prove_identity(to.id());
      })
      .value();
}

void LiveMeshTest::TearDown() {
  if (!rt) return;  // the test ended the mesh itself
  // Shutdown runs on the runtime, so every node stops before it does.
  for (auto& n : nodes) stop_live_node(*rt, *n);
  rt->stop();
}

LiveNode& LiveMeshTest::add_node(const std::function<void(ZoriNodeConfig&)>& adjust,
                                 bool record_channel_data) {
  // The shared fill gives these nodes one key; a node started with another, such as 0x11, cannot
  // complete a handshake with them.
  nodes.push_back(start_live_node(*rt, 0x5A, adjust, {}, record_channel_data));
  return *nodes.back();
}

void LiveMeshTest::connect(LiveNode& from, LiveNode& to) {
  auto r = connect_live_node(*rt, from, to);
  // A fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(r.ok()) << r.error().message();
}

Status<AdapterError> send_frame(Runtime& rt, LiveNode& from, NodeId to, SubprotocolId subprotocol,
                                std::vector<Bytes> events) {
  auto egress = from.node->control_egress();
  return rt
      .block_on([&]() -> asio::awaitable<Status<AdapterError>> {
        Status<AdapterError> last;
        // Each event is a separate send, awaited in order; the first failure ends the run and
        // leaves later events unsent.
        for (auto& e : events) {
          last = co_await send_subprotocol_frame(*egress, to, subprotocol, e);
          if (!last.ok()) co_return last;
        }
        co_return last;
      })
      .value();
}

}  // namespace zev::inbound_test
