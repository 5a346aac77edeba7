#include "core/zori/peer_session.h"

#include "platform/panic.h"

namespace zev {

PeerSession::PeerSession(const SessionKeys& keys, PeerAddr addr, size_t builder_pool_size,
                         bool reliable_control_streams, const Clock* clock)
    : WireSession(keys, builder_pool_size, reliable_control_streams, clock),
      addr_(std::move(addr)),
      reliable_control_streams_(reliable_control_streams) {}

std::shared_ptr<PeerSession> PeerSession::create(const SessionKeys& keys, PeerAddr addr,
                                                 size_t builder_pool_size,
                                                 bool reliable_control_streams,
                                                 const Clock* clock) {
  if (builder_pool_size == 0) bug("PeerSession::create: builder pool size must be non-zero");
  return std::shared_ptr<PeerSession>(new PeerSession(keys, std::move(addr), builder_pool_size,
                                                      reliable_control_streams, clock));
}

}  // namespace zev
