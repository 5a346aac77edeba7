// One live Noise session with one peer: the receive cipher and its replay
// window, the pool of ready send builders, the route-hop state, the
// session's stream bookkeeping, activity stamps and the flags that retire it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"
#include "wire/packet_builder.h"
#include "wire/route_hop.h"
#include "wire/session_cipher.h"
#include "wire/session_keys.h"
#include "wire/spin_lock.h"

namespace zev {

class BuilderPool;

class PeerSession {
 public:
  // Builds the session from a finished handshake and fills its builder pool.
  // A pool size of 0 is a programming error (the configuration refuses it).
  static std::shared_ptr<PeerSession> create(const SessionKeys& keys, PeerAddr addr,
                                             size_t builder_pool_size,
                                             bool reliable_control_streams);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  SessionId session_id() const { return session_id_; }
  // High 32 bits of the session id XOR its low 32 bits; every packet of the
  // session carries it and the opener builds its nonce from it.
  uint32_t nonce_prefix() const { return nonce_prefix_; }
  SessionCipher& rx() { return rx_; }
  BuilderPool& builders() { return *builders_; }
  const std::shared_ptr<BuilderPool>& builder_pool() const { return builders_; }
  const NonceCounter& tx_counter() const { return tx_counter_; }
  // A sealing builder of this session (shared key and counter).
  PacketBuilder new_builder() const;
  RouteHopState& route_hop() { return route_hop_; }
  const PeerAddr& addr() const { return addr_; }
  bool reliable_control_streams() const { return reliable_control_streams_; }

  // Set by the installer before the session is published, never after.
  const std::optional<ByteArray<32>>& handshake_hash() const { return handshake_hash_; }
  void set_handshake_hash(const ByteArray<32>& h) { handshake_hash_ = h; }

  // Unix nanoseconds from the coarse clock.
  std::atomic<uint64_t> last_activity_ns{0};
  std::atomic<uint64_t> last_rx_ns{0};
  // Stream frames held for in-order delivery.
  std::atomic<uint64_t> held_frames{0};
  // Serial of the next stream the session creates.
  std::atomic<uint64_t> next_stream_serial{1};
  std::atomic<bool> open{true};
  std::atomic<bool> retired{false};

  // Streams removed by eviction or closing, with the instant of removal.
  ShardedMap<StreamId, Instant>& evicted_streams() { return evicted_streams_; }

  // Streams whose receive half ended with loss; each is added once and the
  // acknowledgement task takes the whole list.
  void add_pending_reset(StreamId id);
  std::vector<StreamId> take_pending_resets();

 private:
  PeerSession(const SessionKeys& keys, PeerAddr addr, bool reliable_control_streams);

  SessionCipher rx_;
  SessionId session_id_;
  uint32_t nonce_prefix_;
  SecretBytes<32> tx_key_;
  NonceCounter tx_counter_;
  std::shared_ptr<BuilderPool> builders_;
  ShardedMap<StreamId, Instant> evicted_streams_;
  SpinLock resets_lock_;
  std::vector<StreamId> pending_resets_;
  RouteHopState route_hop_;
  PeerAddr addr_;
  std::optional<ByteArray<32>> handshake_hash_;
  bool reliable_control_streams_;
};

}  // namespace zev
