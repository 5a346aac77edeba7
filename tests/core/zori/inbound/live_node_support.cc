#include "live_node_support.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/zori/control_egress.h"
#include "core/zori/inbound/node_inbound.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "core/zori/zori_test_support.h"
#include "wire/control_send.h"

namespace zev::inbound_test {

Status<std::string> LiveEgress::try_send_to_peer(ByteSpan datagram, const PeerAddr& to) {
  Bytes wrapped;
  ByteSpan bytes = datagram;
  if (const auto* r = to.relayed_part()) {
    wrapped.resize(5 + datagram.size());
    wrapped[0] = 16;
    for (int i = 0; i < 4; ++i) wrapped[1 + i] = static_cast<uint8_t>(r->channel >> (24 - 8 * i));
    std::memcpy(wrapped.data() + 5, datagram.data(), datagram.size());
    bytes = wrapped;
  }
  sockaddr_storage sa;
  unsigned len = to.socket_addr().to_sockaddr(sa);
  ssize_t n = ::sendto(node_->transport()->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&sa), len);
  if (n < 0) return err(std::string(std::strerror(errno)));
  relayed_.fetch_add(1);
  return {};
}

asio::awaitable<Status<AdapterError>> LiveEgress::send_to_peer(Bytes datagram, PeerAddr to) {
  auto r = co_await node_->transport()->send_to_peer(to, datagram);
  if (!r.ok()) co_return err(AdapterError::connection("send failed: " + r.error()));
  co_return Status<AdapterError>{};
}

void LiveEgress::spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) {
  auto egress = node_->control_egress();
  spawn(rt_, [egress, peer, subprotocol, event = std::move(event)]() mutable -> asio::awaitable<void> {
    (void)co_await send_subprotocol_frame(*egress, peer, subprotocol, std::move(event));
  });
}

std::optional<PeerAddr> LiveEgress::next_hop(NodeId dest) {
  auto e = node_->sessions().get_by_node(dest);
  if (!e) return std::nullopt;
  return e->path.addr();
}

std::optional<std::pair<NodeId, PeerAddr>> LiveEgress::next_hop_node(NodeId dest) {
  auto a = next_hop(dest);
  if (!a) return std::nullopt;
  return std::make_pair(dest, *a);
}

void LiveEgress::record_heartbeat(NodeId peer, const PeerAddr& source, SessionId) {
  std::lock_guard lock(mu_);
  heard_[peer] = source;
}

std::map<NodeId, PeerAddr> LiveEgress::heard() const {
  std::lock_guard lock(mu_);
  return heard_;
}

std::unique_ptr<LiveNode> start_live_node(Runtime& rt, uint8_t psk_fill,
                                          const std::function<void(ZoriNodeConfig&)>& adjust) {
  auto n = std::make_unique<LiveNode>();
  auto built = rt.block_on([&]() -> asio::awaitable<Result<std::shared_ptr<ZoriNode>, AdapterError>> {
                   ZoriNodeConfig cfg;
                   cfg.bind_addr = InetAddr::v4_loopback(0);
                   cfg.psk = zori_test::secret_of(psk_fill);
                   cfg.builder_pool_size = 4;
                   if (adjust) adjust(cfg);
                   co_return co_await ZoriNode::build(EntityKeypair::generate(), std::move(cfg));
                 })
                   .value();
  n->node = std::move(built).value();
  n->egress = std::make_shared<LiveEgress>(n->node, rt);
  n->inbound = make_inbound_context(*n->node, n->egress);
  n->inbound.runtime = &rt;
  n->inbound.arms->install(0x0000, n->arm);
  n->inbound.arms->install(0x0500, n->arm);
  install_identity_proof_arm(n->inbound, *n->node, nullptr);
  LiveNode* p = n.get();
  p->loop = rt.block_on([p]() -> asio::awaitable<JoinHandle<void>> {
                  (void)ZoriNode::start_task(p->node);
                  co_return spawn_zori_receive_loop(*p->node, p->inbound);
                })
                .value();
  return n;
}

void stop_live_node(Runtime& rt, LiveNode& n) {
  (void)rt.block_on([&]() -> asio::awaitable<void> { (void)co_await n.node->shutdown(); });
  if (n.loop.valid()) (void)n.loop.blocking_join();
  n.loop.detach();
}

Status<AdapterError> send_frame(Runtime& rt, LiveNode& from, NodeId to, SubprotocolId subprotocol,
                                std::vector<Bytes> events) {
  auto egress = from.node->control_egress();
  Bytes payload;
  (void)events;
  return rt
      .block_on([&]() -> asio::awaitable<Status<AdapterError>> {
        // One event per packet: the control send puts its payload behind one
        // length prefix.
        Status<AdapterError> last;
        for (auto& e : events) {
          last = co_await send_subprotocol_frame(*egress, to, subprotocol, e);
          if (!last.ok()) co_return last;
        }
        co_return last;
      })
      .value();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace zev::inbound_test
