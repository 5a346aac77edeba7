/*
 * Receives frames from a node's own dispatch and sends sealed packets to a peer. The installed arm
 * turns a dispatched frame into a ReceivedPacket and queues it in a State that next() drains in
 * arrival order under the mutex. For sending, send_sealed finds the session and path, then leaves
 * building and transport to send_sealed_with.
 */
#include "test_inbound_support.h"

#include "core/zori/dispatch_context.h"
#include "core/zori/frame_arms.h"
#include "core/zori/session_tables.h"
#include "core/zori/egress/egress_node.h"
#include "platform/runtime.h"
#include "wire/builder_pool.h"
#include "wire/routing_header.h"

namespace zev::zori_test {

// Owned jointly by the arm and the TestInbound, so a frame dispatched after the test drops its
// handle still finds a live queue.
struct TestInbound::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ReceivedPacket> packets;
};

namespace {

// Queues every frame of the test subprotocol the node's inbound path opens.
class TapArm final : public FrameArm {
 public:
  explicit TapArm(std::shared_ptr<TestInbound::State> st) : st_(std::move(st)) {}
  void on_frame(const DispatchFrame& f) override {
    ReceivedPacket rp;
    rp.from = f.from_node;
    rp.session = f.header.session_id;
    rp.subprotocol = f.header.subprotocol_id;
    // The events are copied into vectors of their own, since another thread reads the packet after
    // this call has returned. The lock is taken only for the push.
    EventReader events = f.events();
    while (auto e = events.next()) rp.events.emplace_back(e->begin(), e->end());
    {
      std::lock_guard lock(st_->mu);
      st_->packets.push_back(std::move(rp));
    }
    st_->cv.notify_all();
  }

 private:
  std::shared_ptr<TestInbound::State> st_;
};

}  // namespace

std::shared_ptr<TestInbound> TestInbound::start(const std::shared_ptr<ZoriNode>& node,
                                                SubprotocolId id) {
  auto t = std::make_shared<TestInbound>();
  t->state_ = std::make_shared<State>();
  node->dispatch_context().arms->install(id, std::make_shared<TapArm>(t->state_));
  return t;
}

std::optional<ReceivedPacket> TestInbound::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before waiting too, so a packet queued earlier is returned at once,
  // and a spurious wakeup does not end the wait.
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->packets.empty(); })) {
    return std::nullopt;
  }
  ReceivedPacket p = std::move(state_->packets.front());
  state_->packets.pop_front();
  return p;
}

asio::awaitable<Status<std::string>> send_sealed_with(ZoriNode& node, PeerSession& session,
                                                      const PeerAddr& to,
                                                      std::optional<NodeId> routed_to,
                                                      SubprotocolId subprotocol,
                                                      std::vector<Bytes> events) {
  // The spans point into `events`, which the coroutine holds by value, so they stay valid through
  // the build.
  std::vector<ByteSpan> spans(events.begin(), events.end());
  SharedBytes packet;
  {
    // The inner scope ends the builder's checkout before the co_await below, so it is not held
    // while the send is suspended.
    auto b = PooledBuilder::checkout(session.pool());
    packet = b->build_subprotocol(kNoStream, 0, std::span<const ByteSpan>(spans), 0, subprotocol);
  }
  Bytes out;
  if (routed_to) {
    out.resize(kRoutingHeaderSize + packet.size());
    write_routed_datagram(RoutingHeader::originate(node.node_id(), *routed_to, kDefaultTtl),
                          packet.span(), out.data());
  }
  // Only a view: `out` and `packet` sit at function scope because one of them must back it until
  // the send finishes.
  const ByteSpan datagram = routed_to ? ByteSpan(out) : packet.span();
  auto sent = co_await node.egress()->transport.send_to_peer(datagram, to);
  if (!sent.ok()) co_return err(sent.error().message());
  co_return Status<std::string>();
}

asio::awaitable<Status<std::string>> send_sealed(ZoriNode& node, NodeId peer,
                                                 SubprotocolId subprotocol,
                                                 std::vector<Bytes> events) {
  auto entry = node.sessions().get_by_node(peer);
  if (!entry) co_return err(std::string("no session for the peer"));
  const auto* f = entry->path.forwarded_part();
  std::optional<NodeId> routed;
  if (f && f->routing_header) routed = peer;
  // The session and address are passed by reference. Awaiting here keeps `entry` in this
  // coroutine's frame until the send is done.
  co_return co_await send_sealed_with(node, *entry->session, entry->path.addr(), routed,
                                      subprotocol, std::move(events));
}

}  // namespace zev::zori_test
