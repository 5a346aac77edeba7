#include "core/zori/egress/ahead_sends.h"

#include <algorithm>
#include <utility>

#include "core/zori/egress/retained_packet.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

namespace zev {

AheadPackets::AheadPackets(StreamPacketSend send, StreamRef stream, size_t refill_below, AheadSealing sealing)
    : send_(std::move(send)), stream_(std::move(stream)), refill_below_(refill_below), sealing_(sealing),
      next_seq_(stream_->next_send_seq.load(std::memory_order_acquire)) {}

size_t AheadPackets::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

AheadPackets::Packet AheadPackets::seal_at(std::vector<SharedBytes> events, uint64_t seq) const {
  Packet p;
  p.seq = seq;
  const std::vector<ByteSpan> spans(events.begin(), events.end());
  p.cost = static_cast<uint32_t>(encoded_events_size(spans) + sealing_.extra_cost);
  StreamState& s = *stream_;
  p.reliable = s.reliable.load(std::memory_order_acquire);
  p.header.flags = p.reliable ? packet_flags::kReliable : 0;
  p.header.channel_hash = sealing_.channel_hash;
  p.header.origin_hash = sealing_.origin_hash;
  RetainedHeader sent = p.header;
  if (p.reliable) {
    std::lock_guard lock(s.lock);
    p.marked = s.reliability->reopen_marker() == seq;
  }
  if (p.marked) sent.flags |= packet_flags::kOpenMarker;
  {
    PooledBuilder builder = PooledBuilder::checkout(send_.session->pool());
    p.datagram = seal_stream_packet(*builder, send_.route, send_.stream, seq, spans, sent);
  }
  p.counter_after = send_.session->pool().counter()->load(std::memory_order_relaxed);
  p.events = std::move(events);
  return p;
}

Status<StreamSendError> AheadPackets::seal(std::vector<SharedBytes> events) {
  const std::vector<ByteSpan> spans(events.begin(), events.end());
  if (encoded_events_size(spans) > kMaxPayload || events.size() > kMaxEventsPerPacket) {
    return err(StreamSendError::TooLarge);
  }
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // With nothing queued, the stream's own next sequence: a send past this
    // queue may have taken some meanwhile.
    if (queue_.empty()) next_seq_ = std::max(next_seq_, stream_->next_send_seq.load(std::memory_order_acquire));
    seq = next_seq_++;
  }
  // Sealed outside the lock: a receive loop sends the front meanwhile. Only
  // the sender appends or seals again, so the sequence stays its own.
  Packet p = seal_at(std::move(events), seq);
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(p));
  return Status<StreamSendError>();
}

Status<StreamSendError> AheadPackets::seal_each(std::span<const SharedBytes> events) {
  for (const SharedBytes& e : events) {
    const ByteSpan span = e.span();
    if (encoded_events_size({&span, 1}) > kMaxPayload) return err(StreamSendError::TooLarge);
  }
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) next_seq_ = std::max(next_seq_, stream_->next_send_seq.load(std::memory_order_acquire));
    seq = next_seq_;
    next_seq_ += events.size();
  }
  std::vector<Packet> group;
  group.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) group.push_back(seal_at({events[i]}, seq + i));
  if (!group.empty()) {
    const uint64_t counter = group.back().counter_after;
    for (Packet& p : group) p.counter_after = counter;
  }
  std::lock_guard lock(mu_);
  for (Packet& p : group) queue_.push_back(std::move(p));
  return Status<StreamSendError>();
}

void AheadPackets::reseal() {
  next_seq_ = stream_->next_send_seq.load(std::memory_order_acquire);
  for (Packet& p : queue_) p = seal_at(std::move(p.events), next_seq_++);
  stale_ = false;
}

std::vector<SharedBytes> AheadPackets::take_sendable() {
  std::vector<SharedBytes> out;
  StreamState& s = *stream_;
  const uint64_t counter_now = send_.session->pool().counter()->load(std::memory_order_relaxed);
  bool retained = false;
  while (!queue_.empty()) {
    Packet& p = queue_.front();
    const bool reliable = s.reliable.load(std::memory_order_acquire);
    if (!sealed_nonce_fresh(p.counter_after, counter_now) || reliable != p.reliable) {
      stale_ = true;
      break;
    }
    if (reliable) {
      std::lock_guard lock(s.lock);
      if (!s.reliability->cwnd_allows_send()) break;
      // The peer holds at most its window past its cursor, while its grants
      // also count what it holds behind a gap: a packet past that would be
      // dropped there and sent again.
      const uint64_t cursor = s.reliability->highest_ack().value_or(0);
      if (p.seq > cursor && (p.seq - cursor) * p.cost > s.tx_window) break;
      if ((s.reliability->reopen_marker() == p.seq) != p.marked) {
        stale_ = true;
        break;
      }
    }
    auto reserved = reserve_send_on(send_.session->streams_handle(), send_.stream, s, p.cost);
    if (!reserved.ok()) {
      if (reserved.error() != ReserveError::CreditExhausted) gone_ = true;
      break;
    }
    // Another send took this sequence first: the reservation goes back
    // (its guard) and the queue is sealed again.
    if (reserved->first_seq != p.seq) {
      stale_ = true;
      break;
    }
    if (reliable) {
      // Retained before the datagram leaves: its acknowledgement may come
      // back before this returns.
      auto kept = make_retained_packet(std::move(p.events), p.seq, p.header);
      std::lock_guard lock(s.lock);
      s.reliability->on_send(std::move(kept), send_.clock->now());
      retained = true;
    }
    // Handed to the socket or lost like a datagram: either way in flight.
    reserved->guard.disarm();
    out.push_back(std::move(p.datagram));
    queue_.pop_front();
  }
  if (retained) send_.session->streams().wake_upkeep();
  return out;
}

size_t AheadPackets::send_now() {
  std::lock_guard lock(mu_);
  return send_locked();
}

size_t AheadPackets::send_locked() {
  if (queue_.empty() || stale_ || gone_ || closed_ || sender_sending_ || !unsent_.empty()) return 0;
  std::vector<SharedBytes> out = take_sendable();
  if (out.empty()) return 0;
  const std::vector<ByteSpan> spans(out.begin(), out.end());
  const size_t took = send_.transport.send_datagrams_now(spans, send_.route.address);
  if (took > 0) send_.session->touch_send();
  if (took < out.size()) unsent_.assign(out.begin() + static_cast<std::ptrdiff_t>(took), out.end());
  sent_.fetch_add(out.size(), std::memory_order_acq_rel);
  return out.size();
}

bool AheadPackets::sender_needed() const {
  return stale_ || gone_ || closed_ || sender_sending_ || !unsent_.empty() || queue_.size() < refill_below_;
}

bool AheadPackets::send_from_loop() {
  if (send_.route.address.is_relayed()) return false;
  // The sender holds the queue only briefly; woken, it sends what the room
  // let go itself.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  (void)send_locked();
  return !sender_needed();
}

asio::awaitable<Result<size_t, StreamSendError>> AheadPackets::send() {
  size_t left = 0;
  for (;;) {
    std::vector<SharedBytes> waiting;
    bool gone = false;
    {
      std::lock_guard lock(mu_);
      // A stale front found by this look is sealed again at once: no grant
      // would wake the sender for it.
      for (int look = 0; look < 2; ++look) {
        if (stale_ && !closed_) reseal();
        left += send_locked();
        if (!stale_) break;
      }
      gone = gone_;
      if (!gone && !unsent_.empty()) {
        waiting = std::move(unsent_);
        unsent_.clear();
        sender_sending_ = true;
      }
    }
    if (gone) co_return err(StreamSendError::NoStream);
    if (waiting.empty()) co_return left;
    // What the socket did not take at once goes as a stream send's does,
    // waiting for room; nothing else leaves meanwhile, so the order holds.
    const std::vector<ByteSpan> spans(waiting.begin(), waiting.end());
    auto sending = send_.transport.send_datagrams(spans, send_.route.address);
    const BatchSendResult sent = co_await std::move(sending);
    if (sent.sent > 0) send_.session->touch_send();
    std::lock_guard lock(mu_);
    sender_sending_ = false;
  }
}

void AheadPackets::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void AheadSends::add(SessionId session, StreamId stream, std::shared_ptr<AheadPackets> packets) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{session, stream, std::move(packets)});
  count_.store(entries_.size(), std::memory_order_release);
}

void AheadSends::remove(SessionId session, StreamId stream, const AheadPackets* packets) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) {
    return e.session == session && e.stream == stream && e.packets.get() == packets;
  });
  count_.store(entries_.size(), std::memory_order_release);
}

bool AheadSends::on_room(SessionId session, StreamId stream) {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::shared_ptr<AheadPackets> packets;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.session == session && e.stream == stream) {
        packets = e.packets;
        break;
      }
    }
  }
  if (!packets) return false;
  const uint64_t before = packets->sent();
  const bool handled = packets->send_from_loop();
  if (packets->sent() != before) activity_.fetch_add(1, std::memory_order_acq_rel);
  return handled;
}

AheadRegistration::AheadRegistration(std::shared_ptr<AheadSends> sends, SessionId session, StreamId stream,
                                     std::shared_ptr<AheadPackets> packets)
    : sends_(std::move(sends)), session_(session), stream_(stream), packets_(packets.get()) {
  if (sends_) sends_->add(session_, stream_, std::move(packets));
}

AheadRegistration::~AheadRegistration() {
  if (sends_) sends_->remove(session_, stream_, packets_);
}

}  // namespace zev
