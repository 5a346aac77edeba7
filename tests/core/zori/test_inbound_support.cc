#include "test_inbound_support.h"

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/zori/connect.h"
#include "core/zori/install.h"
#include "core/zori/pending_handshakes.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "wire/builder_pool.h"
#include "wire/routing_header.h"
#include "wire/session_cipher.h"

namespace zev::zori_test {

struct TestInbound::State {
  std::weak_ptr<ZoriNode> node;
  ShutdownSignal stop;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ReceivedPacket> packets;
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> unanswered{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> forwarded{0};
};

namespace {

std::optional<NodeId> next_hop_for(SessionLayer& layer, const PeerAddr& addr, NodeId peer) {
  auto owner = layer.addr_owners->get(addr);
  if (owner && *owner != peer) return owner;
  return std::nullopt;
}

asio::awaitable<void> answer_message1(ZoriNode& node, TestInbound::State& st,
                                      const RoutingHeader& rh, ByteSpan msg1,
                                      const InetAddr& from) {
  auto out = respond_to_first_message(*node.psk(), node.noise_keypair()->secret, node.node_id(),
                                      rh.source_id, msg1);
  if (!out.ok()) {
    st.unanswered.fetch_add(1);
    co_return;
  }
  const NodeId initiator = out->initiator_node_id;
  const SessionKeys& keys = out->keys;
  const Bytes& m2 = out->second_message;
  PeerAddr path_addr = PeerAddr::udp(from);
  install_session(node.sessions(), initiator,
                  PeerPath::forwarded(next_hop_for(node.sessions(), path_addr, initiator),
                                      path_addr, rh.hop_count != 0),
                  keys, keys.handshake_hash, std::nullopt);
  st.answered.fetch_add(1);
  Bytes reply = handshake_datagram(node.node_id(), initiator, m2);
  (void)co_await node.transport()->send_to(from, reply);
}

void open_sealed(ZoriNode& node, TestInbound::State& st, MutableByteSpan packet) {
  auto header = PacketHeader::parse(packet);
  if (!header) return;
  auto found = node.sessions().find_session(header->session_id);
  if (!found || found->second->retired.load()) {
    st.refused.fetch_add(1);
    return;
  }
  auto opened = receive_sealed_packet(found->second->rx(), packet);
  if (!opened.ok()) {
    st.refused.fetch_add(1);
    return;
  }
  ReceivedPacket rp;
  rp.from = found->first;
  rp.session = header->session_id;
  rp.subprotocol = opened->header.subprotocol_id;
  for (ByteSpan e : split_events(opened->plaintext, opened->header.event_count)) {
    rp.events.emplace_back(e.begin(), e.end());
  }
  {
    std::lock_guard lock(st.mu);
    st.packets.push_back(std::move(rp));
  }
  st.cv.notify_all();
}

asio::awaitable<void> handle(ZoriNode& node, TestInbound::State& st, MutableByteSpan d,
                             const InetAddr& from) {
  if (d.size() >= 2 && d[0] == 0x59 && d[1] == 0x52) {  // 0x5259 little-endian: a packet
    open_sealed(node, st, d);
    co_return;
  }
  if (!is_routed_datagram(d)) co_return;
  auto rh = RoutingHeader::read(d);
  if (!rh) co_return;
  if (rh->destination != node.node_id()) {
    if (rh->ttl == 0) co_return;
    auto addr = node.sessions().peer_addrs->get(rh->destination);
    if (!addr) co_return;
    rh->forward();
    Bytes out(d.begin(), d.end());
    rh->encode(out.data());
    st.forwarded.fetch_add(1);
    (void)co_await node.transport()->send_to_peer(*addr, out);
    co_return;
  }
  MutableByteSpan inner = d.subspan(kRoutingHeaderSize);
  auto header = PacketHeader::parse(inner);
  if (!header) co_return;
  if (header->flags & PacketFlags::kHandshake) {
    if (inner.size() < kPacketHeaderSize + header->payload_len) co_return;
    ByteSpan msg = inner.subspan(kPacketHeaderSize, header->payload_len);
    auto c = node.pending_handshakes()->complete(rh->source_id, rh->hop_count, msg);
    if (c == PendingHandshakes::Completion::NoEntry) {
      co_await answer_message1(node, st, *rh, msg, from);
    }
    co_return;
  }
  open_sealed(node, st, inner);
}

asio::awaitable<void> receive_loop(std::shared_ptr<TestInbound::State> st,
                                   std::shared_ptr<NodeTransport> transport,
                                   std::shared_ptr<ShutdownSignal> node_shutdown) {
  Bytes buf(8192);
  for (;;) {
    if (node_shutdown->is_set() || st->stop.is_set()) co_return;
    asio::ip::udp::endpoint from;
    std::error_code ec;
    auto recv = transport->socket().async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    auto n = co_await st->stop.until(node_shutdown->until(std::move(recv)));
    if (!n.ok() || !n->ok()) co_return;
    if (ec) continue;
    auto node = st->node.lock();
    if (!node) co_return;
    auto src = InetAddr::from_sockaddr(from.data(), static_cast<unsigned>(from.size()));
    if (!src) continue;
    co_await handle(*node, *st, MutableByteSpan(buf.data(), **n), *src);
  }
}

}  // namespace

std::shared_ptr<TestInbound> TestInbound::start(const std::shared_ptr<ZoriNode>& node) {
  auto t = std::make_shared<TestInbound>();
  t->state_ = std::make_shared<State>();
  t->state_->node = node;
  t->task_ = spawn(receive_loop(t->state_, node->transport(), node->shutdown_signal()));
  return t;
}

TestInbound::~TestInbound() { stop(); }

void TestInbound::stop() {
  if (state_) state_->stop.set();
}

std::optional<ReceivedPacket> TestInbound::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->packets.empty(); })) {
    return std::nullopt;
  }
  ReceivedPacket p = std::move(state_->packets.front());
  state_->packets.pop_front();
  return p;
}

uint64_t TestInbound::handshakes_answered() const { return state_->answered.load(); }
uint64_t TestInbound::handshakes_refused() const { return state_->unanswered.load(); }
uint64_t TestInbound::refused_packets() const { return state_->refused.load(); }
uint64_t TestInbound::forwarded() const { return state_->forwarded.load(); }

asio::awaitable<Status<std::string>> send_sealed_with(ZoriNode& node, PeerSession& session,
                                                      const PeerAddr& to,
                                                      std::optional<NodeId> routed_to,
                                                      SubprotocolId subprotocol,
                                                      std::vector<Bytes> events) {
  std::vector<ByteSpan> spans(events.begin(), events.end());
  SharedBytes packet;
  {
    auto b = PooledBuilder::checkout(session.pool());
    packet = b->build_subprotocol(kNoStream, 0, std::span<const ByteSpan>(spans), 0, subprotocol);
  }
  if (!routed_to) co_return co_await node.transport()->send_to_peer(to, packet.span());
  Bytes out(kRoutingHeaderSize + packet.size());
  write_routed_datagram(RoutingHeader::originate(node.node_id(), *routed_to, kDefaultTtl),
                        packet.span(), out.data());
  co_return co_await node.transport()->send_to_peer(to, out);
}

asio::awaitable<Status<std::string>> send_sealed(ZoriNode& node, NodeId peer,
                                                 SubprotocolId subprotocol,
                                                 std::vector<Bytes> events) {
  auto entry = node.sessions().get_by_node(peer);
  if (!entry) co_return err(std::string("no session for the peer"));
  const auto* f = entry->path.forwarded_part();
  std::optional<NodeId> routed;
  if (f && f->routing_header) routed = peer;
  co_return co_await send_sealed_with(node, *entry->session, entry->path.addr(), routed,
                                      subprotocol, std::move(events));
}

}  // namespace zev::zori_test
