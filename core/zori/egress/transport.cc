/*
 * Puts datagrams on the UDP socket or on a relay tunnel's queue. send_datagram first tries
 * send_now, one non-blocking system call, and falls back to send_path under a deadline only when
 * nothing was sent. A batch runs from send_datagrams through send_batch_now, which asks the
 * faults, to sendmmsg_run, which packs the messages; what the socket leaves over goes packet by
 * packet. Copies of a transport share the counters, the fault slot and the segmentation flag
 * through shared pointers. Callers pass views, so their bytes must stay alive until the awaited
 * send finishes.
 */
#include "core/zori/egress/transport.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <mutex>

#include "platform/panic.h"
#include "platform/timeout.h"

#ifndef UDP_SEGMENT
// Names the option for C library headers that lack it; the constructor still asks the running
// kernel whether it knows it.
#define UDP_SEGMENT 103
#endif

namespace zev {

std::string peer_addr_display(const PeerAddr& addr) {
  if (const auto* r = addr.relayed_part()) {
    return "relay:" + r->relay.to_string() + "#" + std::to_string(r->channel);
  }
  return addr.socket_addr().to_string();
}

namespace {

class RelayTunnelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay_tunnel"; }
  std::string message(int) const override { return "relay tunnel closed"; }
  // Makes the code compare equal to std::errc::broken_pipe although it has a category of its own.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::broken_pipe;
  }
};

}  // namespace

std::error_code relay_tunnel_closed_error() {
  // Categories are compared by address and codes keep a pointer to theirs, so one static instance
  // has to serve all calls.
  static const RelayTunnelCategory kCategory;
  // The value must be non-zero, or the code would test as no error; message ignores which value it
  // is.
  return std::error_code(1, kCategory);
}

// Shared by the copies of a transport. `active` spares the sends of a
// transport without faults (every production one) the lock.
struct Transport::FaultSlot {
  std::atomic<bool> active{false};
  std::mutex mu;
  std::shared_ptr<SendFaults> faults;
};

// Shared by the copies of a transport, so a refusal met by one turns segmentation off for all.
// After construction the flag only goes from true to false.
struct Transport::BatchState {
  // The kernel takes UDP_SEGMENT and no path has refused it.
  std::atomic<bool> segmentation{false};
};

// What a batch left to its caller: the packets from `next` on are not sent;
// those before `decided_end` have had the faults decide, all passed but the
// last, whose decision is `last`.
struct Transport::BatchProgress {
  // Example: five packets, the faults answer Full for packet 2. If the socket takes 0 and 1, next
  // is 2 and decided_end 3. If it takes only packet 0, next is 1 and decided_end still 3: packet 1
  // is known to pass, packet 2 still has its Full to come, and 3 and 4 are undecided.
  size_t next = 0;
  size_t decided_end = 0;
  SendFaults::Action last;
};

namespace {

// Runs detached after its caller has gone on, so it takes shared ownership of the socket and the
// bytes. Errors arrive as tuple values and are dropped, as nobody is left to receive them.
asio::awaitable<void> send_later(std::shared_ptr<asio::ip::udp::socket> socket,
                                 std::shared_ptr<const Bytes> datagram,
                                 asio::ip::udp::endpoint ep, Duration delay) {
  asio::steady_timer t(socket->get_executor(), delay);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await socket->async_send_to(asio::buffer(*datagram), ep,
                                 asio::experimental::as_tuple(asio::use_awaitable));
}

// An ordinary function, so no callable is built inside a coroutine frame.
void spawn_delayed_send(const std::shared_ptr<asio::ip::udp::socket>& socket, ByteSpan bytes,
                        const asio::ip::udp::endpoint& ep, Duration delay) {
  // The caller is told the datagram was sent and may free its buffer at once, so the delayed send
  // needs its own copy.
  auto copy = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  asio::co_spawn(socket->get_executor(), send_later(socket, std::move(copy), ep, delay),
                 asio::detached);
}

}  // namespace

Transport::Transport(std::shared_ptr<asio::ip::udp::socket> socket,
                     std::shared_ptr<RelayTunnels> tunnels, Clock& clock)
    : socket_(std::move(socket)),
      tunnels_(std::move(tunnels)),
      counters_(std::make_shared<TransportCounters>()),
      faults_(std::make_shared<FaultSlot>()),
      batch_(std::make_shared<BatchState>()),
      clock_(&clock) {
  // With a null or closed socket nothing is probed and segmentation stays off.
  if (socket_ && socket_->is_open()) {
    std::error_code ec;
    // Without this mode asio's synchronous send_to, used by try_send_to_peer, would wait for room
    // instead of reporting would_block.
    socket_->non_blocking(true, ec);
    // A kernel without UDP_SEGMENT would ignore the control message and send
    // a batch as one large datagram: it is used only where the option exists.
    int segment = 0;
    socklen_t len = sizeof segment;
    const bool known =
        ::getsockopt(socket_->native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
    batch_->segmentation.store(known, std::memory_order_relaxed);
  }
}

// The socket stays null, but the shared blocks exist, so counters, set_faults and
// segmentation_usable work before a real transport is assigned.
Transport::Transport()
    : tunnels_(std::make_shared<RelayTunnels>()),
      counters_(std::make_shared<TransportCounters>()),
      faults_(std::make_shared<FaultSlot>()),
      batch_(std::make_shared<BatchState>()),
      clock_(&SystemClock::instance()) {}

bool Transport::segmentation_usable() const {
  return batch_->segmentation.load(std::memory_order_relaxed);
}

void Transport::set_faults(std::shared_ptr<SendFaults> faults) {
  std::lock_guard lock(faults_->mu);
  // Flag and pointer change under one lock: a sender that already sees the flag set then waits for
  // the mutex and finds the new pointer.
  faults_->active.store(faults != nullptr, std::memory_order_release);
  faults_->faults = std::move(faults);
}

bool Transport::has_faults() const { return faults_->active.load(std::memory_order_acquire); }

SendFaults::Action Transport::fault_for(const SocketAddr& target, ByteSpan bytes) const {
  if (!has_faults()) return {};
  std::lock_guard lock(faults_->mu);
  // The faults may have been cleared between the flag test and taking the lock.
  if (!faults_->faults) return {};
  // decide runs with the mutex held, so an implementation must not call set_faults or send through
  // this transport from inside it: the mutex is not recursive.
  return faults_->faults->decide(target, bytes);
}

asio::awaitable<SendResult> Transport::udp_core(asio::ip::udp::endpoint ep,
                                                ByteSpan bytes) const {
  // The datagram goes out in the calling task when the socket has room (the
  // common case), so a send costs one system call and no task switch; only
  // a full socket buffer makes the task wait to be writable.
  for (;;) {
    // Tested on each round, because the socket may have been closed while this task was suspended
    // below.
    if (!socket_->is_open()) {
      co_return err(TransportError::io(std::make_error_code(std::errc::bad_file_descriptor)));
    }
    const ssize_t n = ::sendto(socket_->native_handle(), bytes.data(), bytes.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                               static_cast<socklen_t>(ep.size()));
    if (n >= 0) {
      counters_->udp_sent.fetch_add(1, std::memory_order_relaxed);
      co_return static_cast<size_t>(n);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      co_return err(TransportError::io(std::error_code(e, std::system_category())));
    }
    // Being writable is only a hint: another sender may use up the room first, so the loop tries
    // sendto again rather than assuming success.
    auto [ec] = co_await socket_->async_wait(asio::ip::udp::socket::wait_write,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return err(TransportError::io(ec));
  }
}

// Carries out a decision already taken without asking the faults again, so a batch can hand over
// its leftover packets with the answer they got.
asio::awaitable<SendResult> Transport::udp_as_decided(SocketAddr target, ByteSpan bytes,
                                                      SendFaults::Action a) const {
  switch (a.kind) {
    // Drop and Delay both report the full size, so to the sender a lost or late datagram looks
    // like one that left normally.
    case SendFaults::Action::Kind::Drop:
      counters_->fault_dropped.fetch_add(1, std::memory_order_relaxed);
      co_return bytes.size();
    case SendFaults::Action::Kind::Delay:
      spawn_delayed_send(socket_, bytes, to_udp_endpoint(target), a.delay);
      co_return bytes.size();
    // Waits once for the socket to be writable, then leaves the switch and sends like a passed
    // datagram.
    case SendFaults::Action::Kind::Full: {
      auto [ec] = co_await socket_->async_wait(asio::ip::udp::socket::wait_write,
                                               asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return err(TransportError::io(ec));
      break;
    }
    case SendFaults::Action::Kind::Pass:
      break;
  }
  SendResult sent = co_await udp_core(to_udp_endpoint(target), bytes);
  co_return sent;
}

asio::awaitable<SendResult> Transport::send_udp(SocketAddr target, ByteSpan bytes) const {
  const SendFaults::Action a = fault_for(target, bytes);
  SendResult sent = co_await udp_as_decided(target, bytes, a);
  co_return sent;
}

asio::awaitable<SendResult> Transport::send_path(ByteSpan bytes, PeerAddr path) const {
  const auto* relayed = path.relayed_part();
  if (!relayed) co_return co_await send_udp(path.socket_addr(), bytes);
  // The wrapped frame lives in this coroutine, which keeps it valid while the UDP send below is
  // suspended.
  Bytes frame = wrap_relay_datagram(relayed->channel, bytes);
  // An open tunnel is preferred; the relay's UDP address is used only when no tunnel is registered
  // for it.
  if (auto tunnel = tunnels_->get(relayed->relay)) {
    auto sent = co_await tunnel->send(std::move(frame));
    // Whatever the queue reports, a failed waiting send is passed on as a closed tunnel.
    if (!sent.ok()) co_return err(TransportError::io(relay_tunnel_closed_error()));
    counters_->tunnel_sent.fetch_add(1, std::memory_order_relaxed);
    co_return bytes.size();
  }
  auto r = co_await send_udp(relayed->relay, frame);
  if (!r.ok()) co_return r;
  co_return bytes.size();
}

asio::awaitable<SendResult> Transport::send_to_peer(ByteSpan bytes, PeerAddr path) const {
  // Returns send_path's awaitable directly, which saves a second coroutine frame.
  return send_path(bytes, path);
}

asio::awaitable<SendResult> Transport::send_unblocked(ByteSpan bytes, PeerAddr path) const {
  const auto* relayed = path.relayed_part();
  if (!relayed) co_return co_await send_udp(path.socket_addr(), bytes);
  if (auto tunnel = tunnels_->get(relayed->relay)) {
    auto r = tunnel->try_send(wrap_relay_datagram(relayed->channel, bytes));
    if (!r.ok()) {
      // A closed tunnel is an error of its own and is not counted in dropped_full; only a queue
      // without room is.
      if (r.error().kind == TrySendErrorKind::Closed) {
        co_return err(TransportError::io(relay_tunnel_closed_error()));
      }
      counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      co_return err(TransportError::io(std::make_error_code(std::errc::operation_would_block)));
    }
    counters_->tunnel_sent.fetch_add(1, std::memory_order_relaxed);
    co_return bytes.size();
  }
  Bytes frame = wrap_relay_datagram(relayed->channel, bytes);
  auto r = co_await send_udp(relayed->relay, frame);
  if (!r.ok()) co_return r;
  co_return bytes.size();
}

std::optional<SendResult> Transport::send_now(ByteSpan bytes, const PeerAddr& path) const {
  // With faults installed this shortcut steps aside, so that the decision is taken in send_udp on
  // the fallback path.
  if (has_faults() || path.is_relayed() || !socket_ || !socket_->is_open()) return std::nullopt;
  const asio::ip::udp::endpoint ep = to_udp_endpoint(path.socket_addr());
  const ssize_t n = ::sendto(socket_->native_handle(), bytes.data(), bytes.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                             static_cast<socklen_t>(ep.size()));
  if (n >= 0) {
    counters_->udp_sent.fetch_add(1, std::memory_order_relaxed);
    return SendResult(static_cast<size_t>(n));
  }
  const int e = errno;
  // Nothing left the socket in these cases, so the caller can send the same bytes again without a
  // duplicate. An interrupted call is included because udp_core retries it.
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
  return SendResult(err(TransportError::io(std::error_code(e, std::system_category()))));
}

SendResult Transport::try_send_to_peer(ByteSpan bytes, const PeerAddr& path) const {
  auto udp_now = [&](const SocketAddr& target, ByteSpan b) -> SendResult {
    const SendFaults::Action a = fault_for(target, b);
    // Full would mean waiting for room, which this function may not do, so it becomes a drop
    // reported as would_block.
    if (a.kind == SendFaults::Action::Kind::Full) {
      counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      return err(TransportError::io(std::make_error_code(std::errc::operation_would_block)));
    }
    // Delay is treated like Drop here: no later copy is scheduled, and both count as fault_dropped
    // while reporting success.
    if (a.kind != SendFaults::Action::Kind::Pass) {
      counters_->fault_dropped.fetch_add(1, std::memory_order_relaxed);
      return b.size();
    }
    std::error_code ec;
    size_t n = socket_->send_to(asio::buffer(b.data(), b.size()), to_udp_endpoint(target), 0, ec);
    if (ec) {
      // Only a lack of room counts as dropped_full; other errors are returned without touching a
      // counter.
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      }
      return err(TransportError::io(ec));
    }
    counters_->udp_sent.fetch_add(1, std::memory_order_relaxed);
    return n;
  };
  const auto* relayed = path.relayed_part();
  if (!relayed) return udp_now(path.socket_addr(), bytes);
  Bytes frame = wrap_relay_datagram(relayed->channel, bytes);
  if (auto tunnel = tunnels_->get(relayed->relay)) {
    auto r = tunnel->try_send(std::move(frame));
    if (!r.ok()) {
      if (r.error().kind == TrySendErrorKind::Closed) {
        return err(TransportError::io(relay_tunnel_closed_error()));
      }
      counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      return err(TransportError::io(std::make_error_code(std::errc::operation_would_block)));
    }
    counters_->tunnel_sent.fetch_add(1, std::memory_order_relaxed);
    return bytes.size();
  }
  auto r = udp_now(relayed->relay, frame);
  if (!r.ok()) return r;
  return bytes.size();
}

asio::awaitable<Status<TransportError>> Transport::send_with_deadline(SocketAddr target,
                                                                      ByteSpan bytes,
                                                                      PeerAddr path,
                                                                      Duration deadline) const {
  // Two results are nested: the outer one fails when the deadline passed, the inner one when the
  // send itself did.
  auto r = co_await with_timeout(*clock_, send_udp(target, bytes), deadline);
  if (!r.ok()) co_return err(TransportError::deadline_passed(std::move(path), deadline));
  if (!r->ok()) co_return err(std::move(*r).error());
  co_return Status<TransportError>();
}

asio::awaitable<Status<TransportError>> Transport::send_datagram(ByteSpan packet,
                                                                 PeerAddr path,
                                                                 Duration deadline) const {
  // A socket with room takes the datagram at once: one system call, and no
  // deadline timer or racing tasks to set up and cancel for every packet.
  if (std::optional<SendResult> now = send_now(packet, path)) {
    if (!now->ok()) co_return err(std::move(*now).error());
    co_return Status<TransportError>();
  }
  // Reached only when send_now sent nothing: a full socket, an interrupted call, a relayed path or
  // installed faults. The deadline covers the wait for a tunnel queue too.
  auto r = co_await with_timeout(*clock_, send_path(packet, path), deadline);
  if (!r.ok()) co_return err(TransportError::deadline_passed(std::move(path), deadline));
  if (!r->ok()) co_return err(std::move(*r).error());
  co_return Status<TransportError>();
}

asio::awaitable<Status<TransportError>> Transport::send_datagram(ByteSpan packet,
                                                                 PeerAddr path) const {
  return send_datagram(packet, path, kDatagramSendDeadline);
}

// Each round packs packets into messages, makes one sendmmsg call and moves `done` past what was
// taken. Example with segmentation: sizes 1200, 1200, 1200, 500, 1200 give a message of four
// packets and one of a single packet, with `first` = 0, 4, 5. If the kernel takes one message,
// `done` becomes 4 and the next round starts at the last packet.
size_t Transport::sendmmsg_run(std::span<const ByteSpan> packets,
                               const asio::ip::udp::endpoint& ep) const {
  constexpr size_t kMessages = 64;    // per sendmmsg call
  constexpr size_t kIovecs = 256;     // per sendmmsg call, all messages together
  constexpr size_t kSegments = 64;    // per GSO message: the limit of older kernels
  constexpr size_t kGsoBytes = 65507; // the UDP payload of one IPv4 datagram
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
  const int fd = socket_->native_handle();
  size_t done = 0;
  while (done < packets.size()) {
    // Read again each round, since a refusal below, or in another copy of the transport, may have
    // cleared it.
    const bool gso = batch_->segmentation.load(std::memory_order_relaxed);
    mmsghdr msgs[kMessages];
    iovec iov[kIovecs];
    // CMSG_SPACE rounds up to the header's alignment, so each row of the array starts aligned too.
    alignas(cmsghdr) uint8_t control[kMessages][kControl];
    // Packet index at which each message starts; the extra slot holds the end, so first[taken] is
    // valid even when all messages were taken.
    size_t first[kMessages + 1];
    size_t m = 0, v = 0, k = done;
    while (k < packets.size() && m < kMessages && v < kIovecs) {
      // Packets of one size go together, the last of them possibly shorter:
      // the kernel cuts the message into datagrams of the first's size.
      const size_t seg = packets[k].size();
      size_t count = 1, bytes = seg;
      // An empty packet travels alone, as it cannot serve as a segment size.
      if (gso && seg > 0) {
        while (k + count < packets.size() && count < kSegments && v + count < kIovecs) {
          const size_t next = packets[k + count].size();
          // An empty packet would vanish inside a joined message, and a longer one would be cut.
          // The byte limit can strike before the count: at 1200 bytes, 54 packets make 64800 and a
          // 55th would make 66000, while at 1000 bytes the 64-segment limit comes first.
          if (next == 0 || next > seg || bytes + next > kGsoBytes) break;
          bytes += next;
          ++count;
          // A shorter packet has to be the last: the kernel cuts at fixed distances, so bytes
          // after it would be merged into its datagram.
          if (next < seg) break;
        }
      }
      mmsghdr& h = msgs[m];
      std::memset(&h, 0, sizeof h);
      // The socket structures have no const fields, but a send only reads the address and the
      // buffers.
      h.msg_hdr.msg_name = const_cast<sockaddr*>(ep.data());
      h.msg_hdr.msg_namelen = static_cast<socklen_t>(ep.size());
      for (size_t c = 0; c < count; ++c) {
        iov[v + c].iov_base = const_cast<uint8_t*>(packets[k + c].data());
        iov[v + c].iov_len = packets[k + c].size();
      }
      h.msg_hdr.msg_iov = &iov[v];
      h.msg_hdr.msg_iovlen = count;
      // A message of one packet carries no control data and so is an ordinary datagram, which is
      // why it still works once segmentation has been refused.
      if (count > 1) {
        std::memset(control[m], 0, kControl);
        h.msg_hdr.msg_control = control[m];
        h.msg_hdr.msg_controllen = kControl;
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The cast loses nothing: two or more packets together hold at most 65507 bytes, so the
        // first one's size fits 16 bits.
        const auto size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      first[m] = k;
      ++m;
      v += count;
      k += count;
    }
    first[m] = k;
    const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      // The call stops at a message the socket refuses; the next one says why.
      const auto taken = static_cast<size_t>(r);
      uint64_t segmented = 0;
      for (size_t i = 0; i < taken; ++i) segmented += msgs[i].msg_hdr.msg_iovlen > 1 ? 1 : 0;
      // Counts datagrams, not messages: a taken message of four packets adds 4 to udp_sent and 1
      // to udp_segmented.
      counters_->udp_sent.fetch_add(first[taken] - done, std::memory_order_relaxed);
      counters_->udp_batches.fetch_add(1, std::memory_order_relaxed);
      if (segmented != 0) counters_->udp_segmented.fetch_add(segmented, std::memory_order_relaxed);
      done = first[taken];
      continue;
    }
    // A return of zero is handled like a full socket, which ends the run instead of looping.
    const int e = r < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    // A path whose MTU is below the segment size (or a socket without UDP
    // checksums) refuses segmentation: the batch goes on without it.
    if (msgs[0].msg_hdr.msg_iovlen > 1 &&
        (e == EINVAL || e == EIO || e == EMSGSIZE || e == ENOPROTOOPT)) {
      // sendmmsg returns an error only when its first message failed, so msgs[0] is the one to
      // judge. The retry cannot repeat this branch, because the next round builds only messages of
      // one packet.
      batch_->segmentation.store(false, std::memory_order_relaxed);
      continue;
    }
    // The error itself is not returned; a caller that sends packet `done` again on its own meets
    // the reason there.
    return done;
  }
  return done;
}

Transport::BatchProgress Transport::send_batch_now(std::span<const ByteSpan> packets,
                                                   const SocketAddr& target) const {
  BatchProgress p;
  const asio::ip::udp::endpoint ep = to_udp_endpoint(target);
  const size_t n = packets.size();
  // Sampled once for the whole batch, so faults installed midway do not apply to a batch that
  // began without them.
  const bool faulty = has_faults();
  // Without faults all packets count as decided, and `last` keeps its default, Pass.
  if (!faulty) p.decided_end = n;
  size_t i = 0;
  while (i < n) {
    // The packets the faults pass, up to the first they do not.
    size_t j = i;
    bool stopped = false;
    if (faulty) {
      for (; j < n; ++j) {
        p.last = fault_for(target, packets[j]);
        p.decided_end = j + 1;
        if (p.last.kind != SendFaults::Action::Kind::Pass) {
          stopped = true;
          break;
        }
      }
    } else {
      j = n;
    }
    // Packets ahead of the one held back go out first, which keeps the order. The run is empty
    // when the faults stop the very first packet, and then `taken` is 0 as expected.
    const size_t taken = sendmmsg_run(packets.subspan(i, j - i), ep);
    // Either the socket stopped early, and a decision on packet j is kept in `last` but not yet
    // applied, or all the remaining packets passed and were taken.
    if (taken < j - i || !stopped) {
      p.next = i + taken;
      return p;
    }
    switch (p.last.kind) {
      case SendFaults::Action::Kind::Drop:
        counters_->fault_dropped.fetch_add(1, std::memory_order_relaxed);
        break;
      case SendFaults::Action::Kind::Delay:
        spawn_delayed_send(socket_, packets[j], ep, p.last.delay);
        break;
      default:  // a full socket: the caller waits for room
        p.next = j;
        return p;
    }
    // The dropped or delayed packet is dealt with, so the batch goes on behind it.
    i = j + 1;
  }
  // Reached when the last packet was itself dropped or delayed, or when there were no packets.
  p.next = n;
  return p;
}

size_t Transport::send_datagrams_now(std::span<const ByteSpan> packets, const PeerAddr& path) const {
  // A closed or missing socket gives 0 rather than an error; the caller's own send of the rest has
  // to report it.
  if (packets.empty() || path.is_relayed() || !socket_ || !socket_->is_open()) return 0;
  return send_batch_now(packets, path.socket_addr()).next;
}

asio::awaitable<BatchSendResult> Transport::send_datagrams(std::span<const ByteSpan> packets,
                                                           PeerAddr path,
                                                           Duration deadline) const {
  const size_t n = packets.size();
  BatchSendResult out;
  size_t i = 0;
  BatchProgress p;
  // A single packet skips the batch step, as send_datagram already sends it with one system call.
  // `p` then stays at its defaults, so decided_end is 0 and the loop below sends everything
  // through send_datagram.
  if (n > 1 && !path.is_relayed() && socket_ && socket_->is_open()) {
    p = send_batch_now(packets, path.socket_addr());
    i = p.next;
  }
  // What the socket did not take goes one by one, waiting for room; a
  // packet the faults have already decided on is not put to them again.
  for (; i < n; ++i) {
    Status<TransportError> one;
    if (i < p.decided_end) {
      // Only the last decided packet can have an answer other than Pass. With next 1 and
      // decided_end 3, packet 1 gets a default Pass, packet 2 gets `last`, and packet 3 goes to
      // send_datagram, where the faults are asked for the first time.
      const SendFaults::Action a = i + 1 == p.decided_end ? p.last : SendFaults::Action{};
      auto r = co_await with_timeout(*clock_, udp_as_decided(path.socket_addr(), packets[i], a),
                                     deadline);
      if (!r.ok()) {
        // The path is copied here, not moved, because later rounds of the loop read it.
        one = err(TransportError::deadline_passed(path, deadline));
      } else if (!r->ok()) {
        one = err(std::move(*r).error());
      }
    } else {
      one = co_await send_datagram(packets[i], path, deadline);
    }
    if (!one.ok()) {
      // Packet i failed and those behind it were not tried, so exactly the i packets before it
      // count as sent.
      out.sent = i;
      out.status = std::move(one);
      co_return out;
    }
  }
  out.sent = n;
  co_return out;
}

}  // namespace zev
