// One live Noise session with one peer, as the node's tables hold it: the
// wire's session (receive cipher and replay window, the pool of ready send
// builders, the streams, the route-hop state and the activity stamps) with
// the address it was made for, its incarnation's handshake hash and the
// flags that retire it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "wire/session.h"
#include "wire/session_keys.h"

namespace zev {

class PeerSession : public WireSession {
 public:
  // Builds the session from a finished handshake and fills its builder pool.
  // A pool size of 0 is a programming error (the configuration refuses it).
  // `clock` is the node's, and must outlive the session. `max_streams` caps
  // the session's streams.
  static std::shared_ptr<PeerSession> create(const SessionKeys& keys, PeerAddr addr,
                                             size_t builder_pool_size,
                                             bool reliable_control_streams, const Clock& clock,
                                             uint64_t max_streams = kDefaultMaxStreams);

  const PeerAddr& addr() const { return addr_; }
  // When the session was made (session stamp nanoseconds): nothing came on
  // it before, nor through its peer from nodes it forwards for.
  uint64_t made_ns() const { return made_ns_; }
  bool reliable_control_streams() const { return reliable_control_streams_; }

  // Set by the installer before the session is published, never after.
  // With the peer's id and the session id it names the session's incarnation.
  const std::optional<ByteArray<32>>& handshake_hash() const { return handshake_hash_; }
  void set_handshake_hash(const ByteArray<32>& h) { handshake_hash_ = h; }

  // Cleared and set at node teardown; a retired session's frames are
  // refused and the send paths skip it.
  std::atomic<bool> open{true};
  std::atomic<bool> retired{false};

  // When a message 1 for this session's peer was last refused with a log
  // line (session stamp nanoseconds, 0: never): a peer retrying its
  // handshake is reported once per interval, not per attempt.
  std::atomic<uint64_t> refusal_logged_ns{0};

  // Where the last authenticated packet or heartbeat came from, and when
  // (session stamp nanoseconds). Only an address the peer proved it sends
  // from may speak for it in unsealed traffic.
  void note_authenticated_from(const PeerAddr& from, uint64_t now_ns);
  bool authenticated_from_within(const PeerAddr& from, uint64_t now_ns, uint64_t window_ns) const;
  // Whether the receive path refreshed the peer's liveness and direct route
  // for a packet from `from` less than `window_ns` ago; when not, notes that
  // it refreshes them now. Both are refreshed at most once a second anyway:
  // this spares a packet their two table look-ups.
  bool path_refreshed_within(const PeerAddr& from, uint64_t now_ns, uint64_t window_ns);

 private:
  PeerSession(const SessionKeys& keys, PeerAddr addr, size_t builder_pool_size,
              bool reliable_control_streams, const Clock& clock, uint64_t max_streams);

  PeerAddr addr_;
  const uint64_t made_ns_;
  std::optional<ByteArray<32>> handshake_hash_;
  mutable std::mutex heard_mu_;
  std::optional<PeerAddr> heard_from_;
  uint64_t heard_at_ns_ = 0;
  std::optional<PeerAddr> refreshed_from_;
  uint64_t refreshed_at_ns_ = 0;
  bool reliable_control_streams_;
};

}  // namespace zev
