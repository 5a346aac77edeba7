/*
 * Keeps the streams of one session: a table from stream id to shared state, with send credit,
 * sequence numbers, frames held back on receive, and eviction of idle or surplus streams. A sender
 * reserves credit and a sequence, and gets a guard that gives both back if it is destroyed while
 * still armed; window grants from the peer later refill the credit. The counters are atomics,
 * while the reliability object and credit write-offs are guarded by the stream's lock and held
 * frames by its hold lock. A stream that leaves the table has its hold closed, so that late users
 * of the reference cannot add frames to it.
 */
#include "wire/stream.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"
#include "platform/idle_wake.h"
#include "platform/notify.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/saturating.h"

namespace zev {
namespace {

uint32_t sat_add_u32(uint32_t a, uint64_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// Subtracts up to `amount` from `v` (floored at 0); returns what was absorbed.
uint64_t sub_floor(std::atomic<uint64_t>& v, uint64_t amount) {
  // A failed exchange reloads cur, so the share taken is worked out again from the fresh value.
  // With v at 5 and an amount of 8, v becomes 0 and 5 is returned; the caller deals with the other
  // 3.
  uint64_t cur = v.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t take = std::min(cur, amount);
    if (v.compare_exchange_weak(cur, cur - take, std::memory_order_acq_rel)) return take;
  }
}

// Adds to the credit, saturating at u32 max and then capping at `cap`.
void add_credit(std::atomic<uint32_t>& credit, uint64_t amount, uint32_t cap) {
  uint32_t cur = credit.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t next = std::min(sat_add_u32(cur, amount), cap);
    if (credit.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
  }
}

// Takes `len` from the credit when enough is there.
bool take_credit(std::atomic<uint32_t>& credit, uint32_t len) {
  uint32_t cur = credit.load(std::memory_order_relaxed);
  for (;;) {
    if (cur < len) return false;
    if (credit.compare_exchange_weak(cur, cur - len, std::memory_order_acq_rel)) return true;
  }
}

}  // namespace

// One pending packet per 512 bytes of window, kept between 32 and 16384. A window of 65536 gives
// 128; anything below 16896 gives 32, and 8 MiB or more gives 16384. A window of 0 means no flow
// control and gets the minimum.
uint64_t max_pending_for_window(uint32_t tx_window) {
  if (tx_window == 0) return 32;
  return std::clamp<uint64_t>(tx_window >> 9, 32, 16384);
}

// ---- inbox ----

void StreamInbox::push(SharedBytes event) {
  std::lock_guard lock(mu_);
  q_.push_back(std::move(event));
}

std::optional<SharedBytes> StreamInbox::pop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  SharedBytes e = std::move(q_.front());
  q_.pop_front();
  return e;
}

size_t StreamInbox::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

// ---- state ----

StreamState::StreamState(uint64_t serial, bool reliable, uint8_t weight, uint32_t tx_window,
                         uint64_t max_pending, uint64_t now_ns)
    : serial(serial),
      tx_window(tx_window),
      credit(tx_window),
      last_activity_ns(now_ns),
      reliable(reliable),
      reliability(new_stream_reliability(reliable ? 1 : 0, max_pending)),
      rx_window(tx_window),
      weight(weight == 0 ? 1 : weight),
      room(std::make_unique<Notify>()) {}

StreamState::~StreamState() = default;

// Covers every early exit of a sender: a guard still armed when it goes out of scope returns its
// credit and, where possible, its sequence.
StreamCreditGuard::~StreamCreditGuard() {
  if (armed_) release_stream_credit(*this);
}

// ---- session streams ----

SessionStreams::SessionStreams(SessionId session_id, bool reliable_control_streams,
                               const Clock& clock, uint64_t max_streams)
    : session_id_(session_id),
      reliable_control_streams_(reliable_control_streams),
      clock_(clock),
      max_streams_(std::max<uint64_t>(max_streams, 1)) {}

uint64_t SessionStreams::wall_ns() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      clock_.wall_now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t SessionStreams::mono_ns() const {
  const auto ns = clock_.now().time_since_epoch().count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

StreamRef SessionStreams::make_stream(bool reliable, uint8_t weight, uint32_t tx_window,
                                      uint64_t max_pending) {
  // The serial tells a stream from an earlier one that had the same id. close_stream,
  // reserve_credit and the credit guards compare it, so a stale handle cannot act on a reopened
  // stream. Only uniqueness matters, hence the relaxed order.
  const uint64_t serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<StreamState>(serial, reliable, weight, tx_window, max_pending,
                                       mono_ns());
}

template <class Make>
std::pair<StreamRef, bool> SessionStreams::get_or_create(StreamId id, Make&& make) {
  // The common case, an existing stream, is served without the creation lock.
  if (auto s = table_.get(id)) return {std::move(*s), false};
  // Every new id a peer sends makes a stream, so the cap holds here, and
  // never by refusing the new one.
  std::lock_guard create(create_lock_);
  // Looked up again under the lock: another thread may have created the id since the first lookup,
  // and a second insert would put a different state in its place.
  if (auto s = table_.get(id)) return {std::move(*s), false};
  make_room();
  StreamRef s = make();
  table_.insert(id, s);
  return {std::move(s), true};
}

void SessionStreams::make_room() {
  const size_t count = table_.size();
  if (count < max_streams_) return;
  // A scan per stream would cost a walk of the table per packet of a flood
  // of new ids: each scan frees a 64th of the cap.
  const size_t batch = std::max<uint64_t>(1, max_streams_ / 64);
  evict_least_active(count - max_streams_ + batch, max_streams_);
}

uint64_t SessionStreams::open_stream(StreamId id, uint8_t mode, uint8_t weight,
                                     uint32_t tx_window) {
  // Runs on an existing stream: configuration check, then the reliability request.
  auto reuse = [&](StreamState& s) {
    const uint8_t w = weight == 0 ? 1 : weight;
    if (w != s.weight || tx_window != s.tx_window) {
      if (const uint64_t n = conflicting_opens_.tick()) {
        ZEV_LOG_WARN(kLogWireStream, "open_stream: ignoring conflicting config; first open wins",
                     log_field("stream_id", log_hex(id)), log_field("existing_weight", s.weight),
                     log_field("new_weight", weight),
                     log_field("existing_tx_window", s.tx_window),
                     log_field("new_tx_window", tx_window), log_field("count", n));
      }
    }
    // The first open fixes weight and window, but reliability may still rise: a reliable open
    // upgrades the stream in place, keeping its serial and send sequence.
    if (mode != 0) {
      if (upgrade_to_reliable(s, false, 0)) {
        ZEV_LOG_DEBUG(kLogWireStream, "open_stream: upgraded a fire-and-forget stream to reliable",
                      log_field("stream_id", log_hex(id)));
      }
    } else if (s.reliable.load(std::memory_order_acquire)) {
      if (const uint64_t n = refused_downgrades_.tick()) {
        ZEV_LOG_WARN(kLogWireStream,
                     "open_stream: ignoring a fire-and-forget open on a reliable stream; "
                     "reliability never downgrades",
                     log_field("stream_id", log_hex(id)), log_field("count", n));
      }
    }
    return s.serial;
  };
  auto [s, made] = get_or_create(id, [&] {
    return make_stream(mode != 0, weight, tx_window, max_pending_for_window(tx_window));
  });
  return made ? s->serial : reuse(*s);
}

StreamRef SessionStreams::control_stream(StreamId id) {
  return get_or_create(id, [&] {
           return make_stream(reliable_control_streams_, 1, kControlStreamWindow,
                              kControlStreamMaxPending);
         }).first;
}

// The reliability choice applies only when the stream is created here. An existing stream is
// returned as it is, even if the packet is reliable; raising it is left to upgrade_to_reliable.
StreamRef SessionStreams::peer_stream(StreamId id, bool reliable_packet) {
  return get_or_create(id, [&] {
           return make_stream(reliable_packet || reliable_control_streams_, 1,
                              kControlStreamWindow, kControlStreamMaxPending);
         }).first;
}

StreamRef SessionStreams::get(StreamId id) const { return table_.get(id).value_or(nullptr); }

// Unlike close_stream and the evictions, this does not mark the id as recently closed.
std::optional<std::pair<StreamId, StreamRef>> SessionStreams::remove(StreamId id) {
  auto s = table_.remove(id);
  if (!s) return std::nullopt;
  // Nothing can release frames of a stream that left the table.
  close_hold(**s);
  return std::make_pair(id, std::move(*s));
}

// Returns 0 when the stream was closed, 1 when the id is not in the table, 2 when it now belongs
// to a stream with another serial, and 3 when the handle is from another session. The serial is
// tested inside the conditional removal, so a stream reopened under the same id is not closed by
// an old handle.
int SessionStreams::close_stream(StreamId id, SessionId expected_session, uint64_t serial) {
  if (expected_session != session_id_) return 3;
  bool other_serial = false;
  auto removed = table_.remove_if(id, [&](const StreamRef& s) {
    other_serial = s->serial != serial;
    return !other_serial;
  });
  if (!removed) return other_serial ? 2 : 1;
  retire(id, **removed);
  return 0;
}

void SessionStreams::mark_stream_evicted(StreamId id, uint64_t mono_ns) {
  evicted_.insert(id, mono_ns);
}

bool SessionStreams::is_recently_closed(StreamId id) {
  const uint64_t now = mono_ns();
  auto expired = [&](uint64_t at) { return now >= at && now - at >= kRecentlyClosedNs; };
  auto at = evicted_.get(id);
  if (!at) return false;
  if (!expired(*at)) return true;
  // The expiry is tested again on removal, because the id may have been marked afresh since it was
  // read.
  evicted_.remove_if(id, [&](uint64_t t) { return expired(t); });
  return false;
}

void SessionStreams::note_stream_reset(StreamId id) {
  {
    std::lock_guard guard(reset_lock_);
    // An id waiting to be taken is listed once, however often its stream is reset before
    // take_reset_streams empties the list.
    if (std::find(reset_streams_.begin(), reset_streams_.end(), id) == reset_streams_.end()) {
      reset_streams_.push_back(id);
    }
  }
  wake_upkeep();
}

std::vector<StreamId> SessionStreams::take_reset_streams() {
  std::lock_guard guard(reset_lock_);
  return std::exchange(reset_streams_, {});
}

bool SessionStreams::has_reset_streams() const {
  std::lock_guard guard(reset_lock_);
  return !reset_streams_.empty();
}

void SessionStreams::wake_upkeep() const {
  if (upkeep_wake_) upkeep_wake_->wake();
}

bool SessionStreams::stream_has_held(StreamId id) const {
  // The session-wide count spares a table lookup and a lock per call while no stream holds
  // anything.
  if (held_frames_.load(std::memory_order_acquire) == 0) return false;
  return table_
      .with(id,
            [](const StreamRef& s) {
              std::lock_guard guard(s->hold_lock);
              return !s->hold.empty();
            })
      .value_or(false);
}

bool SessionStreams::hold_frame(StreamState& s, uint64_t seq, HeldFrame frame) {
  // A slice of the receive slot would pin all of it (8 KiB) for as long as
  // the frame waits, while the hold's bound counts only the payload.
  frame.plaintext = SharedBytes::copy_of(frame.plaintext);
  std::lock_guard guard(s.hold_lock);
  // Checked under the hold lock: a stream removed after the caller found it
  // would keep the frame, and the session's count, for good.
  if (s.hold_closed) return false;
  const uint64_t len = frame.plaintext.size();
  // When the sequence is already present, try_emplace leaves frame unmoved, which is what lets the
  // replacement below still use it. The length is read beforehand because a successful insert
  // moves the frame away.
  auto [it, inserted] = s.hold.try_emplace(seq, std::move(frame));
  if (inserted) {
    s.held_bytes = saturating_add(s.held_bytes, len);
    held_frames_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  // The same sequence again replaces the frame held for it.
  const uint64_t old_len = it->second.plaintext.size();
  s.held_bytes = saturating_add(s.held_bytes, len);
  s.held_bytes -= std::min(s.held_bytes, old_len);
  it->second = std::move(frame);
  return true;
}

std::optional<HeldFrame> SessionStreams::take_held_before(StreamState& s, uint64_t next_expected) {
  std::optional<HeldFrame> out;
  {
    std::lock_guard guard(s.hold_lock);
    auto it = s.hold.begin();
    // The map is ordered by sequence, so the first entry is the lowest. With 4 and 7 held and 6
    // expected next, one call returns 4 and the following one returns nothing; a frame equal to
    // next_expected stays.
    if (it == s.hold.end() || it->first >= next_expected) return out;
    out.emplace(std::move(it->second));
    s.hold.erase(it);
    s.held_bytes -= std::min<uint64_t>(s.held_bytes, out->plaintext.size());
    forget_held(1);
  }
  return out;
}

uint64_t SessionStreams::drop_held(StreamState& s) {
  std::map<uint64_t, HeldFrame> dropped;
  {
    std::lock_guard guard(s.hold_lock);
    dropped.swap(s.hold);
    s.held_bytes = 0;
    forget_held(dropped.size());
  }
  return dropped.size();  // the buffers are released here, outside the lock
}

uint64_t SessionStreams::close_hold(StreamState& s) {
  // Set before the hold is closed so that reserve_send_on starts refusing this stream. A racing
  // hold_frame either gets its frame in before hold_closed is set, and drop_held then removes it,
  // or sees the flag and refuses. drop_held takes the hold lock itself, so it is called after the
  // scope ends.
  s.left_table.store(true, std::memory_order_release);
  {
    std::lock_guard guard(s.hold_lock);
    s.hold_closed = true;
  }
  return drop_held(s);
}

void SessionStreams::forget_held(uint64_t n) {
  if (n != 0) sub_floor(held_frames_, n);
}

SessionStreams::Retired SessionStreams::retire(StreamId id, StreamState& s) {
  // For streams already removed from the table: marks the id as recently closed, drops the held
  // frames, and reports what the receiver loses. The reliability object is read under the stream's
  // lock because an upgrade can replace it.
  mark_stream_evicted(id, mono_ns());
  Retired r;
  r.discarded = close_hold(s);
  {
    std::lock_guard guard(s.lock);
    r.accepted_undelivered = s.reliability->has_held();
  }
  return r;
}

void SessionStreams::evict_streams(std::chrono::nanoseconds idle, uint64_t max_streams,
                                   std::string_view reason) {
  const uint64_t timeout = idle.count() <= 0 ? 0 : static_cast<uint64_t>(idle.count());
  evict(timeout, max_streams, reason);
}

void SessionStreams::evict_over_cap(uint64_t max_streams, std::string_view reason) {
  // No idle time can exceed the largest timeout, so only the cap applies.
  evict(UINT64_MAX, max_streams, reason);
}

void SessionStreams::evict(uint64_t timeout_ns, uint64_t max_streams, std::string_view reason) {
  const uint64_t now = mono_ns();
  auto idle_for = [&](const StreamState& s) {
    const uint64_t at = s.last_activity_ns.load(std::memory_order_relaxed);
    // A stream may be stamped after now was read; it then counts as idle for 0 instead of wrapping
    // to a huge age.
    return now > at ? now - at : 0;
  };

  // Idle streams.
  std::vector<StreamId> idle;
  table_.for_each([&](const StreamId& id, const StreamRef& s) {
    if (idle_for(*s) > timeout_ns) idle.push_back(id);
  });
  for (StreamId id : idle) {
    auto removed = table_.remove(id);
    if (!removed) continue;
    Retired r = retire(id, **removed);
    if (!r.lost()) {
      ZEV_LOG_DEBUG(kLogWireStream, "stream evicted: idle timeout", log_field("stream_id", log_hex(id)),
                    log_field("reason", reason));
    } else {
      note_stream_reset(id);
      if (const uint64_t n = idle_losses_.tick()) {
        ZEV_LOG_WARN(kLogWireStream,
                     "stream evicted: idle timeout discarded arrivals this receiver had accepted, "
                     "so its receive half ends typed",
                     log_field("stream_id", log_hex(id)), log_field("reason", reason),
                     log_field("discarded", r.discarded),
                     log_field("accepted_undelivered", r.accepted_undelivered), log_field("count", n));
      }
    }
  }

  // The cap: least recently active first, chosen in one scan (a walk per
  // victim stalls the node once a peer opens tens of thousands).
  const size_t count = table_.size();
  if (count > max_streams) evict_least_active(count - max_streams, max_streams);

  // Recently-closed entries older than 2 whole seconds.
  const uint64_t mono = mono_ns();
  evicted_.retain([&](const StreamId&, uint64_t& at) {
    // The age is cut to whole seconds: at 1.9 seconds an entry stays, at 2.0 it goes.
    return !(mono >= at && (mono - at) / 1'000'000'000 >= 2);
  });
}

void SessionStreams::evict_least_active(size_t count, uint64_t max_streams) {
  std::vector<std::pair<uint64_t, StreamId>> by_age;
  table_.for_each([&](const StreamId& id, const StreamRef& s) {
    by_age.emplace_back(s->last_activity_ns.load(std::memory_order_relaxed), id);
  });
  count = std::min(count, by_age.size());
  // Partitions the oldest entries to the front without sorting the whole table; only the chosen
  // victims are then sorted, so they go oldest first, with ties broken by id.
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(count),
                   by_age.end());
  by_age.resize(count);
  std::sort(by_age.begin(), by_age.end());
  for (const auto& [victim_at, victim] : by_age) {
    const uint64_t at = victim_at;
    auto removed = table_.remove_if(victim, [&](const StreamRef& s) {
      // A stream used since the scan is no longer among the least active and is spared, so fewer
      // than count may be removed.
      return s->last_activity_ns.load(std::memory_order_relaxed) == at;
    });
    if (!removed) continue;
    Retired r = retire(victim, **removed);
    if (r.lost()) note_stream_reset(victim);
    if (const uint64_t n = cap_evictions_.tick()) {
      ZEV_LOG_WARN(kLogWireStream, "stream evicted: max_streams cap",
                   log_field("stream_id", log_hex(victim)), log_field("reason", "cap_exceeded"),
                   log_field("total_streams", table_.size()), log_field("max_streams", max_streams),
                   log_field("discarded", r.discarded),
                   log_field("accepted_undelivered", r.accepted_undelivered), log_field("count", n));
    }
  }
}

// ---- credit ----

Result<StreamSendReservation, ReserveError> reserve_send(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, uint32_t len) {
  return reserve_send(streams, id, len, nullptr);
}

namespace {

// Credit that came back: it pays the debt first, and the window is open.
void return_credit(StreamState& s, uint64_t returned) {
  if (returned == 0) return;
  // With a debt of 300 and 1000 returned, 300 clears the debt and 700 becomes credit, capped at
  // the window. The shut mark is cleared even if the debt absorbs everything, which restarts the
  // wait before a write-off.
  const uint64_t absorbed = sub_floor(s.credit_debt, returned);
  if (returned > absorbed) add_credit(s.credit, returned - absorbed, s.tx_window);
  s.window_shut_ns.store(StreamState::kWindowOpen, std::memory_order_release);
}

// What was sent and not yet granted, counted as consumed, written off and
// given back as credit. Under s.lock.
uint64_t write_off_in_flight(StreamState& s) {
  // With 5000 sent and 3000 consumed, 2000 is written off and returned, and consumed moves up to
  // 5000. The written-off total is remembered so that apply_window_grant does not return the same
  // bytes again. A release can leave sent below consumed, in which case nothing is lost.
  const uint64_t sent = s.bytes_sent.load(std::memory_order_acquire);
  const uint64_t consumed = s.bytes_consumed.exchange(sent, std::memory_order_acq_rel);
  const uint64_t lost = sent > consumed ? sent - consumed : 0;
  s.written_off.fetch_add(lost, std::memory_order_acq_rel);
  return_credit(s, lost);
  return lost;
}

// What a reliable stream's grants leave unaccounted for, written off, once
// its sender gave packets up and awaits no acknowledgement; 0 otherwise.
uint64_t write_off_given_up(StreamState& s) {
  std::lock_guard guard(s.lock);
  if (!s.reliability->highest_abandoned() || s.reliability->has_unacked()) return 0;
  return write_off_in_flight(s);
}

}  // namespace

bool SessionStreams::take_send_credit(StreamId id, StreamState& s, uint32_t len, uint64_t now) {
  if (take_credit(s.credit, len)) return true;
  // A reliable stream's losses come back as its receiver counts the resent
  // packets, except for those its sender gave up: nothing sends them again.
  // Once nothing it sent is still awaiting an acknowledgement, what the
  // grants leave unaccounted for is such a loss (or a grant on its way,
  // which lowers the write-off when it comes); left out, a receiver that
  // stalled past the give-up would find the stream shut for good. On any
  // other stream a lost datagram's credit would stay out for good too: a
  // window shut that long with no grant counts what is in flight as lost.
  if (s.reliable.load(std::memory_order_acquire)) {
    const uint64_t lost = write_off_given_up(s);
    // Nothing is in flight that could be written off: a second call right after a write-off ends
    // here, as consumed already equals sent.
    if (lost == 0) return false;
    if (const uint64_t n = written_off_windows_.tick()) {
      ZEV_LOG_DEBUG(kLogWireStream, "reliable stream window reopened: bytes given up written off",
                    log_field("stream_id", log_hex(id)), log_field("written_off", lost),
                    log_field("count", n));
    }
    return take_credit(s.credit, len);
  }
  uint64_t shut = s.window_shut_ns.load(std::memory_order_acquire);
  if (shut == StreamState::kWindowOpen) {
    // The first refusal starts the clock. The exchange keeps the earliest stamp when several
    // senders are refused at once, so later ones do not push the reopening back.
    s.window_shut_ns.compare_exchange_strong(shut, now, std::memory_order_acq_rel);
    return false;
  }
  if (now < shut || now - shut < shut_window_reopen_ns_) return false;
  uint64_t lost = 0;
  {
    std::lock_guard guard(s.lock);
    // Of several senders that waited long enough, only the first finds its stamp unchanged under
    // the lock. The others would otherwise write off bytes sent after the window had reopened.
    if (s.window_shut_ns.load(std::memory_order_acquire) != shut) {
      return take_credit(s.credit, len);  // a grant or another sender opened it meanwhile
    }
    lost = write_off_in_flight(s);
    // Stored here as well because return_credit does nothing when the loss is 0, and the old stamp
    // would remain.
    s.window_shut_ns.store(StreamState::kWindowOpen, std::memory_order_release);
  }
  if (const uint64_t n = written_off_windows_.tick()) {
    ZEV_LOG_DEBUG(kLogWireStream, "stream window reopened: bytes in flight written off as lost",
                  log_field("stream_id", log_hex(id)), log_field("written_off", lost),
                  log_field("count", n));
  }
  return take_credit(s.credit, len);
}

namespace {

// One credit reservation and sequence on `s`, stream `id` of `streams`.
Result<StreamSendReservation, ReserveError> reserve_on(const std::shared_ptr<SessionStreams>& streams,
                                                       StreamId id, StreamState& s, uint32_t len,
                                                       uint64_t now) {
  // Credit comes before the sequence, so a refused send leaves no gap in the numbering. A window
  // of 0 skips the accounting altogether.
  if (s.tx_window != 0) {
    if (!streams->take_send_credit(id, s, len, now)) return err(ReserveError::CreditExhausted);
    s.bytes_sent.fetch_add(len, std::memory_order_acq_rel);
  }
  s.last_activity_ns.store(now, std::memory_order_relaxed);
  const uint64_t seq = s.next_send_seq.fetch_add(1, std::memory_order_acq_rel);
  return StreamSendReservation{seq, false, StreamCreditGuard(streams, id, s.serial, seq, len)};
}

}  // namespace

Result<StreamSendReservation, ReserveError> reserve_send(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, uint32_t len, StreamRef* stream) {
  const uint64_t now = streams->mono_ns();
  std::optional<Result<StreamSendReservation, ReserveError>> out =
      streams->table_.with(id, [&](const StreamRef& s) -> Result<StreamSendReservation, ReserveError> {
        // Handed out before reserving, so the caller gets the stream even when credit is refused;
        // it is left untouched only when the id is not in the table.
        if (stream) *stream = s;
        return reserve_on(streams, id, *s, len, now);
      });
  if (!out) return err(ReserveError::NoStream);
  return std::move(*out);
}

Result<StreamSendReservation, ReserveError> reserve_send_on(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, StreamState& stream, uint32_t len) {
  // A stream that leaves the table while this reserves is as one that left
  // just after: its guard finds it gone and gives nothing back.
  if (stream.left_table.load(std::memory_order_acquire)) return err(ReserveError::NoStream);
  return reserve_on(streams, id, stream, len, streams->mono_ns());
}

Result<StreamSendReservation, ReserveError> reserve_credit(
    const std::shared_ptr<SessionStreams>& streams, StreamId id, SessionId expected_session,
    uint64_t expected_serial, uint32_t len, uint32_t count, bool claim_open_marker) {
  if (streams->session_id_ != expected_session) return err(ReserveError::SessionReplaced);
  const uint64_t now = streams->mono_ns();
  // One charge of len covers the whole run of sequences, and a count of 0 reserves one. With the
  // next sequence at 10 and a count of 4, the caller owns 10 to 13 and the counter moves to 14.
  const uint64_t n = count == 0 ? 1 : count;
  std::optional<Result<StreamSendReservation, ReserveError>> out =
      streams->table_.with(id, [&](const StreamRef& s) -> Result<StreamSendReservation, ReserveError> {
        if (s->serial != expected_serial) return err(ReserveError::NoStream);
        if (s->tx_window != 0) {
          if (!streams->take_send_credit(id, *s, len, now)) return err(ReserveError::CreditExhausted);
          s->bytes_sent.fetch_add(len, std::memory_order_acq_rel);
        }
        s->last_activity_ns.store(now, std::memory_order_relaxed);
        const uint64_t first = s->next_send_seq.fetch_add(n, std::memory_order_acq_rel);
        bool claimed = false;
        if (claim_open_marker) {
          // UINT64_MAX stands for a marker nobody has claimed. Only the first caller to exchange
          // it succeeds, so one reservation per stream at most is told to carry the marker.
          uint64_t unset = UINT64_MAX;
          claimed = s->open_marker_seq.compare_exchange_strong(unset, first,
                                                               std::memory_order_acq_rel);
        }
        return StreamSendReservation{first, claimed,
                                     StreamCreditGuard(streams, id, s->serial, first, len)};
      });
  if (!out) return err(ReserveError::NoStream);
  return std::move(*out);
}

// Control traffic is never refused: it takes the credit there is and records the rest as debt.
// With 100 of credit and a length of 250, credit drops to 0 and the debt grows by 150, which
// return_credit settles first. All 250 count as sent, so the peer's grants cover them.
void charge_control_credit(StreamState& s, uint32_t len) {
  if (s.tx_window == 0) return;
  uint32_t cur = s.credit.load(std::memory_order_relaxed);
  uint32_t taken;
  for (;;) {
    taken = std::min(cur, len);
    if (s.credit.compare_exchange_weak(cur, cur - taken, std::memory_order_acq_rel)) break;
  }
  if (len > taken) s.credit_debt.fetch_add(len - taken, std::memory_order_acq_rel);
  s.bytes_sent.fetch_add(len, std::memory_order_acq_rel);
}

void release_stream_credit(StreamCreditGuard& g) {
  // Disarmed first, so that the guard's destructor does not release a second time.
  g.armed_ = false;
  auto s = g.streams_->get(g.id_);
  if (!s || s->serial != g.serial_) return;
  if (s->tx_window != 0 && g.len_ != 0) {
    const uint64_t absorbed = sub_floor(s->credit_debt, g.len_);
    add_credit(s->credit, g.len_ - absorbed, UINT32_MAX);
    sub_floor(s->bytes_sent, g.len_);
  }
  // The sequence goes back only if nobody reserved after it. For sequence 7, a counter of 8
  // returns to 7; a counter of 9 stays, since 8 is already taken, and 7 is left as a gap.
  uint64_t expected = g.seq_ + 1;
  s->next_send_seq.compare_exchange_strong(expected, g.seq_, std::memory_order_acq_rel);
}

void apply_window_grant(StreamState& s, uint64_t consumed_total, uint64_t acked_seq,
                        MonoTime now) {
  std::lock_guard guard(s.lock);
  if (s.tx_window != 0) {
    const uint64_t sent = s.bytes_sent.load(std::memory_order_acquire);
    uint64_t counted = consumed_total;
    if (const uint64_t off = s.written_off.load(std::memory_order_acquire); off != 0) {
      // Whatever this total leaves unaccounted for is lost or still in
      // flight: more than that was not lost, whatever arrived late.
      const uint64_t unaccounted = consumed_total < sent ? sent - consumed_total : 0;
      // Suppose 5000 were sent, 3000 granted and 2000 written off. A late total of 4000 leaves
      // 1000 unaccounted for, so the write-off shrinks to 1000 and counted is 5000: that equals
      // what is already consumed, and no credit is given twice.
      const uint64_t still = std::min(off, unaccounted);
      s.written_off.store(still, std::memory_order_release);
      counted = saturating_add(consumed_total, still);
    }
    // Totals are cumulative. A peer claiming more than was sent is held to what was sent, and a
    // repeated or older total fails the loop condition and returns nothing.
    const uint64_t consumed = std::min(counted, sent);
    uint64_t prev = s.bytes_consumed.load(std::memory_order_relaxed);
    while (consumed > prev) {
      if (s.bytes_consumed.compare_exchange_weak(prev, consumed, std::memory_order_acq_rel)) {
        return_credit(s, consumed - prev);
        break;
      }
    }
  }
  s.reliability->on_ack(acked_seq, now);
}

bool upgrade_to_reliable(StreamState& s, bool peer_opened, uint64_t base) {
  // A cheap exit without the lock for the usual repeat call; the same tests are made again under
  // the lock, where they decide.
  if (s.reliable.load(std::memory_order_acquire) &&
      (!peer_opened || s.peer_opened.load(std::memory_order_acquire))) {
    return false;
  }
  std::lock_guard guard(s.lock);
  if (s.reliable.load(std::memory_order_relaxed)) {
    if (!peer_opened || s.peer_opened.load(std::memory_order_relaxed)) return false;
    s.peer_opened.store(true, std::memory_order_release);
    // Already reliable, but this is the peer's first open: the receive side moves to the peer's
    // base, and the existing reliability state is kept.
    return s.reliability->skip_to(base);
  }
  // Without a peer's base, receiving continues from where the old object stood, or from 0 if it
  // has no cursor.
  const uint64_t start = peer_opened ? base : s.reliability->receive_cursor().value_or(0);
  s.reliability = std::make_unique<ReliableStream>(max_pending_for_window(s.tx_window), start);
  // Stored before the reliable flag: the unlocked check reads reliable first, so a thread that
  // sees it set also sees the matching peer_opened.
  s.peer_opened.store(peer_opened, std::memory_order_release);
  s.reliable.store(true, std::memory_order_release);
  return true;
}

}  // namespace zev
