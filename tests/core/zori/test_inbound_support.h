// A tap on the node's own inbound path, for tests of connecting and of live
// sessions: it takes the frame arm of the test subprotocol and queues every
// frame the node opens for it.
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
#include "wire/packet.h"

namespace zev::zori_test {

struct ReceivedPacket {
  NodeId from = 0;
  SessionId session = 0;
  SubprotocolId subprotocol = 0;
  std::vector<Bytes> events;
};

// The subprotocol the tests send their frames on (the identity-proof arm's
// id: a node tapped by TestInbound does not answer identity proofs).
inline constexpr SubprotocolId kTestSubprotocol = 0x0A01;

// An ungated id with an arm slot that no node installs an arm for.
inline constexpr SubprotocolId kUntappedProofsSubprotocol = 0x0A02;

class TestInbound {
 public:
  // Installs the tap on the node's frame arms (replacing that id's arm).
  // A node that must still answer identity proofs is tapped on another id
  // (kUntappedProofsSubprotocol).
  static std::shared_ptr<TestInbound> start(const std::shared_ptr<ZoriNode>& node,
                                            SubprotocolId id = kTestSubprotocol);

  // Waits (real time, for another thread's work) for the next packet.
  std::optional<ReceivedPacket> next(std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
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
