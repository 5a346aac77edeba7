// Reads of a Hulvo file: materializing index entries, range reads, tails and
// the leader's chunk read.
#include <algorithm>

#include "core/hulvo/file.h"
#include "core/hulvo/file_state.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/xxh3.h"

namespace zev {

using hulvo_detail::FileState;

namespace hulvo_detail {

// Binary search for the position of the first entry with seq >= s, or index.size() if there is
// none. It relies on the index being in ascending seq order, and the caller must hold `mu`. With
// seqs 5, 6, 7 retained, 2 gives 0, 6 gives 1 and 9 gives 3.
size_t FileState::lower_bound(uint64_t s) const {
  auto it = std::lower_bound(index.begin(), index.end(), s,
                             [](const IndexEntry& e, uint64_t v) { return e.seq < v; });
  return static_cast<size_t>(it - index.begin());
}

// Turns an index entry into an event, or nullopt when its bytes lie outside the live segment or
// fail the checksum. Heap offsets count from the log's own origin, so base_offset is taken off
// first: offset 130, len 20 and base_offset 100 name bytes 30 to 50 of the buffer. Callers hold
// `mu`, since appends and trims replace both the segment and base_offset.
std::optional<HulvoEvent> FileState::materialize(const IndexEntry& e) const {
  HulvoBytes payload;
  if (e.is_inline()) {
    const auto b = e.inline_bytes();
    payload = HulvoBytes(Bytes(b.begin(), b.end()));
  } else {
    // Without this test the unsigned subtraction below would wrap for an entry already trimmed
    // away.
    if (e.offset < base_offset) return std::nullopt;
    const uint64_t p = e.offset - base_offset;
    const uint64_t q = p + e.len;
    if (q > segment->size()) return std::nullopt;
    // Sharing the buffer freezes it: the next append copies it if the slice
    // is still alive.
    payload = HulvoBytes(std::shared_ptr<const void>(segment), segment->data() + p, e.len);
  }
  const uint32_t computed = check_word(payload.span());
  const uint32_t stored = e.check & kCheckMask;
  if (computed != stored) {
    ZEV_LOG_ERROR(kLogCoreHulvoFile, "HulvoFile::materialize: checksum mismatch — payload corrupt; dropping entry",
                  log_field("seq", e.seq), log_field("stored_checksum", stored),
                  log_field("computed_checksum", computed));
    return std::nullopt;
  }
  return HulvoEvent{std::move(payload), e};
}

}  // namespace hulvo_detail

std::vector<HulvoEvent> HulvoFile::read_range(uint64_t start, uint64_t end) const {
  std::vector<HulvoEvent> out;
  if (start >= end) return out;
  const FileState& s = *state_;
  std::lock_guard lock(s.mu);
  // Both bounds are found under one lock, so the range is clamped to what is retained at a single
  // moment.
  const size_t lo = s.lower_bound(start);
  const size_t hi = s.lower_bound(end);
  out.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    // An entry that cannot be materialized is left out, so the result may have gaps in its
    // sequence numbers.
    if (auto ev = s.materialize(s.index[i])) out.push_back(std::move(*ev));
  }
  return out;
}

TailReceiver HulvoFile::tail(uint64_t from) const {
  FileState& s = *state_;
  const size_t cap = s.config.tail_capacity == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(
                                                             s.config.tail_capacity, SIZE_MAX));
  auto [sender, receiver] = make_tail_queue(cap);
  // The lock is held from here through the subscription. Appends index and offer entries under the
  // same lock, so no entry can fall between the backlog and the live stream or arrive twice.
  std::lock_guard lock(s.mu);
  // close() sets `closed` before it takes the lock to collect subscribers. A tail that still reads
  // false here is therefore registered in time for close() to end it.
  if (s.closed.load(std::memory_order_acquire)) {
    sender.finish(HulvoError::closed());
    return std::move(receiver);
  }
  const uint64_t n = s.next_seq.load(std::memory_order_acquire);
  // The requested start is no longer held. With 10 to 14 retained, 7 is lagged; with an empty
  // index and next number 15, 14 is lagged but 15 is accepted.
  if ((!s.index.empty() && from < s.index.front().seq) || (s.index.empty() && from < n)) {
    sender.finish(HulvoError::lagged());
    return std::move(receiver);
  }
  // A start at or past the next number has no backlog. The subscriber keeps `from`, and offer()
  // passes over entries below it.
  const size_t lo = from >= n ? s.index.size() : s.lower_bound(from);
  // The whole backlog must fit in the new queue, which nobody has read from yet. That is why the
  // results of try_send below can be ignored.
  if (s.index.size() - lo > cap) {
    sender.finish(HulvoError::lagged());
    return std::move(receiver);
  }
  for (size_t i = lo; i < s.index.size(); ++i) {
    if (auto ev = s.materialize(s.index[i])) (void)sender.try_send(std::move(*ev));
  }
  s.subscribers.push_back(hulvo_detail::Subscriber{std::move(sender), from});
  return std::move(receiver);
}

// Answers with a run of entries from since_seq on, cut to a byte budget, or with a refusal. The
// lock is taken several times, not held throughout, so `lo` and `n` are snapshots: a sweep may
// drop entries between them and the read, and entries appended after `n` was taken wait for the
// next request.
ChunkReply HulvoFile::sync_chunk(const ChunkRequest& req, const ChannelId& served) const {
  const FileState& s = *state_;
  uint64_t lo, n;
  {
    std::lock_guard lock(s.mu);
    lo = s.index.empty() ? 0 : s.index.front().seq;
  }
  if (req.channel != served) {
    return ChunkRefusal{"channel mismatch: request " + req.channel.debug() + " vs expected " + served.debug(),
                        NackReason::ChannelClosed, lo};
  }
  n = state_u64();
  // The replica is already caught up, so it gets an answer without entries rather than a refusal.
  if (req.since_seq >= n) {
    ChunkAnswer a;
    a.channel = served;
    a.first_seq = req.since_seq;
    a.leader_first_retained_seq = lo;
    a.request_id = req.request_id;
    return a;
  }
  // A max_bytes of 0 means no wish of the replica's own, so only the hard ceiling applies.
  uint64_t budget = req.max_bytes == 0 ? kChunkHardCeiling : std::min<uint64_t>(req.max_bytes, kChunkHardCeiling);
  if (req.sync_class == SyncClass::Background) budget = std::min(budget, kBackgroundChunkBudget);

  std::vector<HulvoEvent> events;
  {
    std::lock_guard lock(s.mu);
    const size_t from = s.lower_bound(req.since_seq);
    const size_t to = s.lower_bound(n);
    uint64_t total = 0, bytes = 0;
    size_t end = from;
    for (; end < to; ++end) {
      const uint64_t cost = uint64_t{s.index[end].len} + kChunkEntryOverhead;
      // The first entry is taken even when it exceeds the budget, otherwise a replica could never
      // get past it. With a budget of 1000 and costs of 600, 300 and 200, the first two go (900)
      // and the third would make 1100.
      if (end != from && total + cost > budget) break;
      total += cost;
      bytes += s.index[end].len;
    }
    if (end > from && uint64_t{s.index[from].len} + kChunkEntryOverhead > kChunkHardCeiling) {
      // Refused below; never copied.
      events.push_back(HulvoEvent{HulvoBytes(), s.index[from]});
    } else {
      // The chunk's payloads go into one buffer of its own: a slice of the
      // live segment would freeze it, and every local append while the
      // answer is on its way would copy the whole segment.
      auto copy = std::make_shared<Bytes>();
      // `bytes` covers every selected entry, so the inserts below never reallocate and the slices
      // already handed out stay in place.
      copy->reserve(bytes);
      const std::shared_ptr<const Bytes> owner = copy;
      for (size_t i = from; i < end; ++i) {
        const IndexEntry& e = s.index[i];
        if (e.is_inline()) {
          if (auto ev = s.materialize(e)) events.push_back(std::move(*ev));
          continue;
        }
        // The same bounds and checksum tests as materialize, done on a plain span so that the live
        // segment is not shared.
        if (e.offset < s.base_offset || e.offset - s.base_offset + e.len > s.segment->size()) continue;
        const ByteSpan src(s.segment->data() + (e.offset - s.base_offset), e.len);
        if (check_word(src) != (e.check & kCheckMask)) {
          (void)s.materialize(e);  // logs the mismatch
          continue;
        }
        const size_t at = copy->size();
        copy->insert(copy->end(), src.begin(), src.end());
        events.push_back(HulvoEvent{HulvoBytes(owner, at, e.len), e});
      }
    }
  }
  // since_seq is below `n`, yet nothing could be read. If the index is empty and `n` is 40, the
  // refusal names 40; otherwise it names the first retained number.
  if (events.empty()) {
    // Holding nothing, the leader names its next number: the replica skips
    // straight there instead of one number per request.
    uint64_t skip_to = lo;
    {
      std::lock_guard lock(s.mu);
      if (s.index.empty()) skip_to = n;
    }
    return ChunkRefusal{"since_seq " + std::to_string(req.since_seq) + " below first retained event",
                        NackReason::BadRange, skip_to};
  }
  const uint64_t first_cost = uint64_t{events.front().entry.len} + kChunkEntryOverhead;
  if (first_cost > kChunkHardCeiling) {
    return ChunkRefusal{"event at seq " + std::to_string(events.front().entry.seq) + " exceeds hard ceiling (" +
                            std::to_string(first_cost) + " bytes > " + std::to_string(kChunkHardCeiling) + ")",
                        NackReason::BadRange, lo};
  }
  ChunkAnswer a;
  uint64_t total = 0;
  for (auto& ev : events) {
    const uint64_t cost = uint64_t{ev.entry.len} + kChunkEntryOverhead;
    if (!a.entries.empty() && total + cost > budget) break;
    total += cost;
    a.entries.push_back(ChunkEntry{ev.entry.seq, std::move(ev.payload)});
  }
  a.channel = served;
  // `events` was not empty and the loop takes its first element unconditionally, so front()
  // exists. Its seq can lie above since_seq when older entries are gone.
  a.first_seq = a.entries.front().seq;
  a.leader_first_retained_seq = lo;
  a.request_id = req.request_id;
  return a;
}

}  // namespace zev
