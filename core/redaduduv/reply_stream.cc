#include "core/redaduduv/reply_stream.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_send.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/router.h"
#include "core/zori/session_tables.h"
#include "platform/notify.h"
#include "wire/stream.h"

namespace zev {

namespace {

std::string hex_node(NodeId id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Greedy packing: a batch is closed when the next event would overflow it.
// With `one_each`, every event is a batch of its own.
template <class Event>
std::vector<std::vector<Event>> pack_events(std::span<const Event> events, bool one_each = false) {
  std::vector<std::vector<Event>> batches;
  if (one_each) {
    batches.reserve(events.size());
    for (const Event& e : events) batches.push_back({e});
    return batches;
  }
  std::vector<Event> batch;
  size_t fill = 0;
  for (const Event& e : events) {
    if (!batch.empty() && fill + e.size() + kStreamEventOverhead > kStreamPacketFill) {
      batches.push_back(std::move(batch));
      batch.clear();
      fill = 0;
    }
    batch.push_back(e);
    fill += e.size() + kStreamEventOverhead;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

// The handle's stream while its session and epoch are still the handle's.
StreamRef handle_stream(ZoriNode& node, const StreamHandle& handle) {
  std::optional<PeerEntry> entry = node.sessions().get_by_node(handle.peer);
  if (!entry || !entry->session || entry->session->session_id() != handle.session_id) return nullptr;
  StreamRef stream = entry->session->streams().get(handle.stream_id);
  if (!stream || stream->serial != handle.epoch) return nullptr;
  return stream;
}

// A sender waiting for the stream's room; holds the stream alive meanwhile.
struct RoomWaiter {
  StreamRef stream;
  explicit RoomWaiter(StreamRef s) : stream(std::move(s)) {}
  uint64_t epoch() const { return stream->room->epoch(); }
  // Until the stream gets room (true) or `until` passes (false). Room comes
  // with a grant or an acknowledgement, read by a receive loop: the sender
  // goes on on that thread rather than waiting for another worker to wake.
  asio::awaitable<bool> wait(uint64_t since, Clock& clock, Instant until) {
    return stream->room->wait_handed_over(since, clock, until);
  }
};

void count_wait(const StreamHandle& handle, Clock& clock, Instant began) {
  if (!handle.times) return;
  handle.times->waiting += clock.now() - began;
  ++handle.times->waits;
}

}  // namespace

std::string StreamError::message() const {
  switch (kind_) {
    case Kind::NotConnected: return "stream not connected";
    case Kind::SessionReplaced: return "stream's session has been replaced by a successor";
    case Kind::WouldBlock: return "stream would block (queue full)";
    case Kind::PayloadTooLarge:
      return "stream event of " + std::to_string(size_) + " bytes exceeds the " + std::to_string(max_) +
             "-byte per-event limit (MAX_EVENT_SIZE); nothing was sent \u2014 split the payload at the "
             "application layer";
    case Kind::Transport: return "stream transport error: " + text_;
  }
  return "stream error";
}

Result<StreamHandle, AdapterError> open_reply_stream(ZoriNode& node, NodeId peer, StreamId stream_id,
                                                     StreamSettings settings) {
  std::optional<PeerEntry> entry = node.sessions().get_by_node(peer);
  if (!entry || !entry->session) {
    return err(AdapterError::connection("open_stream: no session for peer " + hex_node(peer)));
  }
  const uint8_t weight = settings.weight == 0 ? 1 : settings.weight;
  SessionStreams& streams = entry->session->streams();
  const uint64_t epoch = streams.open_stream(stream_id, settings.reliable ? 1 : 0, weight, settings.tx_window);
  node.router()->open_destination(peer, weight);
  const uint64_t cap = node.config().max_streams;
  if (streams.stream_count() > cap) streams.evict_over_cap(cap, "cap_exceeded");
  return StreamHandle{peer, entry->session->session_id(), stream_id, epoch, settings};
}

int close_stream(PeerSession& session, StreamId stream_id, SessionId session_id, uint64_t epoch) {
  return session.streams().close_stream(stream_id, session_id, epoch);
}

size_t packets_needed(std::span<const ByteSpan> events) { return pack_events(events).size(); }

namespace {

// `sent`, when given, counts the events that left.
template <class Event>
asio::awaitable<Status<StreamError>> send_events(std::shared_ptr<ZoriNode> node, StreamHandle handle,
                                                 std::span<const Event> events, bool one_each = false,
                                                 size_t* sent_events = nullptr) {
  using K = StreamError::Kind;
  if (events.empty()) co_return Status<StreamError>();
  for (const Event& e : events) {
    if (e.size() > kMaxStreamEventSize) co_return err(StreamError::payload_too_large(e.size(), kMaxStreamEventSize));
  }
  std::optional<PeerEntry> entry = node->sessions().get_by_node(handle.peer);
  if (!entry || !entry->session) co_return err(StreamError::of(K::NotConnected));
  if (entry->session->session_id() != handle.session_id) co_return err(StreamError::of(K::SessionReplaced));
  if (node->egress()->partitioned->contains(entry->path.addr())) {
    node->egress()->transport.counters().partitioned.fetch_add(1, std::memory_order_relaxed);
    co_return Status<StreamError>();
  }
  StreamRef stream = entry->session->streams().get(handle.stream_id);
  if (!stream || stream->serial != handle.epoch) co_return err(StreamError::of(K::NotConnected));

  Clock& clock = node->clock();
  StreamPacketSend send{node->egress()->transport, route_to_peer(*entry, static_cast<uint32_t>(node->node_id())),
                        entry->session, handle.stream_id, &clock};
  const std::vector<std::vector<Event>> packets = pack_events(events, one_each);
  const std::span<const std::vector<Event>> all(packets);
  size_t next = 0;
  // Registered at the first refusal only: most packets find room at once.
  std::optional<RoomWaiter> waiter;
  Duration backoff = kStreamBackoffStart;
  Instant deadline = saturating_add(clock.now(), kStreamCreditBudget);
  while (next < packets.size()) {
    // Read before the attempt: a grant landing in between ends the wait.
    const uint64_t room = waiter ? waiter->epoch() : 0;
    // As many packets as there is room for, in one batched send. Named
    // first: g++ 12 mishandles owning temporaries inside co_await.
    const Instant began = handle.times ? clock.now() : Instant();
    auto sending = send_stream_packets(send, all.subspan(next));
    auto sent = co_await std::move(sending);
    if (handle.times) handle.times->sending += clock.now() - began;
    if (sent.ok()) {
      if (sent_events) {
        for (size_t i = next; i < next + *sent; ++i) *sent_events += packets[i].size();
      }
      next += *sent;
      backoff = kStreamBackoffStart;
      deadline = saturating_add(clock.now(), kStreamCreditBudget);
      continue;
    }
    if (sent.error() == StreamSendError::NoStream) co_return err(StreamError::of(K::NotConnected));
    if (sent.error() == StreamSendError::TooLarge) {
      size_t largest = 0;
      for (const Event& e : packets[next]) largest = std::max(largest, e.size());
      co_return err(StreamError::payload_too_large(largest, kMaxStreamEventSize));
    }
    // No credit or no room in the congestion window.
    if (next == 0) co_return err(StreamError::of(K::WouldBlock));
    if (clock.now() >= deadline) {
      co_return err(StreamError::of(
          K::Transport, "stream credit stalled: receiver granted no credit within the send budget"));
    }
    if (!waiter) {
      // Registered now; one more try first, since a grant may have come
      // before the registration.
      waiter.emplace(stream);
      continue;
    }
    const Instant wait_began = clock.now();
    auto waiting = waiter->wait(room, clock, std::min(saturating_add(wait_began, backoff), deadline));
    const bool woken = co_await std::move(waiting);
    count_wait(handle, clock, wait_began);
    // Only a wait that ran its full length backs off further.
    if (!woken) backoff = std::min(backoff * 2, kStreamBackoffCap);
  }
  co_return Status<StreamError>();
}

template <class Event>
asio::awaitable<Status<StreamError>> send_events_with_retry(std::shared_ptr<ZoriNode> node, StreamHandle handle,
                                                            std::span<const Event> events, uint32_t retries,
                                                            bool one_each = false, size_t* sent_events = nullptr) {
  Duration backoff = kStreamBackoffStart;
  Clock& clock = node->clock();
  // Registered at the first refusal only: most sends find room at once.
  std::optional<RoomWaiter> waiter;
  for (uint32_t attempt = 0; attempt <= retries;) {
    // Read before the attempt: a grant landing in between ends the wait.
    const uint64_t room = waiter ? waiter->epoch() : 0;
    // A refused attempt sent nothing: WouldBlock comes only before the first packet.
    auto attempt_op = send_events(node, handle, events, one_each, sent_events);
    auto sent = co_await std::move(attempt_op);
    if (sent.ok() || sent.error().kind() != StreamError::Kind::WouldBlock) co_return sent;
    if (!waiter) {
      if (StreamRef stream = handle_stream(*node, handle)) {
        // Registered now; one more try, not counted, before any wait.
        waiter.emplace(std::move(stream));
        continue;
      }
      const Instant wait_began = handle.times ? clock.now() : Instant();
      auto waiting = clock.sleep(backoff);
      co_await std::move(waiting);
      count_wait(handle, clock, wait_began);
    } else {
      const Instant wait_began = clock.now();
      auto waiting = waiter->wait(room, clock, saturating_add(wait_began, backoff));
      const bool woken = co_await std::move(waiting);
      count_wait(handle, clock, wait_began);
      // A grant woke it: the attempt is not spent and the backoff stays.
      if (woken) continue;
    }
    backoff = std::min(backoff * 2, kStreamBackoffCap);
    ++attempt;
  }
  co_return err(StreamError::of(StreamError::Kind::WouldBlock));
}

}  // namespace

asio::awaitable<Status<StreamError>> stream_send(std::shared_ptr<ZoriNode> node, StreamHandle handle,
                                                 std::span<const ByteSpan> events) {
  return send_events(std::move(node), std::move(handle), events);
}

asio::awaitable<Status<StreamError>> stream_send(std::shared_ptr<ZoriNode> node, StreamHandle handle,
                                                 std::span<const SharedBytes> events) {
  return send_events(std::move(node), std::move(handle), events);
}

asio::awaitable<Status<StreamError>> stream_send_with_retry(std::shared_ptr<ZoriNode> node,
                                                            StreamHandle handle,
                                                            std::span<const ByteSpan> events,
                                                            uint32_t retries) {
  return send_events_with_retry(std::move(node), std::move(handle), events, retries);
}

asio::awaitable<Status<StreamError>> stream_send_with_retry(std::shared_ptr<ZoriNode> node,
                                                            StreamHandle handle,
                                                            std::span<const SharedBytes> events,
                                                            uint32_t retries) {
  return send_events_with_retry(std::move(node), std::move(handle), events, retries);
}

asio::awaitable<StreamSendOutcome> stream_send_each_with_retry(std::shared_ptr<ZoriNode> node,
                                                               StreamHandle handle,
                                                               std::span<const SharedBytes> events,
                                                               uint32_t retries) {
  StreamSendOutcome outcome;
  // Named first: g++ 12 mishandles owning temporaries inside co_await.
  auto sending = send_events_with_retry(std::move(node), std::move(handle), events, retries, true, &outcome.sent);
  outcome.status = co_await std::move(sending);
  co_return outcome;
}

}  // namespace zev
