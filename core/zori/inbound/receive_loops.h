// The two long-running receive loops: one reads the node's UDP socket, one
// drains the datagrams the blind-relay tunnel delivered. Each routes its
// datagrams one after another, inline. Exposes asio: include only where the
// loops are spawned.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/zori/dispatch_context.h"
#include "core/zori/inbound_datagram.h"
#include "core/zori/peer_addr.h"
#include "platform/channel.h"
#include "platform/shutdown_signal.h"
#include "wire/shared_bytes.h"

struct mmsghdr;

namespace zev {

struct BatchGrants;
class ZoriNode;

// The largest datagram any path may carry: a relay data frame around a
// routing header and a full packet.
inline constexpr size_t kMaxInboundDatagram = 5 + 18 + kMaxPacket;  // 8215

// Receives up to kBatch datagrams per system call into buffers of their own,
// so that a datagram kept by a later stage pins only its own buffer. A
// buffer is reused once every slice of it has been released: the steady
// path allocates nothing.
//
// On a socket with UDP_GRO on (platform/udp_gro.h) each of the kBatch
// receives may hold a run of datagrams: the buffers are kCoalescedSlotSize
// and a run is cut back into its datagrams. A run of large datagrams is
// handed out as slices of its buffer, and so is a lone datagram while fewer
// than kBatch such buffers are held outside the batch (a datagram kept
// later then pins at most as much again as the batch holds); anything else
// (a run of small datagrams, a lone one past that bound) is copied out into
// buffers of kSlotSize, so that a small datagram kept later never pins a
// buffer of a whole run.
class ReceiveBatch {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kSlotSize = 8224;  // holds kMaxInboundDatagram
  // The largest UDP payload a coalesced receive carries.
  static constexpr size_t kCoalescedSlotSize = 65536;
  // Runs cut into datagrams at least this large stay in their buffer;
  // smaller ones are copied out one by one.
  static constexpr size_t kSharedSegmentMin = 1024;

  ReceiveBatch();
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // One non-blocking receive of up to `max` messages: the count of
  // datagrams they held, 0 when none is waiting, or -errno.
  int receive(int fd, size_t max = kBatch);
  // Whether the last receive took as many messages as it asked for: the
  // socket may hold more.
  bool filled() const;
  // Datagram i of the last receive: its bytes (nothing when it was longer
  // than any legal datagram) and its source.
  std::optional<SharedBytes> take(size_t i);
  // Datagram i's bytes while the batch still holds them, or null.
  const SharedBytes* peek(size_t i) const;
  std::optional<PeerAddr> source(size_t i) const;
  // Receive buffers of kCoalescedSlotSize held outside the batch, as far as
  // counted: at most kBatch.
  size_t held_buffers() const;

 private:
  struct Slots;
  std::unique_ptr<Slots> s_;
};

// Reads datagrams until `shutdown` is set: each goes through the relay
// unwrap and then to the per-datagram routing. Receive errors are logged and
// the next receive follows at once. On a runtime of several workers, a
// receive of at least OpenAhead::kMinPackets and kMinBytes has its sealed
// packets opened by the loop and one worker together
// (core/zori/inbound/open_ahead.h).
// With `grants`, the window grants a batch queues leave from the loop: a
// grant due at once (a quarter of a window a batch could use up consumed,
// or a gap opened or closed) before the next datagram is routed, the others
// after the batch. While a transfer is under way the loop reads its socket
// again, up to the node's `transfer_receive_polls` times, before it waits
// for it; for as long as those reads find datagrams, the grants not yet
// due wait for the next due one or for the reads to come up empty
// (core/zori/egress/batch_grants.h).
asio::awaitable<void> zori_receive_loop(DispatchContext node,
                                        std::shared_ptr<asio::ip::udp::socket> socket,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        std::shared_ptr<const BatchGrants> grants = nullptr);

// Drains the datagrams the blind-relay tunnel delivered until `shutdown` is
// set or the queue is closed and empty; each is routed as the socket loop's.
asio::awaitable<void> relay_receive_loop(DispatchContext node, BoundedReceiver<InboundDatagram> queue,
                                         std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace zev
