// What a stream does about loss and ordering: nothing (fire-and-forget), or
// retransmit windows, round-trip estimation, congestion window, NACKs and
// acknowledgement ranges (reliable).
//
// Callers hold the owning stream's lock around every call, so these types use
// no atomics. Every time-dependent operation takes the caller's monotonic
// `now`, which keeps them deterministic under a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

using MonoTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// How long after its first send a reliable packet whose retries are spent
// may be given up, unless the node says otherwise: at the 10 ms timeout
// floor the retries alone are spent in about 2.5 s, shorter than a busy
// receiver's pauses, and a give-up loses the packet for good.
inline constexpr Nanos kDefaultStreamGiveUpAfter = std::chrono::seconds(20);
// How long the send window of a stream that is not reliable may stay shut
// with no grant before what is in flight counts as lost: no retransmission
// brings a lost datagram's credit back.
inline constexpr Nanos kDefaultShutWindowReopenAfter = std::chrono::seconds(1);

// The multi-packet fields of a packet that carries part of a larger message.
struct MultiPacketFields {
  uint16_t message_id = 0;
  uint16_t message_offset = 0;  // of the packet's first event within the message
  uint8_t flags = 0;
  bool operator==(const MultiPacketFields&) const = default;
};

// The header fields of a stream packet that its retransmissions repeat; a
// retransmission changes only the nonce counter.
struct RetainedHeader {
  uint8_t flags = packet_flags::kReliable;  // as first sent
  std::optional<MultiPacketFields> multi_packet;
  uint16_t channel_hash = 0;
  uint64_t origin_hash = 0;
  bool operator==(const RetainedHeader&) const = default;
};

// A sent packet as kept for retransmission: its events, its sequence and the
// header fields it was first sent with.
struct RetainedPacket {
  std::vector<SharedBytes> events;
  uint64_t seq = 0;
  RetainedHeader header;
};
using RetainedPacketRef = std::shared_ptr<const RetainedPacket>;

// Half-open range of sequences: start included, end not.
struct SeqRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SeqRange&) const = default;
};

// A decoded NACK: `base` is missing, and bit i of `missing` marks base + 1 + i.
struct StreamNack {
  uint64_t base = 0;
  uint64_t missing = 0;
  bool operator==(const StreamNack&) const = default;
};

class StreamReliability {
 public:
  virtual ~StreamReliability() = default;

  virtual void on_send(RetainedPacketRef packet, MonoTime now) = 0;
  virtual bool on_receive(uint64_t seq) = 0;
  virtual bool is_reliable() const = 0;
  virtual std::optional<StreamNack> build_nack() const = 0;
  virtual bool take_nack_pending() = 0;
  virtual std::vector<RetainedPacketRef> on_nack(const StreamNack& nack, MonoTime now) = 0;
  // A packet whose retries are spent is still sent again, at the longest
  // timeout, until `give_up_after` has passed since its first send.
  virtual std::vector<RetainedPacketRef> poll_retransmits(MonoTime now, Nanos give_up_after) = 0;
  virtual bool take_rto_exceeded() = 0;
  virtual uint64_t next_expected() const = 0;
  virtual std::optional<uint64_t> highest_ack() const = 0;
  virtual std::optional<uint64_t> highest_abandoned() const = 0;
  virtual void on_ack(uint64_t ack, MonoTime now) = 0;
  virtual void on_ack_ranges(uint64_t ack, const std::vector<SeqRange>& ranges, MonoTime now) = 0;
  virtual std::vector<SeqRange> received_ranges(size_t max) const = 0;
  virtual bool cwnd_allows_send() const = 0;
  virtual std::optional<uint64_t> available_window() const = 0;
  virtual bool has_unacked() const = 0;
  virtual void reset_receive() = 0;
  virtual std::optional<uint64_t> receive_cursor() const = 0;
  virtual void set_receive_cursor(uint64_t seq) = 0;
  virtual bool skip_to(uint64_t seq) = 0;
  virtual bool has_held() const = 0;
  virtual std::string_view name() const = 0;
  // While the receiver may have lost its place in the stream (a packet was
  // given up, or its acknowledgement went back), the sequence whose every
  // send carries the open marker, so the receiver realigns there: the lowest
  // one still unacknowledged, else the next one to be sent.
  virtual std::optional<uint64_t> reopen_marker() const = 0;
};

class FireAndForget final : public StreamReliability {
 public:
  void on_send(RetainedPacketRef, MonoTime) override {}
  bool on_receive(uint64_t seq) override;
  bool is_reliable() const override { return false; }
  std::optional<StreamNack> build_nack() const override { return std::nullopt; }
  bool take_nack_pending() override { return false; }
  std::vector<RetainedPacketRef> on_nack(const StreamNack&, MonoTime) override { return {}; }
  std::vector<RetainedPacketRef> poll_retransmits(MonoTime, Nanos) override { return {}; }
  bool take_rto_exceeded() override { return false; }
  uint64_t next_expected() const override { return 0; }
  std::optional<uint64_t> highest_ack() const override { return std::nullopt; }
  std::optional<uint64_t> highest_abandoned() const override { return std::nullopt; }
  void on_ack(uint64_t, MonoTime) override {}
  void on_ack_ranges(uint64_t, const std::vector<SeqRange>&, MonoTime) override {}
  std::vector<SeqRange> received_ranges(size_t) const override { return {}; }
  bool cwnd_allows_send() const override { return true; }
  std::optional<uint64_t> available_window() const override { return std::nullopt; }
  bool has_unacked() const override { return false; }
  void reset_receive() override {
    next_ = 0;
    seen_ = false;
  }
  std::optional<uint64_t> receive_cursor() const override {
    return seen_ ? std::optional<uint64_t>(next_) : std::nullopt;
  }
  void set_receive_cursor(uint64_t) override {}
  bool skip_to(uint64_t) override { return false; }
  bool has_held() const override { return false; }
  std::string_view name() const override { return "fire-and-forget"; }
  std::optional<uint64_t> reopen_marker() const override { return std::nullopt; }

 private:
  uint64_t next_ = 0;
  bool seen_ = false;
};

class ReliableStream final : public StreamReliability {
 public:
  static constexpr size_t kMaxRecvRanges = 32;
  static constexpr uint8_t kMaxRetries = 7;
  static constexpr Nanos kInitialRto = std::chrono::milliseconds(50);
  static constexpr Nanos kMinRto = std::chrono::milliseconds(10);
  static constexpr Nanos kMaxRto = std::chrono::seconds(2);
  // What a peer that keeps the plain stream window holds past a gap in its
  // stream (its window, in bytes): arrivals beyond it are dropped there.
  static constexpr uint64_t kPlainPeerHold = 65536;

  explicit ReliableStream(uint64_t max_pending, uint64_t next_expected = 0);

  void on_send(RetainedPacketRef packet, MonoTime now) override;
  bool on_receive(uint64_t seq) override;
  bool is_reliable() const override { return true; }
  std::optional<StreamNack> build_nack() const override;
  bool take_nack_pending() override { return std::exchange(nack_pending_, false); }
  std::vector<RetainedPacketRef> on_nack(const StreamNack& nack, MonoTime now) override;
  std::vector<RetainedPacketRef> poll_retransmits(MonoTime now, Nanos give_up_after) override;
  bool take_rto_exceeded() override { return std::exchange(rto_exceeded_, false); }
  uint64_t next_expected() const override { return next_expected_; }
  std::optional<uint64_t> highest_ack() const override { return highest_ack_; }
  std::optional<uint64_t> highest_abandoned() const override { return highest_abandoned_; }
  void on_ack(uint64_t ack, MonoTime now) override;
  void on_ack_ranges(uint64_t ack, const std::vector<SeqRange>& ranges, MonoTime now) override;
  std::vector<SeqRange> received_ranges(size_t max) const override;
  // The congestion window, and while the peer is known to miss the lowest
  // unacknowledged packet, the hold it has shown past that gap: until an
  // acknowledgement proves it held more, no more than a plain peer's hold
  // goes past the gap, which such a peer would drop and drop again.
  bool cwnd_allows_send() const override;
  std::optional<uint64_t> available_window() const override {
    return unacked_.size() >= max_pending_ ? 0 : max_pending_ - unacked_.size();
  }
  bool has_unacked() const override { return !unacked_.empty(); }
  // The peer gave a gap up: the cursor goes back to 0, and the first
  // arrival at or above the old cursor realigns it there, so a sender that
  // marks nothing after a give-up is followed as well. What arrives below
  // the old cursor was delivered. An open marker realigns it at the marker
  // or the old cursor, whichever is higher; a marker at 0 (a stream made
  // anew) at 0.
  void reset_receive() override;
  std::optional<uint64_t> receive_cursor() const override { return next_expected_; }
  void set_receive_cursor(uint64_t seq) override {
    next_expected_ = seq;
    ranges_len_ = 0;
    realign_ = false;
  }
  bool skip_to(uint64_t seq) override;
  bool has_held() const override { return ranges_len_ != 0; }
  std::string_view name() const override { return "reliable"; }
  std::optional<uint64_t> reopen_marker() const override;

  // Read-outs for diagnostics and tests.
  double cwnd() const { return cwnd_; }
  double ssthresh() const { return ssthresh_; }
  Nanos rto() const { return rto_; }
  std::optional<Nanos> srtt() const { return srtt_; }
  Nanos rttvar() const { return rttvar_; }
  uint64_t max_pending() const { return max_pending_; }
  uint64_t untracked_evictions() const { return untracked_evictions_; }
  size_t unacked_count() const { return unacked_.size(); }
  std::optional<uint64_t> last_nack_base() const { return last_nack_base_; }
  bool reopen_armed() const { return reopen_; }
  // Whether the peer proved it holds more past a gap than a plain peer.
  bool wide_hold() const { return wide_hold_; }

 private:
  struct SentPacket {
    MonoTime sent_at;
    RetainedPacketRef packet;
    uint8_t retries = 0;
    MonoTime first_sent;
  };

  // The lowest sequence still unacknowledged, or none.
  std::optional<uint64_t> lowest_unacked() const;
  // Whether `seq` may be sent (first or again) with `lowest` unacknowledged.
  bool hold_allows(uint64_t seq, std::optional<uint64_t> lowest) const;
  void note_gap() { gap_through_ = std::max(gap_through_.value_or(0), sent_through_); }
  // Acknowledgement ranges that show more held past the cursor `ack` than a
  // plain peer holds.
  void note_hold(uint64_t ack, const std::vector<SeqRange>& ranges);

  void update_rtt(Nanos sample);
  void grow_cwnd_once();
  void erase_range(size_t i);
  bool in_acked_ranges(uint64_t seq) const;
  uint64_t gap_limit() const;
  void arm_reopen();

  std::optional<uint64_t> last_nack_base_;
  std::optional<uint64_t> highest_ack_;
  std::optional<uint64_t> highest_abandoned_;
  SeqRange ranges_[kMaxRecvRanges];  // sorted, disjoint, never touching
  size_t ranges_len_ = 0;
  std::vector<SeqRange> acked_ranges_;
  std::deque<SentPacket> unacked_;
  Nanos rto_ = kInitialRto;
  Nanos rttvar_{0};
  std::optional<Nanos> srtt_;
  uint64_t next_expected_;
  uint64_t max_pending_;
  uint64_t untracked_evictions_ = 0;
  double cwnd_ = 32.0;
  double ssthresh_;
  bool nack_pending_ = false;
  bool rto_exceeded_ = false;
  uint8_t max_retries_ = kMaxRetries;
  // The open marker after a lost place: armed until an acknowledgement
  // passes `reopen_floor_`, the marker's sequence when it was armed.
  bool reopen_ = false;
  uint64_t reopen_floor_ = 0;
  // Once the marker is disarmed a copy of its reset can still be on its
  // way, and taking it drops what the receiver holds behind a gap: its
  // reported ranges free nothing until its cumulative ack passes this, all
  // that had been sent by then. Freed early, a dropped piece never goes again.
  std::optional<uint64_t> ranges_guard_;
  // One past the highest sequence sent.
  uint64_t sent_through_ = 0;
  // The highest acknowledgement since the last one that went back.
  std::optional<uint64_t> ack_high_;
  // The largest packet sent, in encoded bytes: what distances in sequences
  // are counted at against a peer's hold.
  uint64_t piece_bytes_ = 0;
  // While the peer is known to miss something (it reported holding arrivals
  // past its cursor, or sent a NACK): one past the highest sequence
  // sent by then, until its cursor passes it. What was in flight with the
  // gap may have been dropped beyond its hold, though not yet reported.
  std::optional<uint64_t> gap_through_;
  bool wide_hold_ = false;
  // After a reset: the next arrival at or above `realign_floor_` (the cursor
  // before the reset) becomes the cursor.
  bool realign_ = false;
  uint64_t realign_floor_ = 0;
};

// Mode 0 gives FireAndForget, any other mode a ReliableStream.
std::unique_ptr<StreamReliability> new_stream_reliability(uint8_t mode, uint64_t max_pending);

}  // namespace zev
