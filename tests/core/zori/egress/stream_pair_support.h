// Two nodes' worth of egress state over real loopback sockets, joined by one
// session, for driving reliable streams step by step: each side's received
// datagrams are opened and handed to the stream-control handlers, and stream
// data is accepted the way the receive gate does (ack bookkeeping and a
// queued window grant). Tasks are not running: tests call the cycles.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/peer_session.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "wire/packet.h"

namespace zev::egress_test {

struct SeenPacket {
  PacketHeader header;
  std::vector<Bytes> events;
  size_t datagram_size = 0;
};

struct Endpoint {
  NodeId id = 0;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<SessionLayer> layer;
  std::shared_ptr<StreamControlContext> ctx;
  std::shared_ptr<PendingGrants> grants = std::make_shared<PendingGrants>();
  std::shared_ptr<PeerSession> session;  // towards the other endpoint
  PeerAddr addr;                         // this endpoint's own address
  // Receive side: consumed bytes per stream and data delivered in order.
  std::map<StreamId, uint64_t> consumed;
  std::map<StreamId, std::vector<uint64_t>> accepted;
};

class StreamPair {
 public:
  StreamPair();
  ~StreamPair();

  ManualClock clock;
  std::unique_ptr<Runtime> rt;
  Endpoint a;  // node 1
  Endpoint b;  // node 2

  Endpoint& peer_of(Endpoint& e) { return &e == &a ? b : a; }

  // Opens the stream on both sides (reliable) and returns its id.
  StreamId open_reliable(StreamId id);
  // One packet of stream data from `from`; its sequence.
  uint64_t send(Endpoint& from, StreamId id, size_t bytes, uint8_t fill = 0xAB);
  // Takes every datagram waiting at `at` (waiting up to `first_wait` for the
  // first, which may come from a task still running; the default is for one
  // that must come) and handles it; returns what arrived.
  std::vector<SeenPacket> pump(Endpoint& at,
                               std::chrono::milliseconds first_wait = std::chrono::seconds(10));
  void grant_cycle(Endpoint& e);
  void ack_cycle(Endpoint& e);
};

}  // namespace zev::egress_test
