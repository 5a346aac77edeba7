// The wire's part of one live session with a peer: the receive cipher and
// its replay window, the pool of sealing builders, the streams, the
// route-hop state and the activity stamps. The node's session record builds
// on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/builder_pool.h"
#include "wire/route_hop.h"
#include "wire/session_cipher.h"
#include "wire/session_keys.h"
#include "wire/stream.h"

namespace zev {

class WireSession {
 public:
  // A builder_pool_size of 0 is a programming error. Every stamp reads
  // `clock` (the owning node's, or the system clock where there is no node),
  // which must outlive the session. `max_streams` caps the session's streams.
  WireSession(const SessionKeys& keys, size_t builder_pool_size, bool reliable_control_streams,
              const Clock& clock, uint64_t max_streams = kDefaultMaxStreams);
  WireSession(const WireSession&) = delete;
  WireSession& operator=(const WireSession&) = delete;

  SessionId session_id() const { return session_id_; }
  uint32_t nonce_prefix() const { return rx_.nonce_prefix(); }
  SessionCipher& rx() { return rx_; }
  BuilderPool& pool() { return pool_; }
  SessionStreams& streams() { return *streams_; }
  const std::shared_ptr<SessionStreams>& streams_handle() { return streams_; }
  RouteHopState& route_hop() { return route_hop_; }

  // Monotonic nanoseconds of the session's clock: the gates and the liveness
  // pass measure silences with them, which a wall-clock step must not move.
  std::atomic<uint64_t> last_activity_ns;
  std::atomic<uint64_t> last_rx_ns;

  // The receive steps of a sealed packet; stamps both receive times on success.
  Result<OpenedPacket, ReceiveRefusal> receive_sealed(MutableByteSpan datagram);
  // The heartbeat check; stamps both receive times on success.
  bool verify_heartbeat(ByteSpan datagram);
  // This session's heartbeat, sealed with a pooled builder.
  ByteArray<kHeartbeatPacketSize> heartbeat();
  // Stamps last_activity_ns (a send sealed a packet for the session).
  void touch_send();

 private:
  void touch_receive();

  const SessionId session_id_;
  SessionCipher rx_;
  BuilderPool pool_;
  std::shared_ptr<SessionStreams> streams_;
  RouteHopState route_hop_;
};

}  // namespace zev
