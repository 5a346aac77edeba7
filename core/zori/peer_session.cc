#include "core/zori/peer_session.h"

#include <algorithm>

#include "platform/coarse_clock.h"
#include "platform/panic.h"

namespace zev {

PeerSession::PeerSession(const SessionKeys& keys, PeerAddr addr, bool reliable_control_streams)
    : rx_(keys.rx_key, keys.session_id),
      session_id_(keys.session_id),
      nonce_prefix_(session_fold(keys.session_id)),
      tx_key_(keys.tx_key.clone()),
      tx_counter_(std::make_shared<std::atomic<uint64_t>>(0)),
      route_hop_(keys.route_hop_tx_key, keys.route_hop_rx_key, keys.session_id),
      addr_(std::move(addr)),
      reliable_control_streams_(reliable_control_streams) {}

PeerSession::~PeerSession() = default;

std::shared_ptr<PeerSession> PeerSession::create(const SessionKeys& keys, PeerAddr addr,
                                                 size_t builder_pool_size,
                                                 bool reliable_control_streams) {
  if (builder_pool_size == 0) bug("PeerSession::create: builder pool size must be non-zero");
  std::shared_ptr<PeerSession> s(
      new PeerSession(keys, std::move(addr), reliable_control_streams));
  s->last_activity_ns.store(coarse_now_ns(), std::memory_order_relaxed);
  s->last_rx_ns.store(coarse_now_ns(), std::memory_order_relaxed);
  return s;
}

PacketBuilder PeerSession::new_builder() const {
  return PacketBuilder(tx_key_, tx_counter_, session_id_);
}

void PeerSession::add_pending_reset(StreamId id) {
  std::lock_guard lock(resets_lock_);
  if (std::find(pending_resets_.begin(), pending_resets_.end(), id) == pending_resets_.end()) {
    pending_resets_.push_back(id);
  }
}

std::vector<StreamId> PeerSession::take_pending_resets() {
  std::vector<StreamId> out;
  std::lock_guard lock(resets_lock_);
  out.swap(pending_resets_);
  return out;
}

}  // namespace zev
