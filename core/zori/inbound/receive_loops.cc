#include "core/zori/inbound/receive_loops.h"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <vector>

#include "core/zori/egress/ahead_sends.h"
#include "core/zori/egress/batch_grants.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/inbound/delivery_hint.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/open_ahead.h"
#include "core/zori/inbound/relay_unwrap.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/session_tables.h"
#include "platform/held_wakeups.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/runtime.h"
#include "platform/udp_gro.h"
#include "platform/yield.h"

namespace zev {

namespace {

constexpr size_t kGroControl = CMSG_SPACE(sizeof(int));

}  // namespace

struct ReceiveBatch::Slots {
  // The buffers receives land in on a socket without UDP_GRO, and where
  // datagrams are copied to on one with it.
  std::array<SlabWriter, kBatch> writers;
  // The buffers receives land in on a socket with UDP_GRO.
  std::array<SlabWriter, kBatch> coalesced;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> addrs{};
  struct alignas(cmsghdr) Control {
    uint8_t bytes[kGroControl];
  };
  std::array<Control, kBatch> control{};
  // Slot i is set for a receive: its region begun and its header written.
  // Only the slots the last receive filled need it again: a node that gets
  // one datagram per wake must not touch 32 buffers each time.
  std::array<bool, kBatch> ready{};
  // The datagrams of the last receive, each with the slot it came in.
  struct Piece {
    std::optional<SharedBytes> bytes;
    uint32_t slot = 0;
  };
  std::vector<Piece> pieces;
  // Receive buffers let go of while a kept datagram still held them, each a
  // hold on its whole buffer, and the slots whose buffer went out whole
  // with one datagram since their last receive. Together at most kBatch: a
  // lone datagram goes out in its receive buffer only while there is room,
  // so datagrams kept later pin at most as much again as the batch holds.
  std::vector<SharedBytes> pinned;
  std::array<bool, kBatch> lent{};
  size_t lent_count = 0;
  // Receives until the next look for pinned buffers let go of.
  size_t until_sweep = 0;
  int fd = -1;
  bool coalescing = false;
  bool filled = false;

  Slots()
      : writers(make_writers(std::make_index_sequence<kBatch>(), kSlotSize)),
        coalesced(make_writers(std::make_index_sequence<kBatch>(), kCoalescedSlotSize)) {
    pieces.reserve(kBatch);
    pinned.reserve(kBatch);
  }
  template <size_t... I>
  static std::array<SlabWriter, kBatch> make_writers(std::index_sequence<I...>, size_t size) {
    return {((void)I, SlabWriter(size))...};
  }

  // Before slot i's next receive: a buffer a kept datagram still holds is
  // let go of, and counted while it is held.
  void retire(size_t i) {
    const bool was_lent = lent[i];
    if (was_lent) {
      lent[i] = false;
      --lent_count;
    }
    if (!coalesced[i].shared()) return;
    SharedBytes hold = coalesced[i].detach();
    // A lent buffer's place is kept for it; one a run's slices hold is
    // counted only while there is room.
    if (was_lent || pinned.size() + lent_count < kBatch) pinned.push_back(std::move(hold));
  }

  // Every kBatch receives while any buffer is pinned: those every datagram
  // kept has let go of are freed.
  void sweep() {
    if (pinned.empty()) return;
    if (until_sweep > 0) {
      --until_sweep;
      return;
    }
    until_sweep = kBatch;
    std::erase_if(pinned, [](const SharedBytes& b) { return b.unique(); });
  }

  // Whether a lone datagram may go out in its receive buffer.
  bool may_lend() const { return pinned.size() + lent_count < kBatch; }

  // The message of slot i as its datagrams, copied out of the slot's buffer
  // unless it is a lone datagram (handed out in the buffer while the pinned
  // ones leave room) or a run too long for one of kSlotSize.
  void cut(size_t i) {
    const msghdr& h = msgs[i].msg_hdr;
    const size_t len = msgs[i].msg_len;
    const auto slot = static_cast<uint32_t>(i);
    if (h.msg_flags & MSG_TRUNC) {
      pieces.push_back({std::nullopt, slot});
      return;
    }
    size_t seg = udp_gro_segment(h);
    if (seg == 0 || seg > len) seg = len;
    if (len > kSlotSize && seg < len && seg < kSharedSegmentMin) {
      // A long run of small datagrams: each is copied on its own, so that
      // one kept later pins a buffer of its own size, not the whole run's.
      for (size_t off = 0; off < len; off += seg) {
        const size_t n = std::min(seg, len - off);
        uint8_t* to = writers[i].begin_region(n);
        std::memcpy(to, static_cast<const uint8_t*>(iov[i].iov_base) + off, n);
        pieces.push_back({writers[i].split(), slot});
      }
      return;
    }
    if (len > kSlotSize && seg < len) {
      // A run of large datagrams: the buffer is handed out, the next
      // receive into this slot takes a fresh one unless every slice is gone.
      const SharedBytes whole = coalesced[i].split();
      for (size_t off = 0; off < len; off += seg) {
        const size_t n = std::min(seg, len - off);
        if (n > kSlotSize) {
          pieces.push_back({std::nullopt, slot});
        } else {
          pieces.push_back({whole.slice(off, n), slot});
        }
      }
      return;
    }
    if (len > kSlotSize) {  // one datagram longer than any legal one
      pieces.push_back({std::nullopt, slot});
      return;
    }
    if (seg == len && may_lend()) {
      // One datagram: its receive buffer goes with it, and comes back for
      // the next receive once the datagram is let go of.
      pieces.push_back({coalesced[i].split().slice(0, len), slot});
      lent[i] = true;
      ++lent_count;
      return;
    }
    // One datagram or a short run: copied, so the slot keeps its buffer.
    uint8_t* to = writers[i].begin_region(len);
    if (len > 0) std::memcpy(to, iov[i].iov_base, len);
    const SharedBytes copy = writers[i].split();
    for (size_t off = 0; off < len || off == 0; off += seg) {
      pieces.push_back({copy.slice(off, std::min(seg, len - off)), slot});
      if (seg == 0) break;
    }
  }
};

ReceiveBatch::ReceiveBatch() : s_(std::make_unique<Slots>()) {}
ReceiveBatch::~ReceiveBatch() = default;

int ReceiveBatch::receive(int fd, size_t max) {
  if (max > kBatch) max = kBatch;
  if (fd != s_->fd) {
    for (size_t i = 0; i < kBatch; ++i) {
      if (s_->lent[i]) s_->retire(i);
    }
    s_->fd = fd;
    s_->coalescing = udp_gro_enabled(fd);
    s_->ready.fill(false);
  }
  s_->pieces.clear();
  s_->sweep();
  const bool coalescing = s_->coalescing;
  const size_t size = coalescing ? kCoalescedSlotSize : kSlotSize;
  for (size_t i = 0; i < max; ++i) {
    if (s_->ready[i]) continue;
    s_->ready[i] = true;
    if (coalescing) s_->retire(i);
    uint8_t* region = coalescing ? s_->coalesced[i].begin_region(size) : s_->writers[i].begin_region(size);
    s_->iov[i] = iovec{region, size};
    msghdr& h = s_->msgs[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &s_->addrs[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &s_->iov[i];
    h.msg_iovlen = 1;
    if (coalescing) {
      h.msg_control = s_->control[i].bytes;
      h.msg_controllen = kGroControl;
    }
    s_->msgs[i].msg_len = 0;
  }
  int n = ::recvmmsg(fd, s_->msgs.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    s_->filled = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -errno;
  }
  s_->filled = static_cast<size_t>(n) == max;
  for (int k = 0; k < n; ++k) {
    const auto i = static_cast<size_t>(k);
    s_->ready[i] = false;
    if (coalescing) {
      s_->cut(i);
      continue;
    }
    const mmsghdr& m = s_->msgs[i];
    if (m.msg_hdr.msg_flags & MSG_TRUNC) {  // longer than any legal datagram
      s_->pieces.push_back({std::nullopt, static_cast<uint32_t>(i)});
      continue;
    }
    s_->pieces.push_back({s_->writers[i].split().slice(0, m.msg_len), static_cast<uint32_t>(i)});
  }
  return static_cast<int>(s_->pieces.size());
}

bool ReceiveBatch::filled() const { return s_->filled; }

size_t ReceiveBatch::held_buffers() const { return s_->pinned.size() + s_->lent_count; }

std::optional<SharedBytes> ReceiveBatch::take(size_t i) {
  if (i >= s_->pieces.size()) return std::nullopt;
  return std::move(s_->pieces[i].bytes);
}

const SharedBytes* ReceiveBatch::peek(size_t i) const {
  if (i >= s_->pieces.size() || !s_->pieces[i].bytes) return nullptr;
  return &*s_->pieces[i].bytes;
}

std::optional<PeerAddr> ReceiveBatch::source(size_t i) const {
  if (i >= s_->pieces.size()) return std::nullopt;
  const size_t slot = s_->pieces[i].slot;
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&s_->addrs[slot]),
                                     s_->msgs[slot].msg_hdr.msg_namelen);
  if (!a) return std::nullopt;
  return PeerAddr::udp(*a);
}

namespace {

static_assert(kEarlyGrantWindow == ReceiveBatch::kBatch * kMaxInboundDatagram,
              "an early grant is for a window one batch could use up");

// Reads the socket again, up to `polls` times, while it stays empty.
int poll_socket(ReceiveBatch& batch, int fd, uint32_t polls) {
  int n = 0;
  for (uint32_t k = 0; k < polls && n == 0; ++k) n = batch.receive(fd);
  return n;
}

// What the loop keeps in its own frame for a shutdown: the signal its
// readiness wait binds, and the mark it reads on every pass rather than the
// node's shutdown flag (in a process of many nodes a separate object is a
// cold line on every wake). Only touched on the loop's strand.
struct StopMarks {
  asio::cancellation_signal signal;
  bool stopped = false;
};

// Marks the loop stopped and cancels its wait when shutdown is signalled.
// Runs on the loop's own strand; `marks` is null once the loop has ended.
struct StopWatch {
  StopMarks* marks = nullptr;
};

asio::awaitable<void> watch_shutdown(std::shared_ptr<StopWatch> watch,
                                     std::shared_ptr<ShutdownSignal> shutdown) {
  co_await shutdown->wait();
  if (!watch->marks) co_return;
  watch->marks->stopped = true;
  watch->marks->signal.emit(asio::cancellation_type::terminal);
}

// A finished wait leaves its cancellation handler in the slot, pointing into
// the socket. The loop's end clears it and lets the watch go, on the same
// strand as the watch, so a shutdown signalled after the node let its socket
// go emits into nothing.
struct ClearWatchOnExit {
  StopWatch& watch;
  StopMarks& marks;
  ~ClearWatchOnExit() {
    marks.signal.slot().clear();
    watch.marks = nullptr;
  }
};

void route_one(SharedBytes datagram, PeerAddr source, DispatchContext& node, SessionHint* hint,
               const OpenedAhead* opened = nullptr) {
  auto routable = unwrap_relay_datagram(std::move(datagram), std::move(source), *node.relays);
  if (!routable) return;
  route_inbound_datagram(std::move(routable->bytes), routable->source, node, true, hint, opened);
}

size_t batch_bytes(const ReceiveBatch& batch, size_t n) {
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (const SharedBytes* b = batch.peek(i)) bytes += b->size();
  }
  return bytes;
}

// Gathers the batch's sealed packets of sessions the loop knows, straight
// from their peers, to be opened ahead; `job_of[i]` is datagram i's place
// in `open`, or -1. Anything else (relayed, routed, a handshake or
// heartbeat, a length the header refuses) opens on its own path.
void gather_open_ahead(ReceiveBatch& batch, size_t n, DispatchContext& node, SessionHint& hint,
                       OpenAhead& open, std::vector<int16_t>& job_of) {
  job_of.assign(n, -1);
  for (size_t i = 0; i < n; ++i) {
    const SharedBytes* bytes = batch.peek(i);
    if (!bytes || bytes->size() < kPacketHeaderSize + kPacketTagSize) continue;
    if (le::load16(bytes->data()) != kPacketMagic) continue;
    auto header = PacketHeader::parse(bytes->span());
    if (!header || (header->flags & (packet_flags::kHandshake | packet_flags::kHeartbeat))) continue;
    const size_t body = bytes->size() - kPacketHeaderSize;
    if (body != size_t{header->payload_len} + kPacketTagSize) continue;
    auto source = batch.source(i);
    if (!source || source->is_relayed()) continue;
    if (auto inbox = node.relays->get(source->socket_addr()); inbox && *inbox) continue;
    auto match = hint.find(*node.sessions, *source, header->session_id);
    if (!match || match->second->retired.load(std::memory_order_acquire)) continue;
    // The loop's own buffer: nothing else reads it until it is routed.
    MutableByteSpan payload(const_cast<uint8_t*>(bytes->data()) + kPacketHeaderSize, body);
    if (!open.add(std::move(match->second), *header, payload)) break;
    job_of[i] = static_cast<int16_t>(open.size() - 1);
  }
}

}  // namespace

asio::awaitable<void> zori_receive_loop(DispatchContext node,
                                        std::shared_ptr<asio::ip::udp::socket> socket,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        std::shared_ptr<const BatchGrants> grants) {
  StopMarks marks;
  auto watch = std::make_shared<StopWatch>();
  watch->marks = &marks;
  const ClearWatchOnExit clear_on_exit{*watch, marks};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_shutdown(watch, shutdown), asio::detached);
  ReceiveBatch batch;
  // Declared after the batch, so it ends first: a worker's opens end
  // before the buffers they write go.
  OpenAhead open_ahead(node.runtime && node.runtime->worker_count() > 1 ? &node.runtime->io_context() : nullptr);
  std::vector<int16_t> job_of;
  job_of.reserve(ReceiveBatch::kBatch);
  HeldWakeups wakeups;
  SessionHint hint;
  DeliveryHint delivery;
  node.delivery_hint.reset(&delivery);  // this copy of the context is the loop's own
  const int fd = socket->native_handle();
  size_t since_yield = 0;  // datagrams handled since the loop last gave up its worker
  // A read that filled less than the batch found the socket empty: another
  // would only say so again. The wait re-arms the descriptor, which reports
  // what arrived since at once.
  bool drained = false;
  PendingGrants* table = grants ? grants->grants.get() : nullptr;
  const uint32_t polls = node.settings.transfer_receive_polls;
  // The transfer activity the loop last polled for: a transfer that moved
  // since then may send its next datagram before a wait would return.
  uint64_t polled_for = table ? table->transfer_activity() : 0;
  // So does a send of packets sealed ahead: the grant it brings back is due
  // within a round trip.
  const AheadSends* ahead = grants && grants->ctx ? grants->ctx->ahead.get() : nullptr;
  uint64_t ahead_polled_for = ahead ? ahead->activity() : 0;
  auto poll_wanted = [&] {
    return polls > 0 && ((table && table->transfer_activity() != polled_for) ||
                         (ahead && ahead->activity() != ahead_polled_for));
  };
  // The loop reads on for a transfer: its last reads for it found datagrams.
  // Grants not yet due wait until those reads come up empty, or leave with
  // the next due one; a grant per batch cost a send per few datagrams. A
  // flood that never lets the reads come up empty holds them at most a
  // batch's worth of datagrams: a stream that never reaches a quarter of
  // its window still hears its acknowledgements long before its sender's
  // timers expire.
  bool reading_on = false;
  size_t since_flush = 0;  // datagrams routed since the loop last sent grants

  // The watch marks a shutdown when the loop next gives up the strand: at
  // its wait (which the mark's signal cancels), a grant flush or a yield.
  if (shutdown->is_set()) co_return;
  while (!marks.stopped) {
    const bool for_transfer = reading_on || poll_wanted();
    int n = drained ? 0 : batch.receive(fd);
    if (n == 0 && for_transfer) {
      if (table) polled_for = table->transfer_activity();
      if (ahead) ahead_polled_for = ahead->activity();
      n = poll_socket(batch, fd, polls);
    }
    reading_on = for_transfer && n > 0;
    drained = false;
    if (n > 0) {
      const bool ahead_open = open_ahead.helped() && static_cast<size_t>(n) >= OpenAhead::kMinPackets &&
                              batch_bytes(batch, static_cast<size_t>(n)) >= OpenAhead::kMinBytes;
      if (ahead_open) {
        gather_open_ahead(batch, static_cast<size_t>(n), node, hint, open_ahead, job_of);
        open_ahead.begin();
      }
      for (int i = 0; i < n;) {
        {
          const BatchGrantsHeld held(grants.get());
          // Closed before the flush below: the scope is the thread's, and
          // the flush may resume elsewhere.
          const HeldWakeups::Scope keep(wakeups);
          while (i < n) {
            std::optional<OpenedAhead> opened;
            if (ahead_open && job_of[static_cast<size_t>(i)] >= 0) {
              opened = open_ahead.wait(static_cast<size_t>(job_of[static_cast<size_t>(i)]));
            }
            auto bytes = batch.take(static_cast<size_t>(i));
            auto source = batch.source(static_cast<size_t>(i));
            ++i;
            ++since_flush;
            if (bytes && source) {
              route_one(std::move(*bytes), std::move(*source), node, &hint, opened ? &*opened : nullptr);
            }
            if (table && table->due()) break;
          }
        }
        // The grants leave from here, a due one before the next datagram is
        // routed: the peer's sender waits on them. The batch's others leave
        // at its end, unless the loop reads on for a transfer: they then
        // leave with the next due grant or before the loop waits.
        const bool reads_on =
            i == n && (reading_on || poll_wanted()) && since_flush < ReceiveBatch::kBatch;
        if (table && (table->due() || (i == n && !reads_on))) {
          since_flush = 0;
          auto flushing = flush_batch_grants(*grants);
          co_await std::move(flushing);
        }
      }
      if (ahead_open) open_ahead.end();
      // A sender the batch gave room (a window grant, acknowledgements) goes
      // on from here, sparing the wake-up of another worker a window.
      wakeups.run();
      // A steady flood would otherwise keep this worker from every other task.
      // Posting to the loop's own strand would run it again at once; a post
      // to the runtime woke an idle worker on every batch of a transfer.
      // Small batches give the worker up at the next empty read instead.
      since_yield += static_cast<size_t>(n);
      if (since_yield >= ReceiveBatch::kBatch) {
        since_yield = 0;
        co_await yield_to_queued();
      } else {
        drained = !batch.filled();
      }
      continue;
    }
    if (n < 0) {
      if (shutdown->is_set()) break;
      ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, "zori receive error",
                   log_field("error", std::system_category().message(-n)));
      // A closed socket can never deliver again; anything else may pass.
      if (n == -EBADF || n == -ENOTSOCK) break;
      continue;
    }
    since_yield = 0;
    // Nothing left to read: what is still queued leaves before the wait.
    if (table && table->size() > 0) {
      auto flushing = flush_batch_grants(*grants);
      co_await std::move(flushing);
    }
    std::error_code ec;
    try {
      co_await socket->async_wait(asio::ip::udp::socket::wait_read,
                                  asio::bind_cancellation_slot(marks.signal.slot(), asio::use_awaitable));
    } catch (const std::system_error& e) {
      ec = e.code();
    }
    if (ec && !shutdown->is_set()) {
      if (ec == asio::error::operation_aborted) {
        // Cancelled from outside (the runtime stopping), not by shutdown.
        throw std::system_error(ec);
      }
      ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, "zori receive error", log_field("error", ec.message()));
      if (ec == asio::error::bad_descriptor) break;
    }
  }
}

asio::awaitable<void> relay_receive_loop(DispatchContext node, BoundedReceiver<InboundDatagram> queue,
                                         std::shared_ptr<ShutdownSignal> shutdown) {
  while (!shutdown->is_set()) {
    auto item = co_await shutdown->until(queue.recv());
    if (!item.ok() || !*item) break;  // shutdown, or closed and drained
    // The queue carries owned vectors; the routing step works on shared slices.
    route_one(SharedBytes::copy_of((*item)->data), std::move((*item)->from), node, nullptr);
  }
}

}  // namespace zev
