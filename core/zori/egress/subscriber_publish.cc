#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/egress/subscriber_publish_run.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>

#include "core/zori/egress/ahead_sends.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/retained_packet.h"
#include "core/zori/egress/subscriber_targets.h"
#include "core/zori/peer_session.h"
#include "platform/hex_id.h"
#include "platform/notify.h"
#include "platform/udp_endpoint.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// The I/O error's own text (sends here have no deadline of their own).
std::string io_text(const TransportError& e) {
  return e.kind() == TransportError::Kind::Io ? e.code().message() : e.message();
}

AdapterError fail(std::string text) { return AdapterError::connection(std::move(text)); }

using Target = SubscriberTarget;

// The pinned session must still be the subscriber's current one, open, on a
// node that is not stopping.
bool pin_holds(const PublishPath& path, const PublishSend& send, const PeerSession& session) {
  if (session.session_id() != *send.pinned || session.retired.load(std::memory_order_acquire) ||
      !session.open.load(std::memory_order_acquire)) {
    return false;
  }
  if (path.shutdown && path.shutdown->is_set()) return false;
  return path.egress->sessions->peers
      ->with(send.subscriber,
             [&](const PeerEntry& e) {
               return e.session && e.session->session_id() == *send.pinned &&
                      !e.session->retired.load(std::memory_order_acquire);
             })
      .value_or(false);
}

// An unpinned wait for window ends once the session it reserved on is no
// longer the subscriber's: grants for it would never come.
bool session_current(const PublishPath& path, const PublishSend& send, const PeerSession& session) {
  if (session.retired.load(std::memory_order_acquire)) return false;
  return path.egress->sessions->peers
      ->with(send.subscriber, [&](const PeerEntry& e) { return e.session.get() == &session; })
      .value_or(false);
}

}  // namespace

namespace {

// The subscriber's session and route from the peer tables.
std::optional<Target> look_up(EgressNode& node, NodeId subscriber) {
  auto target = node.sessions->peers->with(subscriber, [&](const PeerEntry& e) {
    return Target{e.session, route_to_peer(e, node.routing_id())};
  });
  if (!target || !target->session) return std::nullopt;
  if (!target->route.routed) {
    if (auto current = node.sessions->peer_addrs->get(subscriber)) {
      target->route.address = *current;
    }
  }
  return target;
}

// Steps 1-4: where the packet goes and what it costs; nothing for a
// subscriber without a peer entry. Looked up afresh, so that the callers of
// one-off sends (RPC answers) leave nothing behind when they go.
Result<std::optional<Target>, AdapterError> prepare(const PublishPath& path,
                                                    const PublishSend& send, uint32_t& cost) {
  EgressNode& node = *path.egress;
  auto target = look_up(node, send.subscriber);
  if (!target) return std::optional<Target>();
  // One packet at most; nothing is reserved for what cannot be sent.
  size_t total = 0;
  for (const auto& e : send.events) total += e.size() + 4;
  if (total > kPublishPayloadLimit) {
    return err(fail("publish payload of " + std::to_string(total) + " bytes exceeds the " +
                    std::to_string(kPublishPayloadLimit) +
                    "-byte single-packet limit; nothing was sent"));
  }
  if (node.partitioned->contains(target->route.address)) {
    return err(fail("publish: peer " + hex_u64(send.subscriber) + " is partitioned"));
  }
  SessionStreams& streams = target->session->streams();
  StreamRef stream = streams.get(send.stream);
  if (!stream || (send.reliable && !stream->reliable.load(std::memory_order_acquire))) {
    streams.open_stream(send.stream, send.reliable ? 1 : 0, 1, send.stream_window);
  }
  cost = static_cast<uint32_t>(total + kPublishOverhead);
  return target;
}

// One reservation attempt: the reservation, nothing when the window is
// exhausted, or why the stream cannot take the packet.
Result<std::optional<StreamSendReservation>, AdapterError> try_reserve(PeerSession& session,
                                                                       StreamId stream,
                                                                       uint32_t cost) {
  auto r = reserve_send(session.streams_handle(), stream, cost);
  if (r.ok()) return std::optional<StreamSendReservation>(std::move(r).value());
  switch (r.error()) {
    case ReserveError::NoStream:
      return err(fail("publish: stream " + hex_u64(stream) + " closed"));
    case ReserveError::SessionReplaced:
      return err(fail("publish: stream " + hex_u64(stream) + " belongs to a superseded session"));
    case ReserveError::CreditExhausted:
      break;
  }
  return std::optional<StreamSendReservation>();
}

// What the packets of one send are sealed with, read once for them all:
// whether the stream is reliable, and the sequence whose every send carries
// the open marker.
struct SealState {
  bool reliable = false;
  std::optional<uint64_t> reopen;
};

SealState seal_state(const PublishSend& send, const Target& target, StreamRef stream = nullptr) {
  SealState state;
  if (!stream) stream = target.session->streams().get(send.stream);
  state.reliable = stream && stream->reliable.load(std::memory_order_acquire);
  if (state.reliable) {
    std::lock_guard lock(stream->lock);
    state.reopen = stream->reliability->reopen_marker();
  }
  return state;
}

// Seals the packet of `events` with the channel's and this node's hashes.
SharedBytes seal(const PublishPath& path, const PublishSend& send, std::span<const ByteSpan> events,
                 const Target& target, const SealState& state, uint64_t seq, RetainedHeader& header) {
  header.flags = state.reliable ? packet_flags::kReliable : 0;
  header.channel_hash = send.channel.wire_hash();
  header.origin_hash = path.origin;
  // The retained header stays without the open marker: each send asks
  // whether this sequence carries it.
  RetainedHeader sent = header;
  if (state.reopen == seq) sent.flags |= packet_flags::kOpenMarker;
  // A fan-out seals for each session once in turn: the thread cache of
  // every pool is cold by then, its spare is not.
  PooledBuilder builder = PooledBuilder::checkout_spare(target.session->pool());
  return seal_stream_packet(*builder, target.route, send.stream, seq, events, sent);
}

SharedBytes seal(const PublishPath& path, const PublishSend& send, const Target& target,
                 uint64_t seq, RetainedHeader& header, StreamRef stream = nullptr) {
  std::vector<ByteSpan> spans(send.events.begin(), send.events.end());
  return seal(path, send, spans, target, seal_state(send, target, std::move(stream)), seq, header);
}

// The packet of send.events left: the credit stays spent, a reliable stream
// keeps its copy.
void sent_ok(const PublishSend& send, PeerSession& session, StreamSendReservation& reserved,
             RetainedHeader header, Clock& clock) {
  reserved.guard.disarm();
  if (header.flags & packet_flags::kReliable) {
    if (StreamRef stream = session.streams().get(send.stream)) {
      {
        std::lock_guard lock(stream->lock);
        stream->reliability->on_send(
            make_retained_packet(send.events, reserved.first_seq, std::move(header)), clock.now());
      }
      session.streams().wake_upkeep();
    }
  }
  session.touch_send();
}

// sent_ok for the first `n` packets of a run, each the one event of its
// packet, under one look-up and one lock of their stream.
void run_sent_ok(const PublishSend& send, PeerSession& session, size_t n,
                 std::span<const SharedBytes> packets, std::span<StreamSendReservation> reserved,
                 std::span<RetainedHeader> headers, Clock& clock) {
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) reserved[i].guard.disarm();
  if (headers[0].flags & packet_flags::kReliable) {
    if (StreamRef stream = session.streams().get(send.stream)) {
      const auto now = clock.now();
      {
        std::lock_guard lock(stream->lock);
        for (size_t i = 0; i < n; ++i) {
          stream->reliability->on_send(
              make_retained_packet({packets[i]}, reserved[i].first_seq, std::move(headers[i])), now);
        }
      }
      session.streams().wake_upkeep();
    }
  }
  session.touch_send();
}

// The first packets of a run, sealed while its window is shut on the
// sequences the stream gives next and sent by whoever has room for them
// first: the receive loop that applies the grant, or the run's own wait.
struct RunAhead {
  RunAhead() = default;
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  // A run cancelled while they wait sends none of them later.
  ~RunAhead() {
    if (packets) packets->close();
  }
  // Seals and registers them; nothing when there is no stream to seal for.
  std::function<std::shared_ptr<AheadPackets>()> seal;
  std::shared_ptr<AheadPackets> packets;
  std::optional<AheadRegistration> registered;
};

// Steps 5-6 for a send that may wait: `reserved` is set once the window has
// room for `cost`. A pinned send waits out a full window within a second,
// another one until the instant it was given, if any. A grant wakes a pause
// at once; the pauses stay the bound between looks at the pin and the
// session, which no grant signals. Given `ahead`, a window found shut has
// the run's first packets sealed ahead, and the wait ends once they have
// all left instead (`reserved` stays empty).
asio::awaitable<Status<AdapterError>> reserve_waiting(const PublishPath& path, const PublishSend& send,
                                                      const Target& target, uint32_t cost,
                                                      std::optional<StreamSendReservation>& reserved,
                                                      RunAhead* ahead = nullptr) {
  Clock& clock = *path.egress->clock;
  const Instant deadline = send.window_wait_until ? *send.window_wait_until
                           : send.pinned ? saturating_add(clock.now(), std::chrono::seconds(1))
                                         : clock.now();
  Duration backoff = std::chrono::milliseconds(1);
  const StreamRef room = target.session->streams().get(send.stream);
  for (bool paused = false;; paused = true) {
    if (send.pinned && !pin_holds(path, send, *target.session)) {
      co_return err(fail("RPC response session retired"));
    }
    if (!send.pinned && paused && !session_current(path, send, *target.session)) {
      co_return err(fail("publish: stream " + hex_u64(send.stream) + " belongs to a superseded session"));
    }
    const uint64_t epoch = room ? room->room->epoch() : 0;
    if (ahead && ahead->packets) {
      auto sending = ahead->packets->send();
      auto sent = co_await std::move(sending);
      if (!sent.ok()) co_return err(fail("publish: stream " + hex_u64(send.stream) + " closed"));
      if (ahead->packets->queued() == 0) co_return Status<AdapterError>();
    } else {
      auto r = try_reserve(*target.session, send.stream, cost);
      if (!r.ok()) co_return err(std::move(r).error());
      if (r.value()) {
        reserved.emplace(std::move(*std::move(r).value()));
        co_return Status<AdapterError>();
      }
    }
    const bool given_up = (send.keep_waiting && !send.keep_waiting()) ||
                          (!send.pinned && path.shutdown && path.shutdown->is_set());
    const Instant now = clock.now();
    if (given_up || now >= deadline) {
      co_return err(fail("publish: stream " + hex_u64(send.stream) + " backpressured"));
    }
    // The grant that ends this wait is read by the receive loop, which
    // reads on for it rather than wait for its socket.
    if (path.egress->grants) path.egress->grants->note_window_wait();
    if (ahead && !ahead->packets && !paused) {
      ahead->packets = ahead->seal();
      // A grant may have come in meanwhile.
      continue;
    }
    if (!room) {
      co_await clock.sleep(backoff);
    } else {
      const Instant until = std::min(deadline, saturating_add(now, backoff));
      auto woken = room->room->wait_since_until(epoch, clock, until);
      if (co_await std::move(woken)) {
        backoff = std::chrono::milliseconds(1);
        continue;
      }
    }
    backoff = std::min<Duration>(backoff * 2, std::chrono::milliseconds(32));
  }
}

// Reservations on one stream, given back last first however the holder
// ends, so the stream's sequence winds back over every one not sent.
struct StreamReservations {
  std::vector<StreamSendReservation> held;
  StreamReservations() = default;
  StreamReservations(const StreamReservations&) = delete;
  StreamReservations& operator=(const StreamReservations&) = delete;
  ~StreamReservations() { give_back_from(0); }
  void give_back_from(size_t n) {
    while (held.size() > n) held.pop_back();
  }
};

}  // namespace

asio::awaitable<Result<PublishOutcome, AdapterError>> subscriber_publish(PublishPath path,
                                                                         PublishSend send) {
  uint32_t cost = 0;
  auto prepared = prepare(path, send, cost);
  if (!prepared.ok()) co_return err(std::move(prepared).error());
  if (!prepared.value()) co_return PublishOutcome::NoSession;
  const Target target = std::move(*prepared.value());
  EgressNode& node = *path.egress;
  Clock& clock = *node.clock;

  std::optional<StreamSendReservation> reserved;
  auto reserving = reserve_waiting(path, send, target, cost, reserved);
  Status<AdapterError> room = co_await std::move(reserving);
  if (!room.ok()) co_return err(std::move(room).error());

  RetainedHeader header;
  SharedBytes packet = seal(path, send, target, reserved->first_seq, header);
  // Cancelled while waiting here, the reservation's guard gives the credit
  // back.
  std::optional<SendResult> sent = node.transport.send_now(packet.span(), target.route.address);
  if (!sent) sent = co_await node.transport.send_to_peer(packet.span(), target.route.address);
  if (!sent->ok()) co_return err(fail("publish send failed: " + io_text(sent->error())));
  sent_ok(send, *target.session, *reserved, std::move(header), clock);
  co_return PublishOutcome::Sent;
}

asio::awaitable<Result<size_t, AdapterError>> subscriber_publish_run(PublishPath path, PublishSend send,
                                                                     std::vector<SharedBytes> packets) {
  if (packets.empty()) co_return size_t{0};
  send.events = {packets.front()};
  uint32_t cost = 0;
  auto prepared = prepare(path, send, cost);
  if (!prepared.ok()) co_return err(std::move(prepared).error());
  if (!prepared.value()) co_return size_t{0};
  const Target target = std::move(*prepared.value());
  EgressNode& node = *path.egress;
  Clock& clock = *node.clock;

  // While the window is shut the first packets are sealed on the sequences
  // they will be given, unless another send on the stream takes one first:
  // the grant that opens it then costs only their send, done by the receive
  // loop that applies it.
  RunAhead ahead;
  ahead.seal = [&]() -> std::shared_ptr<AheadPackets> {
    StreamRef stream = target.session->streams().get(send.stream);
    if (!stream) return nullptr;
    StreamPacketSend to{node.transport, target.route, target.session, send.stream, &clock};
    auto sealed = std::make_shared<AheadPackets>(
        std::move(to), std::move(stream), 1,
        AheadSealing{send.channel.wire_hash(), path.origin, static_cast<uint32_t>(kPublishOverhead)});
    size_t k = 0;
    while (k < std::min(kSealedRun, packets.size()) && packets[k].size() + 4 <= kPublishPayloadLimit) ++k;
    if (k == 0 || !sealed->seal_each(std::span<const SharedBytes>(packets).first(k)).ok()) return nullptr;
    if (const auto& control = node.stream_control; control && control->ahead) {
      ahead.registered.emplace(control->ahead, target.session->session_id(), send.stream, sealed);
    }
    return sealed;
  };
  std::optional<StreamSendReservation> first;
  auto reserving = reserve_waiting(path, send, target, cost, first, &ahead);
  Status<AdapterError> room = co_await std::move(reserving);
  // What was sealed ahead leaves no later than here, ahead of the run's own
  // sends: the first `from` packets are out.
  size_t from = 0;
  if (ahead.packets) {
    ahead.packets->close();
    ahead.registered.reset();
    auto flushing = ahead.packets->send();
    (void)co_await std::move(flushing);
    from = static_cast<size_t>(ahead.packets->sent());
  }
  if (!room.ok()) {
    if (from > 0) co_return from;
    co_return err(std::move(room).error());
  }
  const std::span<const SharedBytes> rest = std::span<const SharedBytes>(packets).subspan(from);
  StreamReservations reserved;
  reserved.held.reserve(rest.size());
  if (first) reserved.held.push_back(std::move(*first));
  // The rest as far as the window holds them now, in order.
  for (size_t i = reserved.held.size(); i < rest.size(); ++i) {
    const size_t size = rest[i].size() + 4;
    if (size > kPublishPayloadLimit) break;
    auto r = try_reserve(*target.session, send.stream, static_cast<uint32_t>(size + kPublishOverhead));
    if (!r.ok() || !r.value()) break;
    reserved.held.push_back(std::move(*std::move(r).value()));
  }
  const size_t n = reserved.held.size();
  if (n == 0) co_return from;
  const SealState state = seal_state(send, target);
  std::vector<RetainedHeader> headers(n);
  std::vector<SharedBytes> sealed(n);
  std::vector<ByteSpan> datagrams(n);
  // A few packets at a time go to the socket as soon as they are sealed:
  // the peer opens the first while the rest are sealed, and grants for them
  // come back sooner. Sealing a whole window first held the first packet
  // back by the time of all the others.
  size_t done = 0;
  Status<TransportError> status;
  while (done < n) {
    const size_t end = std::min(n, done + kSealedRun);
    for (size_t i = done; i < end; ++i) {
      const ByteSpan event = rest[i].span();
      sealed[i] = seal(path, send, {&event, 1}, target, state, reserved.held[i].first_seq, headers[i]);
      datagrams[i] = sealed[i].span();
    }
    const size_t want = end - done;
    const std::span<const ByteSpan> chunk = std::span<const ByteSpan>(datagrams).subspan(done, want);
    auto sending = node.transport.send_datagrams(chunk, target.route.address);
    const BatchSendResult sent = co_await std::move(sending);
    const size_t took = std::min(sent.sent, want);
    run_sent_ok(send, *target.session, took, rest.subspan(done),
                std::span<StreamSendReservation>(reserved.held).subspan(done),
                std::span<RetainedHeader>(headers).subspan(done), clock);
    done += took;
    if (took < want) {
      status = sent.status;
      break;
    }
  }
  if (done == 0) {
    if (from > 0) co_return from;
    const std::string why = status.ok() ? "nothing sent" : io_text(status.error());
    co_return err(fail("publish send failed: " + why));
  }
  reserved.give_back_from(done);
  co_return from + done;
}

asio::awaitable<Status<AdapterError>> publish(PublishPath path, PublishSend send) {
  const NodeId subscriber = send.subscriber;
  auto r = co_await subscriber_publish(std::move(path), std::move(send));
  if (!r.ok()) co_return err(std::move(r).error());
  if (r.value() == PublishOutcome::NoSession) {
    co_return err(fail("publish: no session for subscriber " + hex_u64(subscriber)));
  }
  co_return Status<AdapterError>();
}

namespace {

// Datagrams to many paths with as few system calls as the socket allows:
// the first plain UDP one goes by send_now, and when that took it (the
// socket has room and no test faults are set) the other plain UDP ones go
// in sendmmsg calls, each message to its own address. out[i] stays empty
// for a datagram still to be sent another way.
void send_now_each(const Transport& transport, std::span<const ByteSpan> datagrams,
                   std::span<const PeerAddr> paths, std::span<std::optional<SendResult>> out) {
  constexpr size_t kMessages = 64;  // per sendmmsg call
  const size_t n = datagrams.size();
  size_t k = 0;
  while (k < n && paths[k].is_relayed()) ++k;
  if (k == n) return;
  out[k] = transport.send_now(datagrams[k], paths[k]);
  if (!out[k] || !out[k]->ok()) return;
  const int fd = transport.socket()->native_handle();
  ++k;
  while (k < n) {
    mmsghdr msgs[kMessages];
    iovec iov[kMessages];
    asio::ip::udp::endpoint eps[kMessages];
    size_t index[kMessages];
    size_t m = 0;
    for (; k < n && m < kMessages; ++k) {
      if (paths[k].is_relayed()) continue;
      eps[m] = to_udp_endpoint(paths[k].socket_addr());
      iov[m].iov_base = const_cast<uint8_t*>(datagrams[k].data());
      iov[m].iov_len = datagrams[k].size();
      std::memset(&msgs[m], 0, sizeof msgs[m]);
      msgs[m].msg_hdr.msg_name = eps[m].data();
      msgs[m].msg_hdr.msg_namelen = static_cast<socklen_t>(eps[m].size());
      msgs[m].msg_hdr.msg_iov = &iov[m];
      msgs[m].msg_hdr.msg_iovlen = 1;
      index[m] = k;
      ++m;
    }
    size_t done = 0;
    while (done < m) {
      const int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(m - done),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        for (size_t j = done; j < done + static_cast<size_t>(r); ++j) {
          out[index[j]] = SendResult(msgs[j].msg_len);
        }
        transport.counters().udp_sent.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        transport.counters().udp_batches.fetch_add(1, std::memory_order_relaxed);
        done += static_cast<size_t>(r);
        continue;
      }
      const int e = r < 0 ? errno : EAGAIN;
      if (e == EINTR) continue;
      // A full socket: the rest wait for room, as after send_now.
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // The call stops at the message it refuses; that one fails alone.
      out[index[done]] =
          SendResult(err(TransportError::io(std::error_code(e, std::system_category()))));
      ++done;
    }
  }
}

// A packet of publish_each, reserved and sealed, waiting for its send.
struct SealedSend {
  size_t index = 0;
  const Target* target = nullptr;
  StreamSendReservation reserved;
  RetainedHeader header;
  SharedBytes packet;
};

// Steps 4 and 7 for a send that does not wait: the reservation and the
// stream it was made on, in one look-up of the stream when it is there as
// the send asks; a stream not there yet, or not reliable while the send
// asks for it, is opened first. Given `kept`, the stream an earlier send
// found: reserved on without a look-up while it is in the session's table
// as the send asks, and set to the stream found otherwise.
Result<std::pair<StreamSendReservation, StreamRef>, AdapterError> reserve_now(
    const PublishSend& send, PeerSession& session, uint32_t cost,
    std::weak_ptr<StreamState>* kept = nullptr, const void** kept_at = nullptr) {
  auto backpressured = [&] { return fail("publish: stream " + hex_u64(send.stream) + " backpressured"); };
  if (kept) {
    StreamRef stream = kept->lock();
    if (stream && !(send.reliable && !stream->reliable.load(std::memory_order_acquire))) {
      auto r = reserve_send_on(session.streams_handle(), send.stream, *stream, cost);
      if (r.ok()) return std::make_pair(std::move(r).value(), std::move(stream));
      if (r.error() == ReserveError::CreditExhausted) return err(backpressured());
      // It left the table: found, or opened, again below.
    }
  }
  for (bool opened = false;; opened = true) {
    StreamRef stream;
    std::optional<Result<StreamSendReservation, ReserveError>> r;
    r.emplace(reserve_send(session.streams_handle(), send.stream, cost, &stream));
    const bool upgrade = stream && send.reliable && !stream->reliable.load(std::memory_order_acquire);
    if (!opened && (upgrade || (!r->ok() && r->error() == ReserveError::NoStream))) {
      // A reservation made before the upgrade gives its credit and sequence
      // back first, so the reliable stream starts where it stood.
      r.reset();
      session.streams().open_stream(send.stream, send.reliable ? 1 : 0, 1, send.stream_window);
      continue;
    }
    if (kept && stream) {
      *kept = stream;
      if (kept_at) *kept_at = stream.get();
    }
    if (r->ok()) return std::make_pair(std::move(*r).value(), std::move(stream));
    switch (r->error()) {
      case ReserveError::NoStream:
        return err(fail("publish: stream " + hex_u64(send.stream) + " closed"));
      case ReserveError::SessionReplaced:
        return err(fail("publish: stream " + hex_u64(send.stream) + " belongs to a superseded session"));
      case ReserveError::CreditExhausted:
        break;
    }
    return err(backpressured());
  }
}

// What a send reads of its subscriber's session, pool and stream lies
// apart and is cold after the other subscribers' turns: the sends of a
// group ask for it a few subscribers ahead (the i-th of `n` from `first`),
// each link of the chain once the one before it is in.
void prefetch_ahead(const KeptTargets& kept, size_t first, size_t i, size_t n) {
  auto at = [&](size_t j) -> const Target* {
    if (j >= n) return nullptr;
    const auto& k = kept.targets[first + j];
    return k ? &*k : nullptr;
  };
  if (const Target* t = at(i + 3)) {
    __builtin_prefetch(&t->session->retired);
    __builtin_prefetch(&t->session->pool());
  }
  if (const Target* t = at(i + 2)) {
    t->session->pool().prefetch();
    if (const void* stream = kept.stream_at[first + i + 2]) __builtin_prefetch(stream);
  }
  if (const Target* t = at(i + 1)) t->session->pool().prefetch_spare();
}

// Steps up to the seal for one subscriber of an unpinned send that does not
// wait for window, at `target` (null: no peer entry): the sealed packet, or
// the subscriber's outcome.
Result<std::optional<SealedSend>, AdapterError> reserve_and_seal(const PublishPath& path,
                                                                  const PublishSend& send,
                                                                  size_t index, const Target* target,
                                                                  size_t events_size,
                                                                  std::weak_ptr<StreamState>* kept_stream,
                                                                  const void** kept_at) {
  if (!target) return err(fail("publish: no session for subscriber " + hex_u64(send.subscriber)));
  // One packet at most; nothing is reserved for what cannot be sent.
  if (events_size > kPublishPayloadLimit) {
    return err(fail("publish payload of " + std::to_string(events_size) + " bytes exceeds the " +
                    std::to_string(kPublishPayloadLimit) + "-byte single-packet limit; nothing was sent"));
  }
  if (path.egress->partitioned->contains(target->route.address)) {
    return err(fail("publish: peer " + hex_u64(send.subscriber) + " is partitioned"));
  }
  const uint32_t cost = static_cast<uint32_t>(events_size + kPublishOverhead);
  auto r = reserve_now(send, *target->session, cost, kept_stream, kept_at);
  if (!r.ok()) return err(std::move(r).error());
  auto [reserved, stream] = std::move(r).value();
  RetainedHeader header;
  SharedBytes packet = seal(path, send, *target, reserved.first_seq, header, std::move(stream));
  return std::optional<SealedSend>(
      SealedSend{index, target, std::move(reserved), std::move(header), std::move(packet)});
}

}  // namespace

asio::awaitable<std::vector<Status<AdapterError>>> publish_each(PublishPath path,
                                                                std::vector<NodeId> subscribers,
                                                                PublishSend send,
                                                                const KeptTargets* kept,
                                                                size_t first) {
  std::vector<Status<AdapterError>> results(subscribers.size());
  if (send.pinned || send.window_wait_until) {
    for (size_t i = 0; i < subscribers.size(); ++i) {
      PublishSend one = send;
      one.subscriber = subscribers[i];
      results[i] = co_await publish(path, std::move(one));
    }
    co_return results;
  }
  EgressNode& node = *path.egress;
  size_t events_size = 0;
  for (const auto& e : send.events) events_size += e.size() + 4;
  // The admission's targets stand while nothing they were resolved from
  // moved since; the others are looked up here, into storage that never
  // grows past its reserve, so the pointers into it stay valid.
  const bool kept_current = kept && target_stamp(*node.sessions) == kept->seen &&
                            first + subscribers.size() <= kept->targets.size();
  std::vector<Target> looked_up;
  looked_up.reserve(subscribers.size());
  std::vector<SealedSend> sealed;
  sealed.reserve(subscribers.size());
  // The kept targets' streams are read and set under their lock, held
  // only while this group reserves: nothing below suspends until it goes.
  std::unique_lock<std::mutex> streams_held;
  if (kept_current) {
    streams_held = std::unique_lock<std::mutex>(kept->streams_lock);
    if (kept->stream_id != send.stream || kept->streams.size() != kept->targets.size() ||
        kept->stream_at.size() != kept->targets.size()) {
      kept->stream_id = send.stream;
      kept->streams.assign(kept->targets.size(), {});
      kept->stream_at.assign(kept->targets.size(), nullptr);
    }
  }
  for (size_t i = 0; i < subscribers.size(); ++i) {
    if (kept_current) prefetch_ahead(*kept, first, i, subscribers.size());
    send.subscriber = subscribers[i];
    const Target* target = nullptr;
    std::weak_ptr<StreamState>* kept_stream = nullptr;
    const void** kept_at = nullptr;
    bool look_up_here = !kept_current;
    if (kept_current) {
      if (const auto& k = kept->targets[first + i]) {
        target = &*k;
        look_up_here = k->session->retired.load(std::memory_order_acquire);
        if (!look_up_here) {
          kept_stream = &kept->streams[first + i];
          kept_at = &kept->stream_at[first + i];
        }
      }
    }
    if (look_up_here) {
      target = nullptr;
      if (auto t = node.subscriber_targets->get(*node.sessions, node.routing_id(), send.subscriber)) {
        looked_up.push_back(std::move(*t));
        target = &looked_up.back();
      }
    }
    auto r = reserve_and_seal(path, send, i, target, events_size, kept_stream, kept_at);
    if (!r.ok()) {
      results[i] = err(std::move(r).error());
      continue;
    }
    sealed.push_back(std::move(*std::move(r).value()));
  }
  if (streams_held.owns_lock()) streams_held.unlock();
  std::vector<ByteSpan> datagrams;
  std::vector<PeerAddr> paths;
  datagrams.reserve(sealed.size());
  paths.reserve(sealed.size());
  for (const SealedSend& p : sealed) {
    datagrams.push_back(p.packet.span());
    paths.push_back(p.target->route.address);
  }
  std::vector<std::optional<SendResult>> sent(sealed.size());
  send_now_each(node.transport, datagrams, paths, sent);
  Clock& clock = *node.clock;
  // Cancelled while one waits here, the reservations not yet sent give
  // their credit back.
  for (size_t k = 0; k < sealed.size(); ++k) {
    SealedSend& p = sealed[k];
    if (!sent[k]) sent[k] = co_await node.transport.send_to_peer(p.packet.span(), p.target->route.address);
    if (!sent[k]->ok()) {
      results[p.index] = err(fail("publish send failed: " + io_text(sent[k]->error())));
      continue;
    }
    send.subscriber = subscribers[p.index];
    sent_ok(send, *p.target->session, p.reserved, std::move(p.header), clock);
  }
  co_return results;
}

asio::awaitable<Status<AdapterError>> publish_with_permit(AsyncSemaphore& permits, PublishPath path,
                                                          PublishSend send) {
  SemaphorePermit permit = co_await permits.acquire(1);
  co_return co_await publish(std::move(path), std::move(send));
}

}  // namespace zev
