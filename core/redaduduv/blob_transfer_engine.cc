#include "core/redaduduv/blob_transfer_engine.h"

#include <mutex>
#include <vector>

#include "core/redaduduv/reply_slabs.h"
#include "core/redaduduv/reply_stream.h"
#include "core/zori/egress/ahead_sends.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/log.h"
#include "platform/notify.h"
#include "platform/panic.h"
#include "platform/runtime.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

namespace {

constexpr std::string_view kBlobTransferTarget = "redaduduv.blob.transfer";

// Reply slices read at a time, each a packet of its own.
constexpr size_t kSlicesPerSend = 32;
// Packets a reply keeps sealed ahead of its window: a read's worth more than
// the window (about 32 packets) holds, so whatever room a grant opens finds
// them ready while the next read is sealed.
constexpr size_t kAheadPackets = 2 * kSlicesPerSend;

// The longest timed wait of a drain between its checks.
constexpr Duration kReplyDrainPollCap = std::chrono::milliseconds(64);
// Sends a reply's slices are read ahead into, in each of its two slabs:
// together they hold what one slab of four sends did, and the stream's
// window (about one send) is acknowledged before the other slab fills, so
// the reply goes back to the first instead of allocating another.
constexpr size_t kSlabSends = 2;
// Read buffers kept between replies: a reply takes one and gives it back,
// so slabs are reused rather than allocated and freed a reply at a time.
// One per reply served at once from one requester is enough.
constexpr size_t kIdleReplySlabs = 16;

class ReplySlabsPool {
 public:
  std::unique_ptr<ReplySlabs> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<ReplySlabs> w = std::move(idle_.back());
        idle_.pop_back();
        return w;
      }
    }
    return std::make_unique<ReplySlabs>(kSlabSends * kSlicesPerSend * kTransferSliceSize);
  }
  void give_back(std::unique_ptr<ReplySlabs> w) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleReplySlabs) idle_.push_back(std::move(w));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ReplySlabs>> idle_;
};

ReplySlabsPool& reply_slabs() {
  static ReplySlabsPool* pool = new ReplySlabsPool();
  return *pool;
}

// Reply events (a packet each) through the retrying send; true when it
// failed (logged). `events` must outlive the await.
template <typename Event>
asio::awaitable<bool> send_transfer_frames(const std::shared_ptr<ZoriNode>& node, const StreamHandle& handle,
                                           std::span<const Event> events) {
  // Named first: g++ 12 mishandles owning temporaries inside co_await.
  auto sending = stream_send_with_retry(node, handle, events, kReplySendRetries);
  auto sent = co_await std::move(sending);
  if (sent.ok()) co_return false;
  ZEV_LOG_DEBUG(kBlobTransferTarget, "blob transfer: stream send failed",
                log_field("error", sent.error().message()));
  co_return true;
}

// Waits until the requester acknowledged every packet (or the budget ran
// out), then closes the holder's side; a session or stream that replaced
// the handle's is left alone.
asio::awaitable<void> drain_and_close(std::weak_ptr<ZoriNode> weak, StreamHandle handle,
                                      std::shared_ptr<const std::atomic<bool>> cancelled) {
  std::optional<Instant> deadline;
  Duration poll = kReplyDrainPoll;
  for (;;) {
    std::shared_ptr<ZoriNode> node = weak.lock();
    if (!node) co_return;
    if (!deadline) deadline = saturating_add(node->clock().now(), kReplyDrainBudget);
    std::optional<PeerEntry> entry = node->sessions().get_by_node(handle.peer);
    if (!entry || !entry->session) break;
    if (entry->session->session_id() != handle.session_id) co_return;
    StreamRef s = entry->session->streams().get(handle.stream_id);
    if (!s) break;
    if (s->serial != handle.epoch) co_return;
    // Read before the check: an acknowledgement landing in between ends
    // the wait at once.
    const uint64_t room = s->room->epoch();
    bool unacked = false;
    {
      std::lock_guard lock(s->lock);
      unacked = s->reliability->has_unacked();
    }
    if (!unacked || node->clock().now() >= *deadline) break;
    if (cancelled && cancelled->load(std::memory_order_acquire)) break;
    Clock& clock = node->clock();
    node.reset();  // the drain holds the node only weakly
    // Acknowledgements wake it (they make room); the timed wake-up only
    // notices a session or stream gone, so it backs off: thousands of
    // replies whose last acknowledgement never comes must not poll at
    // 500 Hz each for the whole budget.
    const Instant until = std::min(saturating_add(clock.now(), poll), *deadline);
    auto waiting = s->room->wait_since_until(room, clock, until);
    if (!co_await std::move(waiting)) poll = std::min(poll * 2, kReplyDrainPollCap);
  }
  std::shared_ptr<ZoriNode> node = weak.lock();
  if (!node) co_return;
  std::optional<PeerEntry> entry = node->sessions().get_by_node(handle.peer);
  if (!entry || !entry->session) co_return;
  (void)close_stream(*entry->session, handle.stream_id, handle.session_id, handle.epoch);
}

// The chunk opened and verified on the blocking pool; an ordinary function,
// so the job's captures are not made inside a coroutine frame.
asio::awaitable<Result<Result<LocalChunk, BlobError>, JoinError>> open_off_worker(
    Runtime& rt, std::shared_ptr<ZoriBlobStore> store, const ByteArray<32>& hash) {
  return rt.spawn_blocking([store, hash] { return store->open_local(hash); });
}

// The next slices of a chunk, read into one of the reply's slabs as one
// region. The slices share it with the retained copies the reliable stream
// keeps, so the slab is written again only once every slice of it is gone.
Result<std::vector<SharedBytes>, BlobError> read_slices(const LocalChunk& chunk, uint64_t offset, size_t count,
                                                        ReplySlabs& slab) {
  const size_t len = static_cast<size_t>(std::min<uint64_t>(count * kTransferSliceSize, chunk.size() - offset));
  uint8_t* at = slab.begin_region(len);
  ZEV_TRY(chunk.read(offset, MutableByteSpan(at, len)));
  const SharedBytes region = slab.split();
  std::vector<SharedBytes> slices;
  slices.reserve(count);
  for (size_t off = 0; off < len; off += kTransferSliceSize) {
    slices.push_back(region.slice(off, std::min(kTransferSliceSize, len - off)));
  }
  return slices;
}

void count_send(const StreamHandle& handle, Clock& clock, Instant began) {
  if (handle.times) handle.times->sending += clock.now() - began;
}

bool reply_send_failed(std::string_view why) {
  ZEV_LOG_DEBUG(kBlobTransferTarget, "blob transfer: stream send failed", log_field("error", why));
  return true;
}

// A replaced session's streams never hear a grant again.
bool reply_session_current(ZoriNode& node, const StreamHandle& handle) {
  std::optional<PeerEntry> entry = node.sessions().get_by_node(handle.peer);
  return entry && entry->session && entry->session->session_id() == handle.session_id;
}

// The chunk's slices, each one packet, sealed ahead of the stream's window
// and sent as room opens: by the receive loop that applies a grant, the
// rest from here. True when the reply failed (logged).
asio::awaitable<bool> send_chunk_ahead(std::shared_ptr<ZoriNode> node, StreamHandle handle, const LocalChunk& chunk,
                                       ReplySlabs& slab, ReplyTiming& timing,
                                       const std::atomic<bool>* cancelled) {
  const std::string not_connected = StreamError::of(StreamError::Kind::NotConnected).message();
  Clock& clock = node->clock();
  std::optional<PeerEntry> entry = node->sessions().get_by_node(handle.peer);
  if (!entry || !entry->session || entry->session->session_id() != handle.session_id) {
    co_return reply_send_failed(not_connected);
  }
  if (node->egress()->partitioned->contains(entry->path.addr())) {
    node->egress()->transport.counters().partitioned.fetch_add(1, std::memory_order_relaxed);
    co_return false;
  }
  StreamRef stream = entry->session->streams().get(handle.stream_id);
  if (!stream || stream->serial != handle.epoch) co_return reply_send_failed(not_connected);
  StreamPacketSend send{node->egress()->transport,
                        route_to_peer(*entry, static_cast<uint32_t>(node->node_id())), entry->session,
                        handle.stream_id, &clock};
  entry.reset();
  auto packets = std::make_shared<AheadPackets>(std::move(send), stream, kAheadPackets - kSlicesPerSend + 1);
  const AheadRegistration registered(node->egress()->stream_control->ahead, handle.session_id, handle.stream_id,
                                     packets);
  uint64_t off = 0;
  uint64_t sent_before = 0;
  Duration backoff = kStreamBackoffStart;
  Instant deadline = saturating_add(clock.now(), kStreamCreditBudget);
  for (;;) {
    if (cancelled && cancelled->load(std::memory_order_acquire)) co_return false;
    // Read before the queue is looked at: a grant landing after it ends the
    // wait below at once.
    const uint64_t room = stream->room->epoch();
    while (off < chunk.size() && packets->queued() + kSlicesPerSend <= kAheadPackets) {
      // Read here, not on the blocking pool: verifying the chunk has just
      // read the range through, so this is a copy out of the page cache,
      // cheaper than two thread hops a read.
      const Instant read_began = handle.times ? clock.now() : Instant();
      Result<std::vector<SharedBytes>, BlobError> slices = read_slices(chunk, off, kSlicesPerSend, slab);
      if (handle.times) timing.read += clock.now() - read_began;
      if (!slices.ok()) {
        // The header is out: the requester's deadline ends the fetch.
        ZEV_LOG_DEBUG(kBlobTransferTarget, "blob transfer: chunk read failed",
                      log_field("error", slices.error().message()));
        co_return true;
      }
      const Instant seal_began = handle.times ? clock.now() : Instant();
      for (SharedBytes& s : *slices) {
        off += s.size();
        if (!packets->seal({std::move(s)}).ok()) co_return reply_send_failed("a slice does not fit a packet");
      }
      count_send(handle, clock, seal_began);
    }
    const Instant send_began = handle.times ? clock.now() : Instant();
    auto sending = packets->send();
    auto sent = co_await std::move(sending);
    count_send(handle, clock, send_began);
    if (!sent.ok()) co_return reply_send_failed(not_connected);
    if (off >= chunk.size() && packets->queued() == 0) co_return false;
    if (packets->sent() != sent_before) {
      sent_before = packets->sent();
      backoff = kStreamBackoffStart;
      deadline = saturating_add(clock.now(), kStreamCreditBudget);
    }
    if (off < chunk.size() && packets->queued() + kSlicesPerSend <= kAheadPackets) continue;
    if (clock.now() >= deadline) {
      co_return reply_send_failed("stream credit stalled: receiver granted no credit within the send budget");
    }
    if (stream->left_table.load(std::memory_order_acquire) || !reply_session_current(*node, handle)) {
      co_return reply_send_failed(not_connected);
    }
    // Woken on a worker of its own, not handed over to the receive loop: the
    // loop sends what a grant's room lets go and wakes this only to refill,
    // seal again or send what the socket did not take.
    const Instant wait_began = clock.now();
    const Instant until = std::min(saturating_add(wait_began, backoff), deadline);
    auto waiting = stream->room->wait_since_until(room, clock, until);
    const bool woken = co_await std::move(waiting);
    if (handle.times) {
      handle.times->waiting += clock.now() - wait_began;
      ++handle.times->waits;
    }
    if (!woken) backoff = std::min(backoff * 2, kStreamBackoffCap);
  }
}

// The configured buffer (256 KiB by default) holds about 30 slices: with
// several fetches at once the reply windows overflow it, and the same
// packets are lost again on each retransmission until a stream gives up.
void raise_receive_buffer(ZoriNode& node) {
  if (const std::shared_ptr<NodeTransport>& transport = node.transport()) {
    transport->raise_receive_buffer(kTransferRecvBuffer);
  }
}

// A job on the blocking pool, built outside any coroutine frame.
asio::awaitable<Result<bool, JoinError>> blocking_job(Runtime& rt, std::function<void()> job) {
  return rt.spawn_blocking([job = std::move(job)] {
    job();
    return true;
  });
}

}  // namespace

BlobTransferEngine::BlobTransferEngine(std::weak_ptr<ZoriNode> node, std::shared_ptr<ZoriBlobStore> store,
                                       Runtime& rt, std::shared_ptr<TransferStreamIds> ids, HolderBounds bounds)
    : node_(std::move(node)), store_(std::move(store)), rt_(&rt), ids_(std::move(ids)), slots_(bounds) {
  // A completed chunk is hashed on the blocking pool: the receive path goes
  // on with the packets of the other transfers meanwhile.
  awaited_.verify_with([rt = &rt](std::function<void()> job) { spawn(*rt, blocking_job(*rt, std::move(job))); });
}

void BlobTransferEngine::on_requests(NodeId from_node, StreamId stream, std::vector<SharedBytes> events) {
  if (from_node == 0) return;
  for (const SharedBytes& e : events) {
    auto request = BlobTransferRequest::decode(e.span());
    if (!request.ok()) {
      bad_requests_.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kBlobTransferTarget, "blob transfer: bad control frame",
                    log_field("error", request.error().message()), log_field("requester", from_node));
      continue;
    }
    if (node_.expired()) continue;
    std::weak_ptr<BlobTransferEngine> weak = weak_from_this();
    const ByteArray<32> hash = request->hash;
    (void)slots_.admit(from_node, [weak, from_node, stream, hash] {
      if (auto engine = weak.lock()) engine->start_reply(from_node, stream, hash);
    });
  }
}

void BlobTransferEngine::start_reply(NodeId requester, StreamId stream, const ByteArray<32>& hash) {
  std::weak_ptr<BlobTransferEngine> weak = weak_from_this();
  auto sent = [weak, requester] {
    if (auto engine = weak.lock()) {
      engine->replies_sent_.fetch_add(1, std::memory_order_relaxed);
      engine->slots_.release(requester);
    }
  };
  std::shared_ptr<ZoriNode> node = node_.lock();
  if (!node) {
    sent();
    return;
  }
  std::optional<PeerEntry> entry = node->sessions().get_by_node(requester);
  const ReplyKey key{stream, entry && entry->session ? entry->session->session_id() : 0};
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(replies_mu_);
    replies_[key] = cancelled;
  }
  // Counted from the start: the count never dips below zero whichever
  // callback runs first.
  drains_running_.fetch_add(1, std::memory_order_relaxed);
  auto drained = [weak, key, cancelled] {
    if (auto engine = weak.lock()) {
      engine->drains_running_.fetch_sub(1, std::memory_order_relaxed);
      std::lock_guard lock(engine->replies_mu_);
      auto it = engine->replies_.find(key);
      if (it != engine->replies_.end() && it->second == cancelled) engine->replies_.erase(it);
    }
  };
  spawn(*rt_, serve_blob_request(std::move(node), store_, requester, stream, hash, std::move(sent),
                                 std::move(drained), reply_timings_.load(std::memory_order_acquire),
                                 std::move(cancelled)));
}

bool BlobTransferEngine::cancel_reply(const ReplyKey& key) {
  std::lock_guard lock(replies_mu_);
  auto it = replies_.find(key);
  if (it == replies_.end()) return false;
  if (!it->second->exchange(true, std::memory_order_acq_rel)) {
    replies_cancelled_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

std::shared_ptr<TransferTimings> BlobTransferEngine::record_timings() {
  std::lock_guard lock(timings_mu_);
  if (timings_) return timings_;
  std::shared_ptr<ZoriNode> node = node_.lock();
  if (!node) return nullptr;
  timings_ = std::make_shared<TransferTimings>(node->clock());
  awaited_.record_timings(timings_);
  reply_timings_.store(timings_.get(), std::memory_order_release);
  return timings_;
}

bool BlobTransferEngine::expects_reply(StreamId stream, SessionId session) {
  return awaited_.admits(stream, session);
}

void BlobTransferEngine::on_reply(StreamId stream, SessionId session, uint64_t seq,
                                  std::span<const ByteSpan> events) {
  (void)awaited_.on_packet(stream, session, seq, events);
}

void BlobTransferEngine::on_reset(StreamId stream, SessionId session, const std::string& why) {
  if (awaited_.on_reset(stream, session, BlobError::backend(why))) return;
  // Not a transfer we await: a requester giving up on one we serve.
  (void)cancel_reply({stream, session});
}

asio::awaitable<void> serve_blob_request(std::shared_ptr<ZoriNode> node, std::shared_ptr<ZoriBlobStore> store,
                                         NodeId requester, StreamId stream, ByteArray<32> hash,
                                         std::function<void()> sent, std::function<void()> drained,
                                         TransferTimings* timings,
                                         std::shared_ptr<const std::atomic<bool>> cancelled) {
  auto handle = open_reply_stream(*node, requester, stream, kReplyStreamSettings);
  if (!handle.ok()) {
    ZEV_LOG_DEBUG(kBlobTransferTarget, "blob transfer: open reply stream failed",
                  log_field("error", handle.error().message()), log_field("requester", requester));
    sent();
    if (drained) drained();
    co_return;
  }
  Clock& clock = node->clock();
  ReplyTiming timing;
  SendTimes send_times;
  if (timings) handle->times = &send_times;
  Runtime& rt = *Runtime::current();
  const Instant open_began = timings ? clock.now() : Instant();
  auto opening = open_off_worker(rt, store, hash);
  auto opened = co_await std::move(opening);
  if (timings) timing.open = clock.now() - open_began;
  // Given back after the drain, when the stream has let go of its slices.
  std::unique_ptr<ReplySlabs> slab;
  if (opened.ok() && opened->ok()) {
    const LocalChunk chunk = std::move(*opened).value();
    const Bytes header = TransferHeader::start(chunk.size()).encode();
    const ByteSpan header_frame[] = {header};
    auto first = send_transfer_frames<ByteSpan>(node, *handle, header_frame);
    bool failed = co_await std::move(first);
    // The slices, each a packet of its own, read a send at a time into a
    // slab of a few sends: the reply holds about its window in memory, not
    // the chunk.
    slab = reply_slabs().take();
    if (!failed) {
      auto sending = send_chunk_ahead(node, *handle, chunk, *slab, timing, cancelled.get());
      failed = co_await std::move(sending);
    }
  } else {
    const Bytes header = TransferHeader::not_found().encode();
    const ByteSpan refusal_frame[] = {header};
    auto refusal = send_transfer_frames<ByteSpan>(node, *handle, refusal_frame);
    (void)co_await std::move(refusal);
  }
  sent();
  if (timings) {
    timing.send = send_times.sending;
    timing.wait = send_times.waiting;
    timing.waits = send_times.waits;
    timings->add(timing);
  }
  std::weak_ptr<ZoriNode> weak = node;
  node.reset();
  auto draining = drain_and_close(std::move(weak), *handle, std::move(cancelled));
  co_await std::move(draining);
  if (slab) reply_slabs().give_back(std::move(slab));
  if (drained) drained();
}

void serve_blob_transfer(const std::shared_ptr<ZoriNode>& node, std::shared_ptr<ZoriBlobStore> store,
                         HolderBounds bounds) {
  std::shared_ptr<TransferStreamIds> ids;
  if (auto old = installed_blob_engine(*node)) ids = old->stream_ids();
  if (!ids) ids = std::make_shared<TransferStreamIds>();
  Runtime* rt = node->dispatch_context().runtime;
  if (!rt) bug("serve_blob_transfer: the node has no runtime");
  raise_receive_buffer(*node);
  set_blob_transfer_service(
      *node, std::make_shared<BlobTransferEngine>(node, std::move(store), *rt, std::move(ids), bounds));
}

std::shared_ptr<BlobTransferEngine> installed_blob_engine(const ZoriNode& node) {
  return std::dynamic_pointer_cast<BlobTransferEngine>(node.dispatch_context().blob_transfer->get());
}

void set_blob_transfer_service(ZoriNode& node, std::shared_ptr<BlobTransferService> service) {
  node.dispatch_context().blob_transfer->set(std::move(service));
}

}  // namespace zev
