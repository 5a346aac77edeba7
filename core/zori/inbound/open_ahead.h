// Opens the sealed packets of a receive batch on two threads at once: the
// receive loop's and one runtime worker's. Opening is most of what a loop
// spends on a bulk datagram, and a loop that reads full batches is the
// ceiling of a transfer.
//
// Each packet is taken by whichever thread comes to it first. The loop
// still routes the batch in the order received, each packet once it is
// opened, taking the next untaken one itself while it waits; the replay
// test and everything after the open stay on the loop, so only the open
// runs out of order. A worker that comes after the batch ended finds it
// over and touches none of its bytes.
//
// Lock order: none; the batch is shared through one atomic word (its
// generation, size and next untaken packet) and a flag per packet.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bytes.h"
#include "wire/packet.h"

namespace asio {
class io_context;
}  // namespace asio

namespace zev {

class PeerSession;

// What the loop knows of a datagram it opened ahead: the payload opened in
// place (where the packet's bytes after the header begin) and the session
// whose key opened it. A packet routed to another session, or one whose
// tag failed, is refused without a second open: its bytes are no longer
// what was sent.
struct OpenedAhead {
  const uint8_t* payload = nullptr;
  const PeerSession* session = nullptr;
  bool ok = false;
};

class OpenAhead {
 public:
  // A batch opened ahead holds at most this many packets: one receive's.
  static constexpr size_t kMaxPackets = 64;
  // A batch of fewer packets or bytes than these opens on the loop alone,
  // as its packets are routed: a worker's wake costs more than it spares
  // (a batch of small deliveries, say, opens in a few microseconds).
  static constexpr size_t kMinPackets = 4;
  static constexpr size_t kMinBytes = 64 * 1024;

  // `io`: where the helping worker is posted; none opens on the loop alone.
  explicit OpenAhead(asio::io_context* io);
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  // Adds a packet to the batch being gathered: `payload` is every byte
  // after its header, tag included, and must stay in place until end().
  // False once the batch is full.
  bool add(std::shared_ptr<PeerSession> session, const PacketHeader& header, MutableByteSpan payload);
  // Whether a worker may help: without one, opening ahead only adds a pass.
  bool helped() const { return io_ != nullptr; }
  size_t size() const;
  // Starts the batch: asks a worker to help when it holds kMinPackets and
  // kMinBytes or more.
  void begin();
  // Packet k of the batch, opened: waits for it, opening untaken ones
  // meanwhile.
  OpenedAhead wait(size_t k);
  // Ends the batch: waits for every packet a worker took, then forgets
  // them. Gathering starts again empty.
  void end();

 private:
  struct State;
  std::shared_ptr<State> s_;
  // The batch's sessions, alive until it ends; a worker sees raw pointers.
  std::vector<std::shared_ptr<PeerSession>> sessions_;
  asio::io_context* io_;
  bool begun_ = false;
};

}  // namespace zev
