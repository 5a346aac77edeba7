/*
 * Turns the reply packets of a blob transfer into one verified buffer and hands the outcome to the
 * waiting requester. A packet passes the session and window checks in on_packet, is put in order
 * by apply_packet, and has its header and slices read by apply_events. Whoever ends a transfer
 * sets `ended` while inside the map's callback; finish then takes the entry out and replies
 * outside it, so a packet, a reset and a fail that race cannot each deliver. Complete content goes
 * through verify, on the spot or as a job given to verify_.
 */
#include "core/redaduduv/awaited_transfers.h"

#include "core/redaduduv/transfer_frames.h"
#include "platform/blake3.h"

namespace zev {
namespace {

// bytes_received counts what was appended in stream order; packets still held ahead of their turn
// are not in it.
TransferStatus status_of(uint64_t stream_id, const AwaitedTransfer& t) {
  return TransferStatus{stream_id, t.holder, t.expected_hash, t.received.size(), t.total_len};
}

// Whole multiples of this go into the running hash: wide enough for the
// hasher's parallel paths (16 chunks of 1 KiB), small beside a slice train.
constexpr size_t kTransferHashStep = 16 * 1024;

// Hashes `bytes` into the transfer's running hash, timed on `clock` when
// timings are kept.
void hash_into(AwaitedTransfer& t, ByteSpan bytes, const Clock* clock) {
  const Instant start = clock ? clock->now() : Instant();
  t.hasher.update(bytes);
  if (clock) t.timing.hash += clock->now() - start;
}

// Hashes just the whole steps that are ready. With 40000 bytes received and 16384 hashed, 23616
// are open, which holds one step: `hashed` moves to 32768 and the last 7232 bytes wait for a later
// slice or for verify.
void hash_along(AwaitedTransfer& t, const Clock* clock) {
  const size_t ready = (t.received.size() - t.hashed) / kTransferHashStep * kTransferHashStep;
  if (ready == 0) return;
  hash_into(t, ByteSpan(t.received).subspan(t.hashed, ready), clock);
  t.hashed += ready;
}

// Applies one packet's events; the failure that ends the transfer, an
// empty optional inside when it completed, or nothing while it goes on.
template <typename Events>
std::optional<std::optional<BlobError>> apply_events(AwaitedTransfer& t, const Events& events,
                                                     const Clock* clock, bool hash_along_the_way) {
  using Ending = std::optional<std::optional<BlobError>>;
  for (ByteSpan ev : events) {
    // The first event in stream order is the header; an unset total_len marks that it is still to
    // come.
    if (!t.total_len) {
      auto header = TransferHeader::decode(ev);
      if (!header.ok()) return Ending(BlobError::backend("transfer: bad header: " + header.error().message()));
      if (header->kind == TransferHeader::Kind::NotFound) {
        return Ending(BlobError::not_found("transfer: holder NotFound"));
      }
      // Checked before the reserve below, so the length a holder announces cannot claim more
      // memory than the cap.
      if (header->total_len > kTransferMaxLen) {
        return Ending(BlobError::backend("transfer: total_len " + std::to_string(header->total_len) + " exceeds cap"));
      }
      t.total_len = header->total_len;
      t.received.reserve(header->total_len);
      // An empty blob is complete with its header: no slice follows that could reach the
      // completion check below.
      if (header->total_len == 0) return Ending(std::optional<BlobError>());
      continue;
    }
    // The subtraction cannot underflow, since this check precedes each append and keeps `received`
    // within total_len. With a total of 100 and 90 received, a slice of 11 bytes is refused and
    // one of 10 completes the transfer.
    if (ev.size() > *t.total_len - t.received.size()) {
      return Ending(BlobError::backend("transfer: holder sent more than total_len"));
    }
    t.received.insert(t.received.end(), ev.begin(), ev.end());
    // Tested before hashing along, so the remaining bytes are left to verify, which runs after the
    // entry has left the table. Events behind the completing one are not read.
    if (t.received.size() == *t.total_len) return Ending(std::optional<BlobError>());
    if (hash_along_the_way) hash_along(t, clock);
  }
  return std::nullopt;
}

// The packet at `seq` applied (or held when ahead), with the held ones it
// releases; `ending` set when the transfer ended.
void apply_packet(AwaitedTransfer& t, uint64_t seq, std::span<const ByteSpan> events, const Clock* clock,
                  bool along, TransferPacket& verdict, std::optional<std::optional<BlobError>>& ending) {
  if (seq == t.next_seq) {
    // Its turn: applied from the packet itself, no copy held.
    ++t.next_seq;
    verdict = TransferPacket::Taken;
    ending = apply_events(t, events, clock, along);
    if (ending) {
      t.ended = true;
      return;
    }
  } else {
    // The spans point into memory the entry does not own, so a packet that has to wait gets copies
    // of its bytes.
    std::vector<Bytes> copies;
    copies.reserve(events.size());
    for (ByteSpan e : events) copies.emplace_back(e.begin(), e.end());
    t.held.emplace(seq, std::move(copies));
    verdict = TransferPacket::Held;
  }
  // The map is ordered, so its first key is the nearest waiting packet. With 4, 5 and 7 held,
  // applying 3 releases 4 and 5, while 7 stays until 6 arrives. After a packet was merely held the
  // loop does nothing, because the held keys lie above next_seq.
  while (!t.held.empty() && t.held.begin()->first == t.next_seq) {
    // Taken out of the map as a node, so the copies live through apply_events and are freed at the
    // end of the turn.
    auto node = t.held.extract(t.held.begin());
    ++t.next_seq;
    verdict = TransferPacket::Taken;
    ending = apply_events(t, node.mapped(), clock, along);
    if (ending) {
      t.ended = true;
      return;
    }
  }
}

// Hashes what was not hashed along the way and delivers the content, or
// the mismatch.
void verify(AwaitedTransfer& t, TransferTimings* timings) {
  const Clock* clock = timings ? &timings->clock() : nullptr;
  // Without hashing along the way `hashed` is 0 and the whole content goes in here.
  hash_into(t, ByteSpan(t.received).subspan(t.hashed), clock);
  const Instant start = clock ? clock->now() : Instant();
  const ByteArray<32> got = t.hasher.finalize32();
  if (clock) {
    t.timing.hash += clock->now() - start;
    // Added before the reply is sent, and for a mismatch too.
    timings->add(t.timing);
  }
  if (got != t.expected_hash) {
    (void)t.reply.send(err(BlobError::hash_mismatch(t.expected_hash, got)));
    return;
  }
  (void)t.reply.send(TransferOutcome(std::move(t.received)));
}

std::string bytes_debug(const ByteArray<32>& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace

std::string TransferStatus::debug() const {
  return "TransferStatus { stream_id: " + std::to_string(stream_id) + ", holder: " + std::to_string(holder) +
         ", expected_hash: " + bytes_debug(expected_hash) + ", bytes_received: " + std::to_string(bytes_received) +
         ", total_bytes: " + (total_bytes ? "Some(" + std::to_string(*total_bytes) + ")" : std::string("None")) + " }";
}

// The order must match decode below, as the fields are written without names or tags.
void encode(CompactWriter& w, const TransferStatus& s) {
  w.write_u64(s.stream_id);
  w.write_u64(s.holder);
  w.write_fixed(s.expected_hash);
  w.write_u64(s.bytes_received);
  w.put(s.total_bytes);
}

Status<CodecError> decode(CompactReader& r, TransferStatus& s) {
  ZEV_TRY_ASSIGN(s.stream_id, r.read_u64("stream_id"));
  ZEV_TRY_ASSIGN(s.holder, r.read_u64("holder"));
  ZEV_TRY(r.read_fixed(s.expected_hash, "expected_hash"));
  ZEV_TRY_ASSIGN(s.bytes_received, r.read_u64("bytes_received"));
  ZEV_TRY(r.get(s.total_bytes, "total_bytes"));
  return {};
}

void AwaitedTransfers::register_transfer(uint64_t stream_id, uint64_t holder, uint64_t holder_session,
                                         const ByteArray<32>& expected_hash, TransferReplySender reply,
                                         Bytes buffer) {
  AwaitedTransfer t;
  t.received = std::move(buffer);
  t.received.clear();
  t.holder = holder;
  t.holder_session = holder_session;
  t.expected_hash = expected_hash;
  t.reply = std::move(reply);
  // The replaced entry, if any, is dropped here, outside the shard's lock.
  std::optional<AwaitedTransfer> old = map_.insert(stream_id, std::move(t));
}

TransferPacket AwaitedTransfers::on_packet(uint64_t stream_id, uint64_t session, uint64_t seq,
                                           std::span<const ByteSpan> events) {
  std::optional<std::optional<BlobError>> ending;
  // This stands both when there is no entry and when the entry has ended but finish has not
  // removed it yet.
  TransferPacket verdict = TransferPacket::NotAwaited;
  const TransferTimings* timings = timings_.load(std::memory_order_acquire);
  const Clock* clock = timings ? &timings->clock() : nullptr;
  const Instant arrived = clock ? clock->now() : Instant();
  // With a verifier set, the hash is left entirely to its job.
  const bool along = !verify_;
  map_.with_mut(stream_id, [&](AwaitedTransfer& t) {
    if (t.ended) return;
    if (t.holder_session != session) {
      verdict = TransferPacket::OtherSession;
      return;
    }
    // The test for old packets comes first, so the subtraction cannot wrap. With next_seq 5 and a
    // window of W, packets 5 to 4 + W pass. This also bounds how many packets one entry holds, and
    // the last test drops a second copy of a held one.
    if (seq < t.next_seq || seq - t.next_seq >= kTransferHoldWindow || t.held.contains(seq)) {
      verdict = TransferPacket::OutOfWindow;
      return;
    }
    if (clock) {
      const Duration hashed_before = t.timing.hash;
      // The gap runs from the end of the last packet's work to this arrival. A short one counts as
      // time within a batch, a longer one as a round trip; the first packet has no gap to measure.
      if (t.last_packet) {
        const Duration gap = arrived - *t.last_packet;
        if (gap <= kSameBatchGap) {
          t.timing.open += gap;
        } else {
          t.timing.round_trip += gap;
          ++t.timing.round_trips;
        }
      }
      apply_packet(t, seq, events, clock, along, verdict, ending);
      const Instant done = clock->now();
      // apply_packet adds its hashing to timing.hash, so that growth is taken off here to avoid
      // counting it twice: 50 us of work with 30 us of hashing adds 20 us.
      t.timing.reassembly += (done - arrived) - (t.timing.hash - hashed_before);
      t.last_packet = done;
      return;
    }
    apply_packet(t, seq, events, nullptr, along, verdict, ending);
  });
  if (verdict == TransferPacket::OtherSession) other_session_drops_.fetch_add(1, std::memory_order_relaxed);
  if (verdict == TransferPacket::OutOfWindow) out_of_window_drops_.fetch_add(1, std::memory_order_relaxed);
  // finish changes the map itself, so it runs after with_mut has returned and not from inside the
  // callback.
  if (ending) finish(stream_id, std::move(*ending));
  return verdict;
}

bool AwaitedTransfers::admits(uint64_t stream_id, uint64_t session) {
  TransferPacket verdict = TransferPacket::NotAwaited;
  map_.with_mut(stream_id, [&](AwaitedTransfer& t) {
    if (t.ended) return;
    verdict = t.holder_session == session ? TransferPacket::Taken : TransferPacket::OtherSession;
  });
  if (verdict == TransferPacket::OtherSession) other_session_drops_.fetch_add(1, std::memory_order_relaxed);
  // Counted here, whereas on_packet returns NotAwaited without counting it. An entry that has
  // ended lands here too.
  if (verdict == TransferPacket::NotAwaited) unawaited_drops_.fetch_add(1, std::memory_order_relaxed);
  return verdict == TransferPacket::Taken;
}

bool AwaitedTransfers::on_reset(uint64_t stream_id, uint64_t session, BlobError why) {
  bool ours = false;
  bool known = map_.with_mut(stream_id, [&](AwaitedTransfer& t) {
    if (t.ended || t.holder_session != session) return;
    // Setting the flag claims the ending: a later packet, reset or fail sees it and backs off, and
    // the claimer alone goes on to finish.
    t.ended = true;
    ours = true;
  });
  if (known && !ours) other_session_drops_.fetch_add(1, std::memory_order_relaxed);
  if (ours) finish(stream_id, std::move(why));
  return ours;
}

// Takes no session, unlike on_reset, and so ends the transfer whichever session it was asked on.
bool AwaitedTransfers::fail(uint64_t stream_id, BlobError why) {
  bool ours = false;
  map_.with_mut(stream_id, [&](AwaitedTransfer& t) {
    if (t.ended) return;
    t.ended = true;
    ours = true;
  });
  if (ours) finish(stream_id, std::move(why));
  return ours;
}

bool AwaitedTransfers::remove(uint64_t stream_id) { return map_.remove(stream_id).has_value(); }

void AwaitedTransfers::finish(uint64_t stream_id, std::optional<BlobError> failure) {
  // Out of the table first: hashing and delivery happen outside its locks.
  std::optional<AwaitedTransfer> t = map_.remove_if(stream_id, [](const AwaitedTransfer& e) { return e.ended; });
  // Nothing is found when remove took the entry first, or when the id was registered again
  // meanwhile; the test on `ended` leaves such a new entry in place.
  if (!t) return;
  if (failure) {
    (void)t->reply.send(err(std::move(*failure)));
    return;
  }
  TransferTimings* timings = timings_.load(std::memory_order_acquire);
  if (!verify_) {
    verify(*t, timings);
    return;
  }
  std::shared_ptr<TransferTimings> owner;
  if (timings) {
    // `owner` is carried by the job merely to keep the timings alive until it has run. It is empty
    // when they were set by raw pointer, and then the caller's promise about their lifetime has to
    // hold.
    std::lock_guard lock(timings_owner_mu_);
    owner = timings_owner_;
  }
  // std::function needs a copyable callable; a shared pointer provides that without copying the
  // transfer or its content.
  auto job = [done = std::make_shared<AwaitedTransfer>(std::move(*t)), timings, owner] { verify(*done, timings); };
  verify_(std::move(job));
}

void AwaitedTransfers::record_timings(std::shared_ptr<TransferTimings> timings) {
  {
    std::lock_guard lock(timings_owner_mu_);
    timings_owner_ = timings;
  }
  // Published after the owner is stored, so a finish that sees this pointer also finds its owner
  // under the mutex.
  record_timings(timings.get());
}

std::vector<TransferStatus> AwaitedTransfers::list() const {
  std::vector<TransferStatus> out;
  map_.for_each([&](const uint64_t& id, const AwaitedTransfer& t) { out.push_back(status_of(id, t)); });
  return out;
}

std::optional<TransferStatus> AwaitedTransfers::get(uint64_t stream_id) const {
  // The status is built inside the callback as a value of its own, so it stays valid once the
  // entry is gone.
  return map_.with(stream_id, [&](const AwaitedTransfer& t) { return status_of(stream_id, t); });
}

}  // namespace zev
