#include "wire/reliability.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

bool FireAndForget::on_receive(uint64_t seq) {
  seen_ = true;
  if (seq == next_) next_ = seq + 1;
  return true;
}

ReliableStream::ReliableStream(uint64_t max_pending, uint64_t next_expected)
    : next_expected_(next_expected),
      max_pending_(max_pending),
      ssthresh_(std::numeric_limits<double>::max()) {}

void ReliableStream::on_send(RetainedPacketRef packet, MonoTime now) {
  sent_through_ = std::max(sent_through_, packet->seq + 1);
  uint64_t bytes = 0;
  for (const SharedBytes& e : packet->events) bytes += 4 + e.size();
  piece_bytes_ = std::max(piece_bytes_, bytes);
  // A sender that retains its packet after the socket took it can find the
  // receiver's acknowledgement already here: kept, the packet would wait
  // for an acknowledgement that came and went, hold a place in the
  // congestion window and go again at its timeout.
  if (ack_high_ && packet->seq < *ack_high_) return;
  if (unacked_.size() >= max_pending_ && !unacked_.empty()) {
    unacked_.pop_front();
    if (untracked_evictions_ != UINT64_MAX) ++untracked_evictions_;
    if (LogPowersOfTwo::hits(untracked_evictions_)) {
      ZEV_LOG_WARN("zez_wire::stream",
                   "ReliableStream: retransmit window full; evicted oldest unacked packet \u2014 "
                   "NACK for that seq can no longer recover it. Increase max_pending or apply "
                   "upstream backpressure.",
                   log_field("untracked_evictions", untracked_evictions_),
                   log_field("max_pending", max_pending_));
    }
  }
  unacked_.push_back(SentPacket{now, std::move(packet), 0, now});
}

std::optional<uint64_t> ReliableStream::reopen_marker() const {
  if (!reopen_) return std::nullopt;
  if (unacked_.empty()) return sent_through_;
  uint64_t lowest = UINT64_MAX;
  for (const SentPacket& e : unacked_) lowest = std::min(lowest, e.packet->seq);
  return lowest;
}

std::optional<uint64_t> ReliableStream::lowest_unacked() const {
  if (unacked_.empty()) return std::nullopt;
  uint64_t lowest = UINT64_MAX;
  for (const SentPacket& e : unacked_) lowest = std::min(lowest, e.packet->seq);
  return lowest;
}

bool ReliableStream::hold_allows(uint64_t seq, std::optional<uint64_t> lowest) const {
  if (wide_hold_ || !gap_through_ || !lowest || seq <= *lowest) return true;
  // Counted in the largest packet: a plain peer's hold is never overrun,
  // though packets missing in between take none of it.
  return piece_bytes_ == 0 || seq - *lowest <= kPlainPeerHold / piece_bytes_;
}

bool ReliableStream::cwnd_allows_send() const {
  if (cwnd_ <= static_cast<double>(unacked_.size())) return false;
  if (wide_hold_ || !gap_through_ || unacked_.empty()) return true;
  return hold_allows(sent_through_, lowest_unacked());
}

void ReliableStream::note_hold(uint64_t ack, const std::vector<SeqRange>& ranges) {
  uint64_t held = 0;
  for (const SeqRange& r : ranges) {
    const uint64_t start = std::max(r.start, ack);
    if (r.end > start) held += r.end - start;
  }
  if (held == 0) return;
  note_gap();
  // Each held packet counted at the largest sent: a plain peer holding its
  // window of them reports no more than it.
  if (piece_bytes_ > 0 && held > kPlainPeerHold / piece_bytes_) wide_hold_ = true;
}

void ReliableStream::arm_reopen() {
  reopen_ = true;
  reopen_floor_ = *reopen_marker();
}

uint64_t ReliableStream::gap_limit() const {
  return std::min<uint64_t>(std::max<uint64_t>(max_pending_, 64), 16384);
}

void ReliableStream::erase_range(size_t i) {
  for (size_t j = i + 1; j < ranges_len_; ++j) ranges_[j - 1] = ranges_[j];
  --ranges_len_;
}

void ReliableStream::reset_receive() {
  // A second reset before any arrival keeps the first one's floor.
  if (!realign_) realign_floor_ = next_expected_;
  realign_ = true;
  next_expected_ = 0;
  ranges_len_ = 0;
}

bool ReliableStream::on_receive(uint64_t seq) {
  // Accepting the last sequence would wrap the cursor or a range end to 0.
  if (seq == UINT64_MAX) return false;
  if (realign_) {
    if (seq < realign_floor_) return false;
    realign_ = false;
    next_expected_ = seq + 1;
    return true;
  }
  if (seq < next_expected_) return false;
  if (seq == next_expected_) {
    next_expected_ = seq + 1;
    if (ranges_len_ > 0 && ranges_[0].start == next_expected_) {
      next_expected_ = ranges_[0].end;
      erase_range(0);
    }
    return true;
  }
  if (seq - next_expected_ > gap_limit()) return false;

  // First range that starts above seq; the one before it (if any) starts at or below.
  SeqRange* begin = ranges_;
  SeqRange* end = ranges_ + ranges_len_;
  SeqRange* after = std::upper_bound(begin, end, seq,
                                     [](uint64_t s, const SeqRange& r) { return s < r.start; });
  if (after != begin) {
    SeqRange& r = *(after - 1);
    if (seq < r.end) return false;
    if (seq == r.end) {
      r.end = seq + 1;
      if (after != end && after->start == seq + 1) {
        r.end = after->end;
        erase_range(static_cast<size_t>(after - begin));
      }
      return true;
    }
  }
  if (after != end && after->start == seq + 1) {
    after->start = seq;
    return true;
  }
  if (ranges_len_ == kMaxRecvRanges) return false;
  const size_t pos = static_cast<size_t>(after - begin);
  for (size_t j = ranges_len_; j > pos; --j) ranges_[j] = ranges_[j - 1];
  ranges_[pos] = SeqRange{seq, seq + 1};
  ++ranges_len_;
  nack_pending_ = true;
  return true;
}

std::optional<StreamNack> ReliableStream::build_nack() const {
  if (ranges_len_ == 0) return std::nullopt;
  const uint64_t base = next_expected_;
  const uint64_t lo = base + 1;   // bit 0
  // One past bit 63; saturates so a cursor near the top still sees its ranges.
  const uint64_t hi = base > UINT64_MAX - 65 ? UINT64_MAX : base + 65;
  uint64_t received = 0;
  bool stopped_early = false;
  bool reached_beyond = false;
  for (size_t i = 0; i < ranges_len_; ++i) {
    const SeqRange& r = ranges_[i];
    if (r.start >= hi) {
      stopped_early = true;
      break;
    }
    if (r.end > hi) reached_beyond = true;
    const uint64_t s = std::max(r.start, lo);
    const uint64_t e = std::min(r.end, hi);
    if (s >= e) continue;
    const uint64_t width = e - s;
    const uint64_t bits = width >= 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1);
    received |= bits << (s - lo);
  }
  uint64_t missing = ~received;
  if (!stopped_early && !reached_beyond) {
    if (received == 0) {
      missing = 0;
    } else {
      const int top = 63 - std::countl_zero(received);
      missing &= top == 63 ? ~uint64_t{0} : ((uint64_t{1} << (top + 1)) - 1);
    }
  }
  return StreamNack{base, missing};
}

bool ReliableStream::in_acked_ranges(uint64_t seq) const {
  for (const auto& r : acked_ranges_) {
    if (seq >= r.start && seq < r.end) return true;
  }
  return false;
}

std::vector<RetainedPacketRef> ReliableStream::on_nack(const StreamNack& nack, MonoTime now) {
  std::vector<RetainedPacketRef> out;
  if (last_nack_base_ && nack.base <= *last_nack_base_) return out;
  last_nack_base_ = nack.base;
  note_gap();
  const std::optional<uint64_t> lowest = lowest_unacked();
  // The receiver built the NACK before a packet sent again within the last
  // round trip could reach it: that one is on its way.
  auto on_its_way = [&](const SentPacket& e) {
    return e.retries > 0 && srtt_ && now >= e.sent_at && now - e.sent_at < *srtt_;
  };

  auto serve = [&](uint64_t seq) {
    if (in_acked_ranges(seq) || !hold_allows(seq, lowest)) return;
    for (auto& e : unacked_) {
      if (e.packet->seq == seq && on_its_way(e)) return;
      if (e.packet->seq == seq && e.retries < max_retries_) {
        out.push_back(e.packet);
        ++e.retries;
        e.sent_at = now;
        return;
      }
    }
  };
  serve(nack.base);
  for (unsigned i = 0; i < 64; ++i) {
    if ((nack.missing >> i) & 1) serve(nack.base + 1 + i);
  }
  if (!out.empty()) {
    cwnd_ = std::max(cwnd_ * 0.5, 2.0);
    ssthresh_ = cwnd_;
  }
  return out;
}

namespace {

// What the round-trip estimate gives, or the initial timeout before a
// valid sample.
Nanos rto_estimate(const std::optional<Nanos>& srtt, Nanos rttvar) {
  if (!srtt) return ReliableStream::kInitialRto;
  return std::clamp(*srtt + 4 * rttvar, ReliableStream::kMinRto, ReliableStream::kMaxRto);
}

// How long after its last send a packet sent `retries` times again expires.
// One sent again backs off from the estimate, once for each time it went;
// one never sent again waits `rto`, which a path slower than the estimate
// has backed off: counting both would square the backoff of a packet lost
// again and again.
Nanos timeout_of(Nanos rto, Nanos estimate, uint8_t retries) {
  const Nanos cap = ReliableStream::kMaxRto;
  const unsigned exp = std::min<unsigned>(retries, 16);
  Nanos own = cap;
  if (estimate.count() <= (cap.count() >> exp)) own = Nanos(estimate.count() << exp);
  return std::min(cap, std::max(rto, own));
}

}  // namespace

std::vector<RetainedPacketRef> ReliableStream::poll_retransmits(MonoTime now, Nanos give_up_after) {
  std::vector<RetainedPacketRef> out;
  bool gave_up = false;
  // Before the first valid sample the timeout is a guess: a round trip
  // longer than it expires the whole first flight at once, and a packet
  // sent again gives no sample, so the guess would never be corrected.
  // Until then each packet sent again backs the timeout off before the
  // next one is looked at, as a single retransmission timer does: the rest
  // of the flight waits the longer timeout, and its acknowledgements bring
  // the first sample. After that, one scan backs off once.
  const bool guessing = !srtt_;
  const Nanos before = rto_;
  const Nanos estimate = rto_estimate(srtt_, rttvar_);
  // Past a known gap only what the peer's hold takes goes again: the rest
  // waits, its retries unspent, until the gap is filled.
  const std::optional<uint64_t> lowest = lowest_unacked();
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    const bool expired = now >= it->sent_at && (now - it->sent_at) > timeout_of(rto_, estimate, it->retries);
    if (!expired || !hold_allows(it->packet->seq, lowest)) {
      ++it;
      continue;
    }
    const bool young = now - it->first_sent < give_up_after;
    if (it->retries < max_retries_ || young) {
      out.push_back(it->packet);
      if (it->retries < max_retries_) ++it->retries;
      it->sent_at = now;
      ++it;
      if (guessing) rto_ = std::min(kMaxRto, rto_ * 2);
      continue;
    }
    const uint64_t seq = it->packet->seq;
    highest_abandoned_ = highest_abandoned_ ? std::max(*highest_abandoned_, seq) : seq;
    rto_exceeded_ = true;
    it = unacked_.erase(it);
    gave_up = true;
  }
  // The receiver may still wait for what was given up, or be reset by the
  // reset that announces it: either way it must realign past it.
  if (gave_up) arm_reopen();
  if (!out.empty()) {
    // Kept until a valid sample: until then nothing says the path got any
    // faster.
    if (!guessing) rto_ = std::min(kMaxRto, before * 2);
    ssthresh_ = std::max(cwnd_ * 0.5, 2.0);
    cwnd_ = 2.0;
  }
  return out;
}

void ReliableStream::update_rtt(Nanos r) {
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    const Nanos diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  rto_ = rto_estimate(srtt_, rttvar_);
}

void ReliableStream::grow_cwnd_once() {
  if (cwnd_ < ssthresh_) {
    cwnd_ += 1.0;
  } else {
    cwnd_ += 1.0 / cwnd_;
  }
  cwnd_ = std::min(cwnd_, static_cast<double>(max_pending_));
}

void ReliableStream::on_ack(uint64_t ack, MonoTime now) {
  highest_ack_ = highest_ack_ ? std::max(*highest_ack_, ack) : ack;
  // The receiver's cursor went back: it was reset (or its stream made anew)
  // and waits for an open marker to realign.
  const bool went_back = ack_high_ && ack < *ack_high_;
  ack_high_ = went_back || !ack_high_ ? ack : std::max(*ack_high_, ack);
  size_t acked = 0;
  std::optional<Nanos> sample;
  auto take = [&](const SentPacket& e) {
    ++acked;
    if (e.retries == 0) sample = now >= e.sent_at ? Nanos(now - e.sent_at) : Nanos(0);
  };
  while (!unacked_.empty() && unacked_.front().packet->seq < ack) {
    take(unacked_.front());
    unacked_.pop_front();
  }
  size_t looked = 0;
  for (auto it = unacked_.begin(); it != unacked_.end() && looked < 32; ++looked) {
    if (it->packet->seq < ack) {
      take(*it);
      it = unacked_.erase(it);
    } else {
      ++it;
    }
  }
  if (sample) update_rtt(*sample);
  for (size_t i = 0; i < acked; ++i) grow_cwnd_once();
  if (last_nack_base_ && ack > *last_nack_base_) last_nack_base_.reset();
  if (gap_through_ && (went_back || ack >= *gap_through_)) gap_through_.reset();
  if (ranges_guard_ && ack >= *ranges_guard_) ranges_guard_.reset();
  if (went_back) {
    arm_reopen();
  } else if (reopen_ && ack > reopen_floor_) {
    reopen_ = false;
    if (ack < sent_through_) ranges_guard_ = sent_through_;
  }
}

void ReliableStream::on_ack_ranges(uint64_t ack, const std::vector<SeqRange>& ranges,
                                   MonoTime now) {
  on_ack(ack, now);
  // While the open marker is armed the receiver may not have taken the
  // reset yet, and taking it drops what it holds behind its gap: what it
  // reports held stays here to be sent again after that reset.
  if (ranges.empty()) return;
  if (reopen_ || ranges_guard_) {
    // Not trusted yet, so not trusted to spare a piece a NACK asks for either.
    acked_ranges_.clear();
    return;
  }
  note_hold(ack, ranges);
  acked_ranges_ = ranges;
  size_t removed = 0;
  std::optional<Nanos> sample;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (in_acked_ranges(it->packet->seq)) {
      ++removed;
      if (it->retries == 0) sample = now >= it->sent_at ? Nanos(now - it->sent_at) : Nanos(0);
      it = unacked_.erase(it);
    } else {
      ++it;
    }
  }
  if (sample) update_rtt(*sample);
  const double up = std::ceil(cwnd_);
  const size_t whole = up < 1.0 ? 1 : static_cast<size_t>(up);
  const size_t k = std::min(whole, removed);
  for (size_t i = 0; i < k; ++i) grow_cwnd_once();
}

std::vector<SeqRange> ReliableStream::received_ranges(size_t max) const {
  std::vector<SeqRange> out;
  for (size_t i = ranges_len_; i-- > 0 && out.size() < max;) out.push_back(ranges_[i]);
  return out;
}

bool ReliableStream::skip_to(uint64_t seq) {
  // After a reset, a marker below the old cursor is the sender's view from
  // before our acknowledgements reached it (a reset sent again, just ahead
  // of its marked packet): what lies below the old cursor was delivered,
  // and going back to the marker would wait for what the sender no longer
  // keeps. Only a marker at 0, a stream the sender made anew, goes back.
  if (realign_ && seq != 0 && seq < realign_floor_) next_expected_ = realign_floor_;
  realign_ = false;
  const bool moved = seq > next_expected_;
  if (moved) next_expected_ = seq;
  while (ranges_len_ > 0) {
    const SeqRange r = ranges_[0];
    if (r.end <= next_expected_) {
      erase_range(0);
    } else if (r.start <= next_expected_) {
      next_expected_ = r.end;
      erase_range(0);
    } else {
      break;
    }
  }
  return moved;
}

std::unique_ptr<StreamReliability> new_stream_reliability(uint8_t mode, uint64_t max_pending) {
  if (mode == 0) return std::make_unique<FireAndForget>();
  return std::make_unique<ReliableStream>(max_pending);
}

}  // namespace zev
