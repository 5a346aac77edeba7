// The streams of one session: creation with first-open-wins rules,
// reliability that upgrades but never downgrades, send credit with its
// reservations and returns, the in-order hold, and eviction of idle streams
// and of streams beyond the session's cap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_rate.h"
#include "platform/result.h"
#include "platform/sharded_map.h"
#include "platform/spin_lock.h"
#include "wire/packet.h"
#include "wire/reliability.h"
#include "wire/shared_bytes.h"

namespace zev {

class Clock;
class IdleWake;

// Defaults of streams made by control sends and by the receive gate.
inline constexpr uint32_t kControlStreamWindow = 65536;
inline constexpr uint64_t kControlStreamMaxPending = 128;
// A sender counts a peer's hold past a gap at this window until shown more.
static_assert(ReliableStream::kPlainPeerHold == kControlStreamWindow);
// How long a removed stream counts as recently closed.
inline constexpr uint64_t kRecentlyClosedNs = 2'000'000'000;
// Streams one session may hold unless its node says otherwise.
inline constexpr uint64_t kDefaultMaxStreams = 4096;

// 32 for a window of 0, else window >> 9 clamped to 32..16384.
uint64_t max_pending_for_window(uint32_t tx_window);

// Delivered events of a stream, first in first out; one side pushes while
// the stream's consumer pops.
class StreamInbox {
 public:
  void push(SharedBytes event);
  std::optional<SharedBytes> pop();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<SharedBytes> q_;
};

// A frame held for in-order delivery.
struct HeldFrame {
  PacketHeader header;
  SharedBytes plaintext;
};

class Notify;

struct StreamState {
  StreamState(uint64_t serial, bool reliable, uint8_t weight, uint32_t tx_window,
              uint64_t max_pending, uint64_t now_ns);
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // What a send reads and writes comes first, together: a fan-out touches
  // each of many streams once per publication, from cold memory, and these
  // share one or two cache lines with the reference counts before them.
  const uint64_t serial;
  const uint32_t tx_window;
  std::atomic<uint32_t> credit;
  std::atomic<uint64_t> next_send_seq{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> last_activity_ns;  // monotonic: a wall clock step must not evict
  // `reliable` and `peer_opened` change only under `lock` (they are atomic
  // so the quick checks may read them without it).
  std::atomic<bool> reliable;
  std::atomic<bool> peer_opened{false};
  // Set once the stream has left its session's table: a sender or a
  // receive loop that kept the stream from an earlier look-up looks again.
  std::atomic<bool> left_table{false};

  StreamInbox inbox;
  // Guards `reliability`.
  SpinLock lock;
  std::unique_ptr<StreamReliability> reliability;
  std::atomic<uint64_t> open_marker_seq{UINT64_MAX};
  // What the peer granted, plus what was written off as lost (below).
  std::atomic<uint64_t> bytes_consumed{0};
  std::atomic<uint64_t> credit_debt{0};
  // A stream that is not reliable: when a reservation first found its
  // window shut since credit last came back (kWindowOpen: it did not), and
  // the bytes written off as lost that the peer's grants do not count. A
  // grant counts `written_off` on top of its total, lowered to what it
  // leaves unaccounted for, so a loss that was only late stops counting.
  static constexpr uint64_t kWindowOpen = UINT64_MAX;
  std::atomic<uint64_t> window_shut_ns{kWindowOpen};
  std::atomic<uint64_t> written_off{0};
  std::atomic<uint64_t> rx_received{0};
  // The highest `rx_received` a window grant was queued as a quarter for,
  // or sent for.
  std::atomic<uint64_t> rx_granted{0};
  // Window grants this side sent for the stream and accepted from the peer.
  std::atomic<uint64_t> grants_sent{0};
  std::atomic<uint64_t> grants_received{0};
  const uint32_t rx_window;
  const uint8_t weight;

  // The in-order hold, under its own lock. Once the stream has left its
  // session's table the hold is closed: nothing could release a frame there.
  SpinLock hold_lock;
  std::map<uint64_t, HeldFrame> hold;
  uint64_t held_bytes = 0;
  bool hold_closed = false;

  // Senders waiting for room (credit or congestion window) wait here; the
  // grant and acknowledgement handlers wake them instead of a backoff sleep.
  const std::unique_ptr<Notify> room;
};
using StreamRef = std::shared_ptr<StreamState>;

class SessionStreams;

// Credit reserved for a send. Dropped while armed it gives the credit back
// (and the sequence, when nothing later was taken); a completed send disarms.
class StreamCreditGuard {
 public:
  StreamCreditGuard(std::shared_ptr<SessionStreams> streams, StreamId id, uint64_t serial,
                    uint64_t seq, uint32_t len)
      : streams_(std::move(streams)), id_(id), serial_(serial), seq_(seq), len_(len) {}
  StreamCreditGuard(StreamCreditGuard&& o) noexcept
      : streams_(std::move(o.streams_)), id_(o.id_), serial_(o.serial_), seq_(o.seq_),
        len_(o.len_), armed_(std::exchange(o.armed_, false)) {}
  StreamCreditGuard& operator=(StreamCreditGuard&&) = delete;
  StreamCreditGuard(const StreamCreditGuard&) = delete;
  ~StreamCreditGuard();

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  StreamId stream_id() const { return id_; }
  uint64_t serial() const { return serial_; }
  uint64_t seq() const { return seq_; }
  uint32_t len() const { return len_; }

 private:
  friend void release_stream_credit(StreamCreditGuard& guard);
  std::shared_ptr<SessionStreams> streams_;
  StreamId id_;
  uint64_t serial_;
  uint64_t seq_;
  uint32_t len_;
  bool armed_ = true;
};

struct StreamSendReservation {
  uint64_t first_seq;
  bool claimed_open_marker;
  StreamCreditGuard guard;
};

enum class ReserveError : uint8_t {
  CreditExhausted,  // credit below the length: nothing was debited
  NoStream,         // no stream with that id (or one with another serial)
  SessionReplaced,  // the session is not the expected one
};

class SessionStreams {
 public:
  // Every stamp reads `clock`, the clock of the node that owns the session
  // (the system clock where there is no node); it must outlive the streams.
  // No more than `max_streams` streams (at least 1) exist at once: a new one
  // evicts the least recently active ones first.
  SessionStreams(SessionId session_id, bool reliable_control_streams, const Clock& clock,
                 uint64_t max_streams = kDefaultMaxStreams);
  SessionStreams(const SessionStreams&) = delete;
  SessionStreams& operator=(const SessionStreams&) = delete;

  SessionId session_id() const { return session_id_; }
  bool reliable_control_streams() const { return reliable_control_streams_; }
  uint64_t max_streams() const { return max_streams_; }
  // Unix nanoseconds for session stamps; monotonic nanoseconds for stream
  // activity and removals.
  uint64_t wall_ns() const;
  uint64_t mono_ns() const;

  // Creates the stream or reuses it; returns its serial. Mode 0 is
  // fire-and-forget, any other reliable. The first open fixes weight and
  // window; a reliable open upgrades a fire-and-forget stream.
  uint64_t open_stream(StreamId id, uint8_t mode, uint8_t weight, uint32_t tx_window);
  // Gets or creates a control stream (windows 65536, max_pending 128, weight
  // 1, reliable when the session says so).
  StreamRef control_stream(StreamId id);
  // Gets or creates a stream for a peer's first packet: the control
  // defaults, reliable when the packet is or the session says so.
  StreamRef peer_stream(StreamId id, bool reliable_packet);

  StreamRef get(StreamId id) const;
  size_t stream_count() const { return table_.size(); }
  // Visits the streams one shard at a time under its read lock.
  template <class F>
  void for_each(F&& fn) const {
    table_.for_each([&](const StreamId& id, const StreamRef& s) { fn(id, *s); });
  }

  // Removes a stream, dropping what it held; the caller retires it (see
  // close_stream).
  std::optional<std::pair<StreamId, StreamRef>> remove(StreamId id);
  // Removes and retires a stream if it is the expected one: 0 closed, 1 no
  // such stream, 2 another serial, 3 another session.
  int close_stream(StreamId id, SessionId expected_session, uint64_t serial);
  void mark_stream_evicted(StreamId id, uint64_t mono_ns);
  // Within 2 s of removal; an older entry is dropped.
  bool is_recently_closed(StreamId id);

  void note_stream_reset(StreamId id);
  std::vector<StreamId> take_reset_streams();
  bool has_reset_streams() const;

  // The node's stream upkeep (retransmissions, resets, NACKs) sleeps while
  // no stream of any session needs it. Set before the session is shared.
  void set_upkeep_wake(std::shared_ptr<IdleWake> wake) { upkeep_wake_ = std::move(wake); }
  // How long the window of a stream that is not reliable stays shut with
  // no grant before its reservations write off what is in flight and open
  // it again. Set before the session is shared.
  void set_shut_window_reopen_after(std::chrono::nanoseconds after) {
    shut_window_reopen_ns_ = after.count() < 0 ? 0 : static_cast<uint64_t>(after.count());
  }
  uint64_t shut_window_reopen_ns() const { return shut_window_reopen_ns_; }
  // Takes `len` of the credit of `s`, stream `id`, when there is that much.
  // A stream that is not reliable and whose window a reservation found shut
  // at least shut_window_reopen_ns() before `now` (monotonic), with no grant
  // since, first writes off what is in flight as lost.
  bool take_send_credit(StreamId id, StreamState& s, uint32_t len, uint64_t now);
  // Called after a change that gives the upkeep work: a reliable packet
  // retained for resending, a gap in what arrived, a reset queued.
  void wake_upkeep() const;

  // True when the stream exists and holds frames; false at once when the
  // session holds none.
  bool stream_has_held(StreamId id) const;
  // Adds a frame to the stream's hold and to the session's count; a frame
  // for a sequence already held replaces the old one (counts unchanged).
  // The frame is kept in a copy of its own size: the buffer it arrived in
  // is a whole receive slot, which the count of held bytes does not see.
  // False (the frame is not kept) when the stream was removed, evicted or
  // closed since the caller looked it up.
  bool hold_frame(StreamState& s, uint64_t seq, HeldFrame frame);
  // Takes the lowest held frame of the stream when its sequence is below
  // `next_expected`; the stream's held bytes and the session's count drop
  // with it. None when the hold is empty or its lowest frame must still wait.
  std::optional<HeldFrame> take_held_before(StreamState& s, uint64_t next_expected);
  // Empties the stream's hold (reset, close, eviction) and lowers the
  // session's count by what it dropped; returns that number.
  uint64_t drop_held(StreamState& s);
  // Frames held in all streams of the session. Every frame leaves the hold
  // through take_held_before or drop_held, so this is exact.
  uint64_t held_frames() const { return held_frames_.load(std::memory_order_acquire); }

  // Evicts streams idle for longer than `idle`, then the least recently
  // active ones while more than `max_streams` remain; drops recently-closed
  // entries older than 2 s.
  void evict_streams(std::chrono::nanoseconds idle, uint64_t max_streams, std::string_view reason);
  // The same, with an idle timeout that never fires (blob transfer's cap check).
  void evict_over_cap(uint64_t max_streams, std::string_view reason);
  // Streams the cap has evicted. The peer decides how many ids it opens,
  // so this and the other events it can cause are counted and logged at
  // powers of two of their count, per session.
  uint64_t cap_evictions() const { return cap_evictions_.count(); }

 private:
  friend void release_stream_credit(StreamCreditGuard& guard);
  friend Result<StreamSendReservation, ReserveError> reserve_credit(
      const std::shared_ptr<SessionStreams>&, StreamId, SessionId, uint64_t, uint32_t, uint32_t,
      bool);
  friend Result<StreamSendReservation, ReserveError> reserve_send(
      const std::shared_ptr<SessionStreams>&, StreamId, uint32_t, StreamRef*);
  friend Result<StreamSendReservation, ReserveError> reserve_send_on(
      const std::shared_ptr<SessionStreams>&, StreamId, StreamState&, uint32_t);

  StreamRef make_stream(bool reliable, uint8_t weight, uint32_t tx_window, uint64_t max_pending);
  // The stream of `id`, made by `make` when absent after room was made for
  // it; whether it was made.
  template <class Make>
  std::pair<StreamRef, bool> get_or_create(StreamId id, Make&& make);
  // Evicts the least recently active streams until a new one fits under
  // the cap.
  void make_room();
  // Evicts the `count` least recently active streams, chosen in one scan; a
  // stream used since the scan survives.
  void evict_least_active(size_t count, uint64_t max_streams);
  // Retires a removed stream; returns whether arrivals were lost.
  struct Retired {
    uint64_t discarded = 0;
    bool accepted_undelivered = false;
    bool lost() const { return discarded != 0 || accepted_undelivered; }
  };
  Retired retire(StreamId id, StreamState& s);
  // Lowers the session's held count, never below zero.
  void forget_held(uint64_t n);
  // drop_held for a stream leaving the table: its hold takes nothing more.
  uint64_t close_hold(StreamState& s);
  void evict(uint64_t timeout_ns, uint64_t max_streams, std::string_view reason);

  const SessionId session_id_;
  const bool reliable_control_streams_;
  const Clock& clock_;
  const uint64_t max_streams_;
  // Serialises the creation of streams, so the cap holds at every moment.
  std::mutex create_lock_;
  ShardedMap<StreamId, StreamRef> table_;
  ShardedMap<StreamId, uint64_t> evicted_;  // id -> monotonic ns of removal
  std::atomic<uint64_t> held_frames_{0};
  std::atomic<uint64_t> next_serial_{1};
  mutable SpinLock reset_lock_;
  std::vector<StreamId> reset_streams_;
  std::shared_ptr<IdleWake> upkeep_wake_;
  uint64_t shut_window_reopen_ns_ = static_cast<uint64_t>(kDefaultShutWindowReopenAfter.count());
  LogPowersOfTwo cap_evictions_;
  LogPowersOfTwo written_off_windows_;
  LogPowersOfTwo idle_losses_;
  LogPowersOfTwo conflicting_opens_;
  LogPowersOfTwo refused_downgrades_;
};

// Reserves `len` bytes of credit and one sequence.
Result<StreamSendReservation, ReserveError> reserve_send(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, uint32_t len);
// The same, handing back in `stream` the stream it reserved on, found in
// the same look-up (also when its credit is exhausted).
Result<StreamSendReservation, ReserveError> reserve_send(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, uint32_t len, StreamRef* stream);
// reserve_send on `stream`, kept by the caller from an earlier look-up of
// `id` in `streams`, without looking it up again: NoStream once it has left
// that table.
Result<StreamSendReservation, ReserveError> reserve_send_on(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, StreamState& stream, uint32_t len);
// Reserves `len` bytes and `count` sequences (0 counts as 1) of the expected
// stream of the expected session; may claim the stream's open marker.
Result<StreamSendReservation, ReserveError> reserve_credit(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, SessionId expected_session,
    uint64_t expected_serial, uint32_t len, uint32_t count, bool claim_open_marker);
// Debits a control frame: never refuses; what exceeds the credit becomes debt.
void charge_control_credit(StreamState& s, uint32_t len);
// What dropping an armed guard does.
void release_stream_credit(StreamCreditGuard& guard);
// Credit returned by the peer's window grant (its cumulative consumed bytes),
// then the acknowledged sequence handed to the reliability.
void apply_window_grant(StreamState& s, uint64_t consumed_total, uint64_t acked_seq,
                        MonoTime now);
// Switches a stream to reliable (or aligns a reliable one to a peer's open
// marker); returns whether anything changed.
bool upgrade_to_reliable(StreamState& s, bool peer_opened, uint64_t base);

}  // namespace zev
