// Packets of a stream sealed before its window opens, on the sequences the
// stream gives them next, and their send from the receive loop that reads
// the grant: the room a grant opens is filled at once, by one batched send
// on that thread, instead of waking the sender's task to seal and send.
// The task only refills what left. A blob reply keeps such a queue full for
// a whole chunk; a run of publish packets (an RPC answer's fragments) seals
// its first few while its window is shut and goes on with sends of its own
// once they are out.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/zori/egress/stream_send.h"
#include "wire/replay_window.h"

namespace zev {

// Whether a packet sealed when the session's transmit counter stood at
// `counter_after` may still go now: once other packets of the session have
// moved the counter half a replay window past it, the peer would refuse it
// as too old behind them, so it is sealed again.
inline bool sealed_nonce_fresh(uint64_t counter_after, uint64_t counter_now) {
  return counter_now - counter_after < AntiReplayWindow::kWindowSize / 2;
}

// What every packet of a queue carries beyond its events, and the credit it
// takes beyond their encoding: a publication's channel and origin hashes and
// its per-packet overhead. A blob reply's packets have neither.
struct AheadSealing {
  uint16_t channel_hash = 0;
  uint64_t origin_hash = 0;
  uint32_t extra_cost = 0;
};

// The sealed packets of one stream, in sequence order; shared by the
// stream's sender and the receive loops. Sends leave one batch at a time,
// in order, never past the window or the congestion window, nor further
// past the peer's cursor than its hold takes: each packet takes its credit
// and sequence when it leaves, as any stream send does.
// A packet whose sequence another send took first, or whose nonce grew
// stale, is sealed again by the sender before anything more leaves.
class AheadPackets {
 public:
  // The sender refills once fewer than `refill_below` are queued.
  AheadPackets(StreamPacketSend send, StreamRef stream, size_t refill_below, AheadSealing sealing = {});
  AheadPackets(const AheadPackets&) = delete;
  AheadPackets& operator=(const AheadPackets&) = delete;

  const StreamRef& stream() const { return stream_; }
  // Packets sealed and not yet handed to the socket.
  size_t queued() const;
  // Packets that left since construction.
  uint64_t sent() const { return sent_.load(std::memory_order_acquire); }

  // Seals `events` as one packet after those queued. TooLarge when they do
  // not fit one packet; nothing is queued then.
  Status<StreamSendError> seal(std::vector<SharedBytes> events);
  // Seals each of `events` as a packet of its own, after those queued, as
  // one group: their nonces are judged fresh or stale together, by the
  // session's counter once the last was sealed. TooLarge when one does not
  // fit a packet; nothing is queued then.
  Status<StreamSendError> seal_each(std::span<const SharedBytes> events);

  // Sends from the front what the windows let go now, in one batched send
  // of what the socket takes without waiting; how many left.
  size_t send_now();
  // The receive loop's send after room came: whether the sender need not
  // wake for it, because the loop sent what the room let go and enough
  // stays queued.
  bool send_from_loop();
  // The sender's send: packets sealed again where they must be, send_now,
  // then what the socket did not take at once (or a relayed path's),
  // waiting for room. A reseal this send's own look found due is done at
  // once. NoStream once the stream has left its session.
  asio::awaitable<Result<size_t, StreamSendError>> send();
  // Nothing more leaves the queue from here on, by a receive loop or a send:
  // for a sender that goes on past these packets with sends of its own.
  // sent() stays as it is now; send() still hands the socket what left the
  // queue before, which must go before anything the sender sends next.
  void close();

 private:
  struct Packet {
    uint64_t seq = 0;
    uint32_t cost = 0;
    uint64_t counter_after = 0;  // the session's transmit counter once sealed
    bool reliable = false;
    bool marked = false;  // sealed with the open marker
    SharedBytes datagram;
    std::vector<SharedBytes> events;
    RetainedHeader header;  // the retained copy's: without the open marker
  };

  Packet seal_at(std::vector<SharedBytes> events, uint64_t seq) const;
  // The front packets that may leave now, credit reserved, retained and
  // popped; sets stale_ or gone_ where it stops for those reasons. Under mu_.
  std::vector<SharedBytes> take_sendable();
  // send_now with mu_ held.
  size_t send_locked();
  // Seals the whole queue again from the stream's next sequence.
  void reseal();

  // Whether the sender has work: a refill, a reseal, a send of its own. Under mu_.
  bool sender_needed() const;

  const StreamPacketSend send_;
  const StreamRef stream_;
  const size_t refill_below_;
  const AheadSealing sealing_;
  mutable std::mutex mu_;
  std::deque<Packet> queue_;
  uint64_t next_seq_ = 0;  // the sequence the next packet sealed takes
  bool stale_ = false;
  bool gone_ = false;
  bool closed_ = false;
  // Datagrams already counted as sent that the socket did not take at once;
  // the sender sends them, waiting for room, before anything else leaves.
  std::vector<SharedBytes> unsent_;
  bool sender_sending_ = false;  // the sender sends outside mu_
  std::atomic<uint64_t> sent_{0};
};

// The streams whose packets wait sealed ahead, looked up by the receive
// loops when a grant gives one room.
class AheadSends {
 public:
  void add(SessionId session, StreamId stream, std::shared_ptr<AheadPackets> packets);
  void remove(SessionId session, StreamId stream, const AheadPackets* packets);
  // The receive loop's send after a grant or acknowledgement gave `stream`
  // room. True when the stream's sender need not be woken for that room:
  // the loop sent what it let go and the sender has nothing to refill.
  bool on_room(SessionId session, StreamId stream);
  size_t size() const { return count_.load(std::memory_order_acquire); }
  // Counts the receive loops' sends: each brings a grant back within a
  // round trip, which a loop that reads on for it takes without a wake-up.
  uint64_t activity() const { return activity_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    SessionId session = 0;
    StreamId stream = 0;
    std::shared_ptr<AheadPackets> packets;
  };
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> activity_{0};
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A sender's registration in AheadSends, undone when it goes.
class AheadRegistration {
 public:
  AheadRegistration(std::shared_ptr<AheadSends> sends, SessionId session, StreamId stream,
                    std::shared_ptr<AheadPackets> packets);
  ~AheadRegistration();
  AheadRegistration(const AheadRegistration&) = delete;
  AheadRegistration& operator=(const AheadRegistration&) = delete;

 private:
  std::shared_ptr<AheadSends> sends_;
  SessionId session_;
  StreamId stream_;
  const AheadPackets* packets_;
};

}  // namespace zev
