/*
 * Creates peer sessions and remembers two addresses with their times: the last authenticated
 * source and the last refreshed path. One mutex guards both pairs, and each holds a single
 * address, so a packet from elsewhere replaces the earlier one.
 */
#include "core/zori/peer_session.h"

#include "platform/panic.h"

namespace zev {

// Bases are constructed before members, so last_rx_ns already has its starting value when made_ns_
// copies it.
PeerSession::PeerSession(const SessionKeys& keys, PeerAddr addr, size_t builder_pool_size,
                         bool reliable_control_streams, const Clock& clock,
                         uint64_t max_streams)
    : WireSession(keys, builder_pool_size, reliable_control_streams, clock, max_streams),
      addr_(std::move(addr)),
      made_ns_(last_rx_ns.load(std::memory_order_relaxed)),
      reliable_control_streams_(reliable_control_streams) {}

std::shared_ptr<PeerSession> PeerSession::create(const SessionKeys& keys, PeerAddr addr,
                                                 size_t builder_pool_size,
                                                 bool reliable_control_streams,
                                                 const Clock& clock, uint64_t max_streams) {
  if (builder_pool_size == 0) bug("PeerSession::create: builder pool size must be non-zero");
  return std::shared_ptr<PeerSession>(new PeerSession(keys, std::move(addr), builder_pool_size,
                                                      reliable_control_streams, clock,
                                                      max_streams));
}

void PeerSession::note_authenticated_from(const PeerAddr& from, uint64_t now_ns) {
  std::lock_guard lock(heard_mu_);
  // Assigned only on a change, which spares a copy for each packet from a steady address.
  if (!heard_from_ || *heard_from_ != from) heard_from_ = from;
  heard_at_ns_ = now_ns;
}

bool PeerSession::authenticated_from_within(const PeerAddr& from, uint64_t now_ns,
                                            uint64_t window_ns) const {
  std::lock_guard lock(heard_mu_);
  if (!heard_from_ || *heard_from_ != from) return false;
  // A stamp newer than now_ns counts as within, and testing that first keeps the unsigned
  // subtraction from wrapping. Heard at 1000 with a window of 500, 1500 passes and 1501 does not.
  return now_ns <= heard_at_ns_ || now_ns - heard_at_ns_ <= window_ns;
}

bool PeerSession::path_refreshed_within(const PeerAddr& from, uint64_t now_ns, uint64_t window_ns) {
  std::lock_guard lock(heard_mu_);
  // Unlike above, an age of exactly window_ns or a clock behind the stamp leads to a refresh. Test
  // and stamp share one lock, so of two simultaneous packets from one address only one is told to
  // refresh.
  if (refreshed_from_ && *refreshed_from_ == from && now_ns >= refreshed_at_ns_ &&
      now_ns - refreshed_at_ns_ < window_ns) {
    return true;
  }
  if (!refreshed_from_ || *refreshed_from_ != from) refreshed_from_ = from;
  refreshed_at_ns_ = now_ns;
  return false;
}

}  // namespace zev
