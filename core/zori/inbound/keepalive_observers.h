// Rendezvous keep-alives: during a hole punch each side sends 14-byte
// datagrams towards the other's reflex address; the first one that arrives
// from the awaited counterpart completes the observer armed for that address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "platform/oneshot.h"
#include "platform/sharded_map.h"

namespace zev {

inline constexpr size_t kRendezvousKeepAliveSize = 14;
inline constexpr uint16_t kRendezvousKeepAliveTag = 0x4850;

struct RendezvousKeepAlive {
  NodeId sender = 0;
  uint32_t value = 0;  // handed to the observer unchanged

  ByteArray<kRendezvousKeepAliveSize> encode() const;
  // Exactly 14 bytes starting with the tag, else nothing.
  static std::optional<RendezvousKeepAlive> decode(ByteSpan datagram);
};

struct KeepAliveObserver {
  NodeId expected_sender = 0;
  OneshotSender<RendezvousKeepAlive> done;
};

// Observers by the address the keep-alive is awaited from.
class KeepAliveObservers {
 public:
  // Arms (or re-arms) an observer for `from`; the receiver completes with the
  // first keep-alive from the expected sender at that address.
  OneshotReceiver<RendezvousKeepAlive> arm(const PeerAddr& from, NodeId expected_sender);
  void disarm(const PeerAddr& from) { map_.remove(from); }
  size_t armed() const { return map_.size(); }

  // The receive side: completes and removes a matching observer under its
  // shard's write lock, so one observer completes at most once. A mismatch
  // or a missing observer is logged at debug level.
  void on_keepalive(const RendezvousKeepAlive& k, const PeerAddr& source);

 private:
  ShardedMap<PeerAddr, KeepAliveObserver> map_;
};

}  // namespace zev
