// A datagram that reached the node other than through its own socket.
#pragma once

#include <cstddef>

#include "core/zori/peer_addr.h"
#include "platform/bytes.h"

namespace zev {

// A datagram that reached the node other than through its own socket (the
// relay tunnel), queued for the second receive loop.
struct InboundDatagram {
  Bytes data;
  PeerAddr from;
};

inline constexpr size_t kDatagramQueueCapacity = 4096;

}  // namespace zev
