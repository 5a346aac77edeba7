// A minimal stand-in for the node's inbound path, for tests of connecting
// and of live sessions: it reads the node's socket and
// - hands a routed message 2 to the node's pending handshakes, or answers a
//   routed message 1 as responder and installs the responder's session;
// - forwards routed datagrams addressed to another node it knows;
// - opens sealed packets of installed sessions (also behind a routing
//   header) and queues their events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "platform/task.h"
#include "wire/packet.h"

namespace zev::zori_test {

struct ReceivedPacket {
  NodeId from = 0;
  SessionId session = 0;
  SubprotocolId subprotocol = 0;
  std::vector<Bytes> events;
};

class TestInbound {
 public:
  // Spawns the receive loop on the calling thread's runtime; it ends when
  // the node shuts down or stop() is called.
  static std::shared_ptr<TestInbound> start(const std::shared_ptr<ZoriNode>& node);
  ~TestInbound();

  // Waits (real time, for another thread's work) for the next packet.
  std::optional<ReceivedPacket> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  uint64_t handshakes_answered() const;
  uint64_t handshakes_refused() const;
  uint64_t refused_packets() const;
  uint64_t forwarded() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  JoinHandle<void> task_;
};

// Seals one packet of `events` for the peer's current session and sends it
// along the peer's path (behind a routing header when the path needs one).
asio::awaitable<Status<std::string>> send_sealed(ZoriNode& node, NodeId peer,
                                                 SubprotocolId subprotocol,
                                                 std::vector<Bytes> events);

// Seals with a given session, sends to a given address.
asio::awaitable<Status<std::string>> send_sealed_with(ZoriNode& node, PeerSession& session,
                                                      const PeerAddr& to,
                                                      std::optional<NodeId> routed_to,
                                                      SubprotocolId subprotocol,
                                                      std::vector<Bytes> events);

}  // namespace zev::zori_test
