/*
 * Ties one session's receive cipher, sealing pool, streams and route-hop state to one set of keys.
 * Incoming packets and heartbeats go through the same cipher and replay window. Only an accepted
 * one moves the receive stamps.
 */
#include "wire/session.h"

namespace zev {

WireSession::WireSession(const SessionKeys& keys, size_t builder_pool_size,
                         bool reliable_control_streams, const Clock& clock,
                         uint64_t max_streams)
    : session_id_(keys.session_id),
      rx_(keys.rx_key, keys.session_id),
      pool_(keys.tx_key, keys.session_id, std::make_shared<std::atomic<uint64_t>>(0),
            builder_pool_size),
      streams_(std::make_shared<SessionStreams>(keys.session_id, reliable_control_streams, clock,
                                                max_streams)),
      route_hop_(keys.route_hop_tx_key, keys.route_hop_rx_key, keys.session_id) {
  // Read through streams_, so this has to follow its construction. Starting at the current time
  // keeps a new session from looking long silent.
  last_activity_ns.store(streams_->mono_ns(), std::memory_order_relaxed);
  last_rx_ns.store(streams_->mono_ns(), std::memory_order_relaxed);
}

void WireSession::touch_receive() {
  const uint64_t now = streams_->mono_ns();
  last_activity_ns.store(now, std::memory_order_relaxed);
  last_rx_ns.store(now, std::memory_order_relaxed);
}

void WireSession::touch_send() {
  // Leaves last_rx_ns alone, so our own sending cannot hide a silent peer.
  last_activity_ns.store(streams_->mono_ns(), std::memory_order_relaxed);
}

Result<OpenedPacket, ReceiveRefusal> WireSession::receive_sealed(MutableByteSpan datagram) {
  auto r = receive_sealed_packet(rx_, datagram);
  if (r.ok()) touch_receive();
  return r;
}

bool WireSession::verify_heartbeat(ByteSpan datagram) {
  // Without zev:: the name would find this member function instead.
  if (!zev::verify_heartbeat(rx_, datagram)) return false;
  touch_receive();
  return true;
}

ByteArray<kHeartbeatPacketSize> WireSession::heartbeat() { return build_heartbeat_packet(pool_); }

}  // namespace zev
