#include "core/hulvo/replication_runtime.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/hulvo/disk.h"
#include "core/hulvo/queue_alarm.h"
#include "core/identity/entity.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/saturating.h"

namespace zev {

namespace {
constexpr auto kRequestLifetime = std::chrono::seconds(30);

std::string node_list(const std::vector<NodeId>& ids) {
  std::string out = "[";
  for (NodeId id : ids) {
    if (out.size() > 1) out += ", ";
    out += node_id_text(id);
  }
  return out + "]";
}
// A chunk's cost towards the budget: its response head, then 12 per entry.
constexpr uint64_t kChunkCostHead = 47;
// What joined parts of one run may add up to before they are applied.
constexpr uint64_t kJoinedPartsMax = uint64_t{4} << 20;
// The largest chunk a memory-only replica applies on the runtime's own
// thread; larger ones (a replica far behind) go to the blocking pool.
constexpr uint64_t kInlineApplyMax = uint64_t{256} << 10;

asio::awaitable<Result<Result<uint64_t, CatchupError>, JoinError>> apply_job(
    HulvoFile file, ChannelId channel, std::shared_ptr<const CatchupChunk> chunk) {
  // The run's flush comes once, from settle.
  auto fn = [file, channel, chunk = std::move(chunk)]() mutable {
    return file.apply_sync_chunk(channel, *chunk, ChunkFlush::Later);
  };
  return spawn_blocking(std::move(fn));
}

asio::awaitable<Result<Status<HulvoError>, JoinError>> flush_job(HulvoFile file) {
  return spawn_blocking([file]() mutable { return file.flush_applied(); });
}

// After a flush of the entries below `tail`: only a flush that held lets the
// watermark cover them, and no further than the file says is held (a policy
// with a flush task may not have flushed them yet). A failed one is latched
// by the file, and the next apply is refused (disk pressure).
void after_flush(const HulvoFile& file, const Result<Status<HulvoError>, JoinError>& done, uint64_t tail,
                 ReplicationCoordinator& coordinator, ReplicationCounters& counters) {
  counters.runs_flushed.fetch_add(1, std::memory_order_relaxed);
  if (!done.ok() || !done->ok()) {
    counters.apply_flush_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (auto disk = file.disk(); disk && disk->latched_flush_error()) {
    counters.apply_flush_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  coordinator.raise_watermark(std::min(tail, file.held_tail()));
}

// The alarm's task, on the runtime of the calling task. Outside any runtime
// there is none (and nothing could run the loop either).
JoinHandle<void> start_alarm(const std::shared_ptr<QueueAlarm<ReplicationEvent>>& alarm,
                             BoundedSender<ReplicationEvent> wake) {
  Runtime* rt = Runtime::current();
  if (!rt) return JoinHandle<void>();
  ReplicationEvent timer;
  timer.timer = true;
  auto task = [alarm, wake = std::move(wake), timer]() -> asio::awaitable<void> {
    co_await alarm->run(wake, timer);
  };
  return spawn(*rt, std::move(task));
}

asio::awaitable<void> background_flush(HulvoFile file, uint64_t tail, std::shared_ptr<ReplicationCoordinator> coordinator,
                                       std::shared_ptr<ReplicationCounters> counters) {
  auto job = flush_job(file);
  Result<Status<HulvoError>, JoinError> done = co_await std::move(job);
  after_flush(file, done, tail, *coordinator, *counters);
}

}  // namespace

// The last run a sender read. Members that keep level ask for the same
// run one after the other, and the read (a copy made under the file's lock,
// which the senders would take in turn) costs more than sending it. It
// stands while what it was read from does: the same start and budget,
// nothing trimmed since, and no append since unless the budget, not the
// tail, ended the run.
class ChunkMemo {
 public:
  std::optional<ChunkAnswer> find(const ChunkRequest& req, uint64_t tail, uint64_t retained) {
    std::lock_guard lock(mu_);
    if (!answer_ || since_ != req.since_seq || max_bytes_ != req.max_bytes || sync_class_ != req.sync_class ||
        answer_->leader_first_retained_seq != retained) {
      return std::nullopt;
    }
    if (tail != tail_ && answer_->entries.back().seq + 1 >= tail_) return std::nullopt;
    ChunkAnswer a = *answer_;
    a.request_id = req.request_id;
    return a;
  }
  // `tail` as read before the chunk.
  void keep(const ChunkRequest& req, uint64_t tail, const ChunkAnswer& a) {
    std::lock_guard lock(mu_);
    answer_.reset();
    // Only what a member of this kind asks for is kept: one run, bounded.
    if (a.entries.empty() || req.max_bytes == 0 || req.max_bytes > kSyncRequestBudget) return;
    since_ = req.since_seq;
    max_bytes_ = req.max_bytes;
    sync_class_ = req.sync_class;
    tail_ = tail;
    answer_ = a;
  }

 private:
  std::mutex mu_;
  uint64_t since_ = 0;
  uint32_t max_bytes_ = 0;
  SyncClass sync_class_ = SyncClass::Normal;
  uint64_t tail_ = 0;
  std::optional<ChunkAnswer> answer_;
};

namespace {

// What a member's sender needs of its runtime, which it may outlive.
struct RunLinks {
  HulvoFile file;
  std::shared_ptr<ReplicationTransport> transport;
  std::shared_ptr<ReplicationCoordinator> coordinator;
  std::shared_ptr<ReplicationCounters> counters;
  std::shared_ptr<TokenBucket> budget;
  std::shared_ptr<ChunkMemo> memo;
  Clock* clock = nullptr;
  ChannelId channel;
  float background_fraction = 0;
};

asio::awaitable<void> send_nack(const RunLinks& l, NodeId to, SyncNack n, const char* failure_line) {
  auto sent = co_await l.transport->send_sync_nack(to, l.channel, std::move(n));
  if (!sent.ok()) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, failure_line, log_field("from", log_hex(to)), log_field("error", sent.error().message()));
  }
}

// Nothing goes out once the role is lost: the member hears NotLeader when
// it asks again.
bool still_leading(const RunLinks& l, NodeId to) {
  if (l.coordinator->role() == ReplicaRole::Leader) return true;
  ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: role lost while serving; the rest of the run stays unsent",
                log_field("target", log_hex(to)));
  return false;
}

// The slices of one entry too large for a response.
asio::awaitable<bool> send_pieces(const RunLinks& l, NodeId to, const ChunkAnswer& a, const ChunkEntry& e) {
  constexpr size_t kSlice = kReplicationFrameMax - kSyncPieceHeadSize;
  const size_t total = e.payload.size();
  for (size_t off = 0; off < total; off += kSlice) {
    if (!still_leading(l, to)) co_return false;
    const size_t n = std::min(kSlice, total - off);
    ReplicationBody piece = SyncPiece{a.request_id,
                                      e.seq,
                                      a.leader_first_retained_seq,
                                      static_cast<uint32_t>(total),
                                      static_cast<uint32_t>(off),
                                      HulvoBytes(Bytes(e.payload.data() + off, e.payload.data() + off + n))};
    auto sent = co_await l.transport->send(to, l.channel, std::move(piece));
    if (!sent.ok()) {
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: SyncPiece send failed", log_field("from", log_hex(to)),
                    log_field("error", sent.error().message()));
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> send_batch(const RunLinks& l, NodeId to, std::vector<ReplicationBody>& batch) {
  if (batch.empty()) co_return true;
  std::vector<ReplicationBody> out = std::move(batch);
  batch = {};
  if (!still_leading(l, to)) co_return false;
  auto sent = co_await l.transport->send_many(to, l.channel, std::move(out));
  if (!sent.ok()) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: SyncResponse send failed", log_field("from", log_hex(to)),
                  log_field("error", sent.error().message()));
    co_return false;
  }
  co_return true;
}

// An admitted answer as parts of one frame each, in sequence order, then an
// empty response naming the number after the last: the requester's sign
// that the run is complete. An empty answer is its own end.
asio::awaitable<void> send_parts(const RunLinks& l, NodeId to, ChunkAnswer a) {
  const uint64_t end = a.entries.empty() ? a.first_seq : a.entries.back().seq + 1;
  std::vector<ReplicationBody> batch;
  std::vector<ChunkEntry> part;
  uint64_t part_size = kSyncResponseHeadSize;
  for (auto& e : a.entries) {
    const uint64_t size = kChunkEntryOverhead + e.payload.size();
    const bool alone = kSyncResponseHeadSize + size > kReplicationFrameMax;
    if (!part.empty() && (alone || part_size + size > kReplicationFrameMax)) {
      const size_t count = part.size();
      batch.push_back(SyncResponse{part.front().seq, a.leader_first_retained_seq, a.request_id, std::move(part)});
      part = {};
      part.reserve(count);  // the next part likely holds as many
      part_size = kSyncResponseHeadSize;
      if (batch.size() >= kRunPartsPerBatch) {
        const bool sent = co_await send_batch(l, to, batch);
        if (!sent) co_return;
      }
    }
    if (alone) {
      const bool flushed = co_await send_batch(l, to, batch);
      if (!flushed) co_return;
      const bool whole = co_await send_pieces(l, to, a, e);
      if (!whole) co_return;
      continue;
    }
    part_size += size;
    part.push_back(std::move(e));
  }
  if (!part.empty()) {
    batch.push_back(SyncResponse{part.front().seq, a.leader_first_retained_seq, a.request_id, std::move(part)});
  }
  batch.push_back(SyncResponse{end, a.leader_first_retained_seq, a.request_id, {}});
  (void)co_await send_batch(l, to, batch);
}

// One request answered: the chunk read, the budget's admission, then its
// parts; or the refusal.
asio::awaitable<void> serve_run(const RunLinks& l, NodeId to, SyncRequest r) {
  const SyncNack plain{r.since_seq, NackReason::NotLeader, 0, r.request_id, {}};
  if (l.coordinator->role() != ReplicaRole::Leader) {
    co_await send_nack(l, to, plain, "replication: NotLeader NACK send failed");
    co_return;
  }
  ChunkRequest req{l.channel, r.since_seq, r.request_id, r.max_bytes, r.sync_class};
  const uint64_t tail = l.file.state_u64();
  ChunkReply reply;
  if (std::optional<ChunkAnswer> known = l.memo->find(req, tail, l.file.first_retained_seq())) {
    reply = std::move(*known);
  } else {
    reply = l.file.sync_chunk(req, l.channel);
    if (auto* read = std::get_if<ChunkAnswer>(&reply)) l.memo->keep(req, tail, *read);
  }
  if (auto* refusal = std::get_if<ChunkRefusal>(&reply)) {
    SyncNack n{r.since_seq, refusal->reason, refusal->leader_first_retained_seq, r.request_id,
               std::move(refusal->detail)};
    co_await send_nack(l, to, std::move(n), "replication: SyncNack send failed");
    co_return;
  }
  ChunkAnswer& a = std::get<ChunkAnswer>(reply);
  uint64_t cost = kChunkCostHead;
  for (const auto& e : a.entries) cost += 12 + e.payload.size();
  if (!l.budget->admit(cost, r.sync_class, l.clock->now(), l.background_fraction)) {
    SyncNack n = plain;
    n.reason = NackReason::Backpressure;
    co_await send_nack(l, to, std::move(n), "replication: Backpressure NACK send failed");
    co_return;
  }
  if (l.coordinator->role() != ReplicaRole::Leader) {
    co_await send_nack(l, to, plain, "replication: post-op NotLeader NACK send failed");
    co_return;
  }
  l.counters->bytes_served.fetch_add(cost, std::memory_order_relaxed);
  auto job = send_parts(l, to, std::move(a));
  co_await std::move(job);
}

}  // namespace

// A member's requests, in the order they came: one being answered by the
// sender task, at most one waiting behind it. A member asks for its next
// run only once the last one's close arrived, so a request that finds one
// still waiting superseded it.
struct RunOutbox {
  std::mutex mu;
  bool sending = false;  // a sender task takes what is waiting
  std::optional<SyncRequest> waiting;
  JoinHandle<void> task;  // the runtime's task alone touches it
};

namespace {

// Sends the member's runs until none is waiting.
asio::awaitable<void> drain_outbox(RunLinks l, NodeId to, std::shared_ptr<RunOutbox> box) {
  // A spawned task starts on the spawning thread and would send the whole
  // run there (a send to a socket with room never suspends): the sender
  // goes to the back of the queue, for another worker to take.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  for (;;) {
    std::optional<SyncRequest> request;
    {
      std::lock_guard lock(box->mu);
      request = box->waiting;
      box->waiting.reset();
      if (!request) {
        box->sending = false;
        co_return;
      }
    }
    auto job = serve_run(l, to, *request);
    co_await std::move(job);
  }
}

}  // namespace

std::optional<uint64_t> random_request_id() {
  uint8_t b[8];
  if (!try_random_bytes(MutableByteSpan(b, sizeof b)).ok()) return std::nullopt;
  return le::load64(b);
}

ReplicationRuntime::ReplicationRuntime(ReplicationRuntimeContext ctx)
    : ctx_(std::move(ctx)),
      members_(ctx_.replica_set),
      changed_at_(ctx_.clock->now()),
      budget_(std::make_shared<TokenBucket>(ctx_.config.replication_budget_fraction, ctx_.clock->now())) {
  if (!ctx_.request_id) ctx_.request_id = random_request_id;
  if (!ctx_.route_metric) {
    const NodeId self = ctx_.self;
    ctx_.route_metric = [self](NodeId n) -> std::optional<uint64_t> {
      if (n == self) return 0;
      return std::nullopt;
    };
  }
}

uint64_t ReplicationRuntime::wall_ms() const {
  const auto since = ctx_.clock->wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool ReplicationRuntime::in_replica_set(NodeId id) const {
  std::lock_guard lock(members_mu_);
  return std::find(members_.begin(), members_.end(), id) != members_.end();
}

std::vector<NodeId> ReplicationRuntime::replica_set() const {
  std::lock_guard lock(members_mu_);
  return members_;
}

Duration ReplicationRuntime::leader_deadline() const {
  return std::chrono::milliseconds(ctx_.config.heartbeat_ms) * kMissedHeartbeats;
}

std::optional<NodeId> ReplicationRuntime::believed_leader() const {
  std::lock_guard lock(peers_mu_);
  return believed_leader_;
}

std::optional<ReplicaPeer> ReplicationRuntime::peer(NodeId id) const {
  std::lock_guard lock(peers_mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

uint64_t ReplicationRuntime::backoff_count(NodeId leader) const {
  std::lock_guard lock(backoff_mu_);
  auto it = backoff_.find(leader);
  return it == backoff_.end() ? 0 : it->second.count;
}

void ReplicationRuntime::forget_leader() {
  std::optional<NodeId> former;
  {
    std::lock_guard lock(peers_mu_);
    former = believed_leader_;
    believed_leader_.reset();
    last_leader_contact_.reset();
  }
  if (!former) return;
  gathered_.reset();
  std::lock_guard lock(requests_mu_);
  std::vector<RequestKey> drop;
  outstanding_.for_each([&](const RequestKey& k, const Pending&) {
    if (k.leader == *former) drop.push_back(k);
  });
  for (const auto& k : drop) outstanding_.remove(k);
}

bool ReplicationRuntime::take_request(NodeId from, uint64_t id) {
  std::optional<Pending> p;
  {
    std::lock_guard lock(requests_mu_);
    p = outstanding_.remove(RequestKey{from, id});
  }
  if (!p) return false;
  const Instant t = now();
  // A clock that went backwards counts as in time.
  return t < p->sent || t - p->sent < kRequestLifetime;
}

std::optional<ReplicationRuntime::Pending> ReplicationRuntime::find_request(NodeId from, uint64_t id) {
  std::lock_guard lock(requests_mu_);
  const Pending* p = outstanding_.peek(RequestKey{from, id});
  if (!p) return std::nullopt;
  const Instant t = now();
  if (t >= p->sent && t - p->sent >= kRequestLifetime) {
    outstanding_.remove(RequestKey{from, id});
    return std::nullopt;
  }
  return *p;
}

void ReplicationRuntime::update_request(NodeId from, uint64_t id, uint64_t next) {
  {
    std::lock_guard lock(requests_mu_);
    if (Pending* p = outstanding_.get(RequestKey{from, id})) p->next = next;
  }
  quiet_ = Quiet{from, id, now()};
}

void ReplicationRuntime::mark_followed(NodeId from, uint64_t id) {
  std::lock_guard lock(requests_mu_);
  if (Pending* p = outstanding_.get(RequestKey{from, id})) p->followed = true;
}

void ReplicationRuntime::drop_request(NodeId from, uint64_t id) {
  if (quiet_ && quiet_->leader == from && quiet_->request_id == id) quiet_.reset();
  std::lock_guard lock(requests_mu_);
  outstanding_.remove(RequestKey{from, id});
}

Duration ReplicationRuntime::run_silence() const {
  // The parts of a run leave the leader back to back: a pause this long
  // means the rest was lost, and waiting for the tick would cost a whole
  // heartbeat period.
  const Duration half = std::chrono::milliseconds(std::max<uint64_t>(ctx_.config.heartbeat_ms / 2, 1));
  return std::min<Duration>(std::chrono::milliseconds(20), half);
}

bool ReplicationRuntime::run_arriving(NodeId leader, Instant t) {
  const Duration silence = run_silence();
  if (quiet_ && quiet_->leader == leader && t < quiet_->last + silence) return true;
  // Its answer may still be on the way.
  bool fresh = false;
  std::lock_guard lock(requests_mu_);
  outstanding_.for_each([&](const RequestKey& k, const Pending& p) {
    if (k.leader == leader && t < p.sent + silence) fresh = true;
  });
  return fresh;
}

std::optional<Instant> ReplicationRuntime::quiet_deadline() const {
  if (!quiet_) return std::nullopt;
  return quiet_->last + run_silence();
}

asio::awaitable<void> ReplicationRuntime::check_quiet() {
  if (!quiet_ || now() < quiet_->last + run_silence()) co_return;
  const Quiet q = *quiet_;
  quiet_.reset();
  const std::optional<Pending> run = find_request(q.leader, q.request_id);
  if (!run || !run->next) co_return;
  (void)co_await apply_gathered();
  drop_request(q.leader, q.request_id);
  ctx_.counters->lost_parts.fetch_add(1, std::memory_order_relaxed);
  ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: run went quiet before its close; asking again",
                log_field("from", log_hex(q.leader)), log_field("request_id", q.request_id));
  co_await end_run(q.leader, *run, true);
}

void ReplicationRuntime::backoff_record(NodeId leader) {
  std::lock_guard lock(backoff_mu_);
  auto [it, inserted] = backoff_.try_emplace(leader);
  Backoff& b = it->second;
  if (inserted) {
    b.count = 1;
    return;
  }
  if (b.count < UINT32_MAX) ++b.count;
  if (b.count >= 4) {
    const uint32_t exp = std::min<uint32_t>(b.count - 4, 20);
    const uint64_t secs = std::min<uint64_t>(uint64_t{1} << exp, 30);
    b.deadline = now() + std::chrono::seconds(secs);
  }
}

void ReplicationRuntime::backoff_clear(NodeId leader) {
  std::lock_guard lock(backoff_mu_);
  backoff_.erase(leader);
}

asio::awaitable<void> ReplicationRuntime::bootstrap() {
  if (!in_replica_set(ctx_.self) || ctx_.coordinator->role() != ReplicaRole::Idle) co_return;
  co_await bootstrap_move();
}

asio::awaitable<void> ReplicationRuntime::bootstrap_move() {
  auto r = co_await ctx_.coordinator->transition_to(ReplicaRole::Replica, ReplicationSignal::CapabilitySelected);
  if (r.ok() || r.error().kind == CoordinatorError::Kind::TagSink) {
    std::lock_guard lock(peers_mu_);
    last_leader_contact_ = now();
    co_return;
  }
  ZEV_LOG_DEBUG(kLogCoreHulvoReplication, "replication: bootstrap skipped; role already moved", log_field("error", r.error().debug()));
  if (ctx_.coordinator->role() == ReplicaRole::Replica) {
    std::lock_guard lock(peers_mu_);
    last_leader_contact_ = now();
  }
}

asio::awaitable<void> ReplicationRuntime::place(Instant t) {
  PlacementHandle& handle = *ctx_.placement;
  co_await handle.announce_candidacy();
  std::vector<NodeId> fresh = handle.select_replicas();
  const bool selected = std::find(fresh.begin(), fresh.end(), ctx_.self) != fresh.end();
  const uint64_t factor = handle.factor();
  std::vector<NodeId> old;
  Instant changed_at;
  {
    std::lock_guard lock(members_mu_);
    old = members_;
    if (fresh != members_) {
      members_ = fresh;
      changed_at_ = t;
    }
    changed_at = changed_at_;
  }
  if (fresh != old) {
    ZEV_LOG_DEBUG(kLogCoreHulvoReplication, "replication: replica set re-resolved", log_field("channel", ctx_.channel.hex()),
                  log_field("from", node_list(old)), log_field("to", node_list(fresh)));
    const std::optional<NodeId> leader = believed_leader();
    if (leader && std::find(fresh.begin(), fresh.end(), *leader) == fresh.end()) {
      forget_leader();
      if (ctx_.coordinator->role() == ReplicaRole::Replica) {
        std::lock_guard lock(peers_mu_);
        last_leader_contact_ = t;
      }
    }
  }
  const ReplicaRole role = ctx_.coordinator->role();
  if (selected && role == ReplicaRole::Idle) {
    const Duration settled = t >= changed_at ? t - changed_at : Duration::zero();
    if (fresh.size() >= factor || settled >= handle.settle_window()) co_await bootstrap_move();
  } else if (!selected && role != ReplicaRole::Idle) {
    auto r = co_await ctx_.coordinator->transition_to(ReplicaRole::Idle, ReplicationSignal::PlacementDeselected);
    if (!r.ok()) {
      ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: placement deselection transition failed", log_field("error", r.error().debug()));
    }
  }
}

asio::awaitable<void> ReplicationRuntime::tick() {
  // The heartbeats below report the tail: it must be applied and durable
  // first.
  if (gathered_) {
    const Gathered& g = *gathered_;
    const NodeId from = g.from;
    const uint64_t id = g.request_id;
    const std::optional<uint64_t> t = co_await apply_gathered();
    if (!t) drop_request(from, id);
  }
  co_await settle();
  const Instant t = now();
  if (ctx_.placement && !candidacy_withdrawn_) co_await place(t);
  const uint64_t tail = local_tail();
  if (auto disk = ctx_.file.disk(); !disk || !disk->latched_flush_error()) {
    const uint64_t held = ctx_.file.held_tail();
    std::optional<uint64_t> highest;
    {
      std::lock_guard lock(peers_mu_);
      for (const auto& [id, p] : peers_) {
        if (id != ctx_.self) highest = std::max(highest.value_or(0), p.tail);
      }
    }
    ctx_.coordinator->raise_watermark(highest ? std::min(*highest, held) : held);
  }
  co_await ctx_.coordinator->retry_advertisement();

  const uint64_t ms = wall_ms();
  const ReplicaRole role = ctx_.coordinator->role();
  std::vector<NodeId> heartbeats;
  std::optional<NodeId> request_to;
  bool to_candidate = false;
  if (role == ReplicaRole::Leader || role == ReplicaRole::Replica) {
    for (NodeId m : replica_set()) {
      if (m != ctx_.self && std::find(heartbeats.begin(), heartbeats.end(), m) == heartbeats.end()) {
        heartbeats.push_back(m);
      }
    }
  }
  if (role == ReplicaRole::Replica) {
    std::lock_guard lock(peers_mu_);
    std::optional<Instant> reference;
    bool overdue = false;
    if (believed_leader_) {
      auto it = peers_.find(*believed_leader_);
      if (it == peers_.end()) {
        overdue = true;
      } else {
        reference = it->second.last_seen;
      }
    } else {
      reference = last_leader_contact_;
    }
    if (reference && t >= *reference && t - *reference >= leader_deadline()) overdue = true;
    if (overdue) {
      to_candidate = true;
    } else if (believed_leader_ && *believed_leader_ != ctx_.self) {
      auto it = peers_.find(*believed_leader_);
      if (it != peers_.end() && it->second.tail > tail) request_to = *believed_leader_;
    }
  }
  // A run still arriving is left to end: a fresh request would drop what
  // already came of it, and a long run would never end within a period.
  // One gone quiet is asked for again.
  if (request_to && run_arriving(*request_to, t)) request_to.reset();
  for (NodeId m : heartbeats) {
    auto sent = co_await ctx_.transport->send_heartbeat(m, ctx_.channel, Heartbeat{tail, role, ms});
    if (!sent.ok()) {
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: heartbeat send failed", log_field("target", log_hex(m)),
                    log_field("error", sent.error().message()));
    }
  }
  co_await expire_held(t);
  if (request_to) co_await send_request(*request_to);
  if (to_candidate) {
    auto r = co_await ctx_.coordinator->transition_to(ReplicaRole::Candidate, ReplicationSignal::MissedHeartbeats);
    if (!r.ok()) {
      ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: transition_to(Candidate, MissedHeartbeats) failed",
                   log_field("error", r.error().debug()));
    } else {
      co_await elect();
    }
  }
}

asio::awaitable<void> ReplicationRuntime::send_request(NodeId leader, std::optional<uint64_t> since,
                                                      std::optional<uint64_t> keep) {
  {
    std::lock_guard lock(backoff_mu_);
    auto it = backoff_.find(leader);
    if (it != backoff_.end() && it->second.deadline && *it->second.deadline > now()) {
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: skipping SyncRequest — leader is in catchup backoff",
                    log_field("target", log_hex(leader)));
      co_return;
    }
  }
  const std::optional<uint64_t> id = ctx_.request_id();
  if (!id) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: getrandom failure; skipping SyncRequest this tick",
                  log_field("target", log_hex(leader)));
    co_return;
  }
  const uint64_t from_seq = since.value_or(local_tail());
  {
    // A new request supersedes the older ones to this leader: their late
    // parts are dropped instead of meeting a tail that moved on. The run
    // being applied stays when this one continues it.
    if (!keep) {
      assembly_.reset();
      gathered_.reset();
    }
    std::lock_guard lock(requests_mu_);
    std::vector<RequestKey> older;
    outstanding_.for_each([&](const RequestKey& k, const Pending&) {
      if (k.leader == leader && (!keep || k.id != *keep)) older.push_back(k);
    });
    for (const auto& k : older) outstanding_.remove(k);
    outstanding_.put(RequestKey{leader, *id}, Pending{now(), from_seq, std::nullopt});
  }
  if (keep) {
    mark_followed(leader, *keep);
  } else {
    quiet_.reset();
  }
  SyncRequest req{from_seq, ctx_.request_budget, *id,
                  ctx_.config.background ? SyncClass::Background : SyncClass::Normal};
  ctx_.counters->requests_sent.fetch_add(1, std::memory_order_relaxed);
  auto sent = co_await ctx_.transport->send_sync_request(leader, ctx_.channel, req);
  if (!sent.ok()) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: sync_request send failed", log_field("target", log_hex(leader)),
                  log_field("error", sent.error().message()));
  }
}

asio::awaitable<void> ReplicationRuntime::elect() {
  const Instant t = now();
  std::vector<NodeId> alive;
  {
    std::lock_guard lock(peers_mu_);
    for (const auto& [id, p] : peers_) {
      if (t < p.last_seen || t - p.last_seen < leader_deadline()) alive.push_back(id);
    }
  }
  auto is_alive = [&](NodeId n) { return std::find(alive.begin(), alive.end(), n) != alive.end(); };
  std::optional<bool> won;
  const auto& pinned = ctx_.config.leader_pinned;
  if (pinned && in_replica_set(*pinned)) {
    if (*pinned == ctx_.self) {
      won = true;
    } else if (is_alive(*pinned)) {
      won = false;
    }
  }
  if (!won) {
    std::vector<std::pair<uint64_t, NodeId>> candidates;
    for (NodeId m : replica_set()) {
      if (m == ctx_.self) {
        candidates.emplace_back(0, m);
      } else if (is_alive(m)) {
        candidates.emplace_back(ctx_.route_metric(m).value_or(UINT64_MAX), m);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) co_return;
    won = candidates.front().second == ctx_.self;
  }
  const ReplicaRole target = *won ? ReplicaRole::Leader : ReplicaRole::Replica;
  auto r = co_await ctx_.coordinator->transition_to(
      target, *won ? ReplicationSignal::ElectionWon : ReplicationSignal::ElectionLost);
  if (r.ok()) co_return;
  if (r.error().kind == CoordinatorError::Kind::Transition) {
    ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: post-election transition rejected; state moved out from under us",
                 log_field("error", r.error().debug()), log_field("target", role_name(target)));
  } else {
    ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: post-election chain-tag side-effect failed; state advanced",
                 log_field("error", r.error().debug()), log_field("target", role_name(target)));
  }
}

asio::awaitable<void> ReplicationRuntime::handle_inbound(ReplicationMessage m) {
  const NodeId from = m.from;
  if (!in_replica_set(from)) {
    ctx_.counters->dropped_inbound.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping inbound from peer not in replica_set",
                  log_field("from", log_hex(from)), log_field("channel", ctx_.channel.hex()));
    co_return;
  }
  if (m.channel != ctx_.channel) {
    ctx_.counters->dropped_inbound.fetch_add(1, std::memory_order_relaxed);
    static constexpr const char* kLines[] = {
        "replication: dropping SyncRequest for wrong channel", "replication: dropping SyncResponse for wrong channel",
        "replication: dropping heartbeat for wrong channel", "replication: dropping SyncNack for wrong channel",
        "replication: dropping SyncPiece for wrong channel"};
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, kLines[m.body.index()], log_field("from", log_hex(from)));
    co_return;
  }
  if (auto* h = std::get_if<Heartbeat>(&m.body)) {
    co_await on_heartbeat(from, *h);
  } else if (auto* r = std::get_if<SyncRequest>(&m.body)) {
    co_await on_request(from, *r);
  } else if (auto* s = std::get_if<SyncResponse>(&m.body)) {
    auto job = on_response(from, std::move(*s));
    co_await std::move(job);
  } else if (auto* n = std::get_if<SyncNack>(&m.body)) {
    co_await on_nack(from, *n);
  } else if (auto* p = std::get_if<SyncPiece>(&m.body)) {
    co_await on_piece(from, *p);
  }
}

asio::awaitable<void> ReplicationRuntime::on_heartbeat(NodeId from, const Heartbeat& h) {
  {
    std::lock_guard lock(peers_mu_);
    peers_[from] = ReplicaPeer{now(), h.tail, h.role};
    if (h.role == ReplicaRole::Leader) {
      if (!believed_leader_) {
        believed_leader_ = from;
      } else if (*believed_leader_ != from) {
        auto it = peers_.find(*believed_leader_);
        const uint64_t lt = it == peers_.end() ? 0 : it->second.tail;
        if (h.tail > lt || (h.tail == lt && from < *believed_leader_)) believed_leader_ = from;
      }
    }
  }
  if (h.role != ReplicaRole::Leader || from == ctx_.self || ctx_.coordinator->role() != ReplicaRole::Leader) co_return;
  const uint64_t mine = local_tail();
  // Equal tails go to the pinned leader, then to the smaller id. A pinned
  // leader whose heartbeats came late (a loaded host) meets a stand-in the
  // others elected meanwhile: by id alone it would hand its pin over for
  // good. A longer log still wins, so nothing acknowledged is left behind.
  const std::optional<NodeId>& pinned = ctx_.config.leader_pinned;
  bool stay = mine > h.tail;
  if (mine == h.tail) {
    if (pinned && in_replica_set(*pinned) && (*pinned == ctx_.self || *pinned == from)) {
      stay = *pinned == ctx_.self;
    } else {
      stay = ctx_.self < from;
    }
  }
  if (stay) co_return;
  ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: peer-leader observed; conceding via Leader → Replica",
               log_field("from", log_hex(from)), log_field("peer_tail", h.tail), log_field("local_tail", mine),
               log_field("local", log_hex(ctx_.self)));
  (void)co_await ctx_.coordinator->transition_to(ReplicaRole::Replica, ReplicationSignal::PeerLeaderObserved);
}

asio::awaitable<void> ReplicationRuntime::send_nack(NodeId to, SyncNack n, const char* failure_line) {
  auto sent = co_await ctx_.transport->send_sync_nack(to, ctx_.channel, std::move(n));
  if (!sent.ok()) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, failure_line, log_field("from", log_hex(to)), log_field("error", sent.error().message()));
  }
}

asio::awaitable<void> ReplicationRuntime::on_request(NodeId from, const SyncRequest& r) {
  co_await serve(from, r, true);
}

asio::awaitable<void> ReplicationRuntime::serve_held() {
  for (;;) {
    const uint64_t tail = local_tail();
    std::vector<std::pair<NodeId, SyncRequest>> ready;
    std::optional<uint64_t> lowest;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.request.since_seq < tail) {
        ready.emplace_back(it->first, it->second.request);
        it = held_.erase(it);
      } else {
        lowest = std::min(lowest.value_or(UINT64_MAX), it->second.request.since_seq);
        ++it;
      }
    }
    for (size_t i = 0; i < ready.size(); ++i) co_await serve(ready[i].first, ready[i].second, false);
    if (!lowest || ctx_.file.arm_append_wake(*lowest)) co_return;
    // An append came in between: answer again.
  }
}

asio::awaitable<void> ReplicationRuntime::expire_held(Instant t) {
  const Duration period = std::chrono::milliseconds(std::max<uint64_t>(ctx_.config.heartbeat_ms, 1));
  std::vector<std::pair<NodeId, SyncRequest>> due;
  for (auto it = held_.begin(); it != held_.end();) {
    if (t < it->second.since || t - it->second.since >= period) {
      due.emplace_back(it->first, it->second.request);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  for (size_t i = 0; i < due.size(); ++i) co_await serve(due[i].first, due[i].second, false);
}

asio::awaitable<void> ReplicationRuntime::serve(NodeId from, const SyncRequest& r, bool may_hold) {
  const SyncNack plain{r.since_seq, NackReason::NotLeader, 0, r.request_id, {}};
  if (ctx_.coordinator->role() != ReplicaRole::Leader) {
    co_await send_nack(from, plain, "replication: NotLeader NACK send failed");
    co_return;
  }
  if (may_hold && r.since_seq >= local_tail()) {
    // Nothing new: the answer waits for the next append (or the next tick),
    // so a replica that keeps asking hears of entries as they come instead
    // of a heartbeat later.
    held_[from] = Held{r, now()};
    co_await serve_held();
    co_return;
  }
  co_await hand_over(from, r);
}

asio::awaitable<void> ReplicationRuntime::hand_over(NodeId to, const SyncRequest& r) {
  std::shared_ptr<RunOutbox>& slot = outboxes_[to];
  if (!slot) slot = std::make_shared<RunOutbox>();
  const std::shared_ptr<RunOutbox> box = slot;
  {
    std::lock_guard lock(box->mu);
    box->waiting = r;
    if (box->sending) co_return;
    box->sending = true;
  }
  if (!memo_) memo_ = std::make_shared<ChunkMemo>();
  RunLinks links{ctx_.file,   ctx_.transport, ctx_.coordinator, ctx_.counters, budget_,
                 memo_,       ctx_.clock,     ctx_.channel,     ctx_.config.background_fraction};
  Runtime* rt = Runtime::current();
  if (!rt) {
    auto job = drain_outbox(std::move(links), to, box);
    co_await std::move(job);
    co_return;
  }
  // Each member's sender runs on a strand of its own: two members' runs are
  // sealed and sent on different threads while this loop goes on.
  box->task = spawn(*rt, drain_outbox(std::move(links), to, box));
}

asio::awaitable<void> ReplicationRuntime::runs_sent() {
  std::vector<JoinHandle<void>> tasks;
  for (auto& [to, box] : outboxes_) {
    if (box->task.valid()) tasks.push_back(std::move(box->task));
    box->task = JoinHandle<void>();
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto joined = tasks[i].join();
    (void)co_await std::move(joined);
  }
}

asio::awaitable<void> ReplicationRuntime::on_piece(NodeId from, const SyncPiece& p) {
  const std::optional<Pending> run = find_request(from, p.request_id);
  if (!run || believed_leader() != from || ctx_.coordinator->role() != ReplicaRole::Replica) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping SyncPiece outside a run of this node's",
                  log_field("from", log_hex(from)), log_field("request_id", p.request_id));
    co_return;
  }
  const bool continues = assembly_ && assembly_->from == from && assembly_->request_id == p.request_id &&
                         assembly_->seq == p.seq && assembly_->total == p.total_len &&
                         assembly_->bytes.size() == p.offset;
  if (!continues) {
    assembly_.reset();
    // A piece that starts nothing is a lost one: the run is of no further use.
    if (p.offset != 0 || p.total_len + kChunkEntryOverhead > kChunkHardCeiling) {
      drop_request(from, p.request_id);
      ctx_.counters->lost_parts.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: entry piece out of order; asking again", log_field("from", log_hex(from)),
                    log_field("seq", p.seq), log_field("offset", p.offset));
      if (run->next) co_await end_run(from, *run, true);
      co_return;
    }
    assembly_ = Assembly{from, p.request_id, p.seq, p.total_len, {}};
    assembly_->bytes.reserve(std::min<size_t>(p.total_len, size_t{1} << 20));
  }
  // The run is arriving, one slice at a time.
  quiet_ = Quiet{from, p.request_id, now()};
  assembly_->bytes.insert(assembly_->bytes.end(), p.bytes.data(), p.bytes.data() + p.bytes.size());
  if (assembly_->bytes.size() < assembly_->total) co_return;
  Assembly whole = std::move(*assembly_);
  assembly_.reset();
  SyncResponse entry{whole.seq, p.leader_first_retained_seq, p.request_id, {}};
  entry.entries.push_back(ChunkEntry{whole.seq, HulvoBytes(std::move(whole.bytes))});
  auto job = on_response(from, std::move(entry));
  co_await std::move(job);
}

void ReplicationRuntime::join_parts(ReplicationMessage& m, BoundedReceiver<ReplicationEvent>& messages) {
  auto* r = std::get_if<SyncResponse>(&m.body);
  close_behind_.reset();
  if (!r || r->entries.empty() || stash_) return;
  uint64_t bytes = sync_response_size(r->entries);
  while (bytes < kJoinedPartsMax) {
    auto next = messages.try_recv();
    if (!next.ok()) return;
    const ReplicationMessage* n = next->message ? &*next->message : nullptr;
    const auto* p = n ? std::get_if<SyncResponse>(&n->body) : nullptr;
    if (!p || n->from != m.from || n->channel != m.channel || p->request_id != r->request_id ||
        p->entries.empty() || p->first_seq != r->entries.back().seq + 1) {
      if (p && p->entries.empty() && n->from == m.from && n->channel == m.channel &&
          p->request_id == r->request_id && p->first_seq == r->entries.back().seq + 1) {
        close_behind_ = p->first_seq;
      }
      stash_ = std::move(*next);
      return;
    }
    bytes += sync_response_size(p->entries) - kSyncResponseHeadSize;
    auto& joined = std::get<SyncResponse>(next->message->body).entries;
    for (auto& e : joined) r->entries.push_back(std::move(e));
  }
}

asio::awaitable<Result<uint64_t, CatchupError>> ReplicationRuntime::apply(std::shared_ptr<const CatchupChunk> chunk) {
  if (!ctx_.file.disk() && sync_response_size(chunk->entries) <= kInlineApplyMax) {
    // Nothing here waits on a file system: two trips through the blocking
    // pool would cost more than the copy.
    try {
      co_return ctx_.file.apply_sync_chunk(ctx_.channel, *chunk, ChunkFlush::Later);
    } catch (const std::exception& e) {
      co_return err(CatchupError::append_failed(std::string("apply_sync_response: ") + e.what()));
    }
  }
  auto job = apply_job(ctx_.file, ctx_.channel, std::move(chunk));
  Result<Result<uint64_t, CatchupError>, JoinError> done = co_await std::move(job);
  if (!done.ok()) {
    co_return err(CatchupError::append_failed("apply_sync_response_async: spawn_blocking panicked: " +
                                              done.error().message));
  }
  co_return std::move(*done);
}

void ReplicationRuntime::applied(uint64_t new_tail) {
  if (ctx_.file.disk()) {
    unflushed_ = true;
    return;
  }
  ctx_.coordinator->raise_watermark(new_tail);
}

asio::awaitable<void> ReplicationRuntime::settle() {
  if (flushing_.valid()) {
    const JoinHandle<void> running = std::move(flushing_);
    flushing_ = JoinHandle<void>();
    auto joined = running.join();
    (void)co_await std::move(joined);
  }
  if (!unflushed_) co_return;
  unflushed_ = false;
  const uint64_t tail = local_tail();
  auto job = flush_job(ctx_.file);
  Result<Status<HulvoError>, JoinError> done = co_await std::move(job);
  after_flush(ctx_.file, done, tail, *ctx_.coordinator, *ctx_.counters);
}

void ReplicationRuntime::start_flush() {
  if (!unflushed_ || (flushing_.valid() && !flushing_.is_finished())) return;
  Runtime* rt = Runtime::current();
  if (!rt) return;  // the next settle flushes them
  unflushed_ = false;
  flushing_ = spawn(*rt, background_flush(ctx_.file, local_tail(), ctx_.coordinator, ctx_.counters));
}

asio::awaitable<void> ReplicationRuntime::end_run(NodeId from, const Pending& run, bool lost) {
  const uint64_t new_tail = local_tail();
  const Instant t = now();
  if (new_tail > run.before) {
    backoff_clear(from);
  } else {
    // A run lost before any of it arrived counts too: a leader whose every
    // answer is cut short is not asked again and again at once.
    std::optional<ReplicaPeer> p = peer(from);
    if (p && t - p->last_seen < leader_deadline() && p->tail > new_tail) backoff_record(from);
  }
  // Progress (or a run cut short): ask again now rather than one run per
  // heartbeat period. So does an empty answer the leader held for a while
  // (it keeps a request open while it has nothing new); an empty answer
  // that came at once waits for the next tick. The next run may already
  // have gone out with the close.
  const Duration held = std::chrono::milliseconds(std::max<uint64_t>(ctx_.config.heartbeat_ms / 2, 1));
  const bool was_held = t >= run.sent && t - run.sent >= held;
  const bool progress = new_tail > run.before;
  if (!run.followed && (progress || lost || was_held)) co_await send_request(from);
  // Still catching up: the flush runs beside the next runs, one at a time,
  // instead of one full flush per run holding up the next. A run that
  // brought nothing finds the replica level: everything is flushed now.
  if (progress) {
    start_flush();
  } else {
    co_await settle();
  }
}

asio::awaitable<void> ReplicationRuntime::on_response(NodeId from, SyncResponse r) {
  const std::optional<uint64_t> close_at = std::exchange(close_behind_, std::nullopt);
  const std::optional<Pending> run = find_request(from, r.request_id);
  if (!run) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping SyncResponse with unknown request_id",
                  log_field("from", log_hex(from)), log_field("request_id", r.request_id));
    co_return;
  }
  const std::optional<NodeId> leader = believed_leader();
  if (leader != from) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping SyncResponse from non-leader peer", log_field("from", log_hex(from)),
                  log_field("believed_leader", leader ? log_hex(*leader).value : 0));
    co_return;
  }
  const ReplicaRole role = ctx_.coordinator->role();
  if (role != ReplicaRole::Replica) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: SyncResponse received in role " + std::string(role_name(role)) + "; ignoring",
                  log_field("from", log_hex(from)));
    co_return;
  }
  if (run->next) {
    // A later part of the run: it must start where the last one ended, or a
    // part went missing on the way and the rest of the run is useless.
    if (r.first_seq != *run->next) {
      (void)co_await apply_gathered();
      drop_request(from, r.request_id);
      ctx_.counters->lost_parts.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: response part missing; asking again", log_field("from", log_hex(from)),
                    log_field("expected", *run->next), log_field("first_seq", r.first_seq));
      co_await end_run(from, *run, true);
      co_return;
    }
  } else {
    // The run's first answer. Asked for past the tail (it followed a run
    // whose apply failed): of no use, the tick asks again.
    if (local_tail() < run->before) {
      drop_request(from, r.request_id);
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping SyncResponse for a run the tail never reached",
                    log_field("from", log_hex(from)), log_field("request_id", r.request_id));
      co_return;
    }
    // It starts where the request asked, or where the leader's log now
    // starts; anything else means the first parts went missing, and
    // skipping to it would leave a hole.
    const bool at_start = r.first_seq == run->before ||
                          (!r.entries.empty() && r.first_seq == r.leader_first_retained_seq);
    if (!at_start) {
      drop_request(from, r.request_id);
      ctx_.counters->lost_parts.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: response part missing; asking again", log_field("from", log_hex(from)),
                    log_field("expected", run->before), log_field("first_seq", r.first_seq));
      co_await end_run(from, *run, true);
      co_return;
    }
  }
  if (run->next && r.entries.empty()) {
    // The run's close: what was held back of it is applied now.
    const bool held = gathered_.has_value();
    const std::optional<uint64_t> applied_tail = co_await apply_gathered();
    drop_request(from, r.request_id);
    if (!held || applied_tail) co_await end_run(from, *run, false);
    co_return;
  }
  if (close_at && !r.entries.empty()) {
    // The run's close is already here: the next run travels while this
    // one is applied.
    co_await send_request(from, *close_at, r.request_id);
  }
  if (ctx_.file.disk() && !close_at && !r.entries.empty()) {
    // A persistent replica applies a run in one go at its close: each apply
    // is a trip through the blocking pool, and parts come one datagram at a
    // time. What is held back is bounded by the run's own budget.
    const uint64_t next = r.entries.back().seq + 1;
    if (!gathered_) {
      gathered_ = Gathered{from, r.request_id, !run->next, SyncResponse{r.first_seq, r.leader_first_retained_seq,
                                                                       r.request_id, {}}, kSyncResponseHeadSize};
    }
    std::vector<ChunkEntry>& held = gathered_->parts.entries;
    if (held.empty()) {
      held = std::move(r.entries);
      for (const auto& e : held) gathered_->bytes += kChunkEntryOverhead + e.payload.size();
    } else {
      for (auto& e : r.entries) {
        gathered_->bytes += kChunkEntryOverhead + e.payload.size();
        held.push_back(std::move(e));
      }
    }
    update_request(from, r.request_id, next);
    if (gathered_->bytes < kJoinedPartsMax) co_return;
    const std::optional<uint64_t> applied_tail = co_await apply_gathered();
    if (!applied_tail) drop_request(from, r.request_id);
    co_return;
  }
  // Applied now, after whatever of the run was held back.
  bool first = !run->next;
  const uint64_t request_id = r.request_id;
  SyncResponse whole;
  if (gathered_) {
    first = gathered_->first;
    whole = std::move(gathered_->parts);
    gathered_.reset();
    for (auto& e : r.entries) whole.entries.push_back(std::move(e));
  } else {
    whole = std::move(r);
  }
  const bool empty = whole.entries.empty();
  auto job = apply_part(from, std::move(whole), first);
  const std::optional<uint64_t> new_tail = co_await std::move(job);
  if (!new_tail || empty) {
    // A failed part ends the run; an empty first answer is the whole run.
    drop_request(from, request_id);
    if (new_tail) co_await end_run(from, *run, false);
    co_return;
  }
  update_request(from, request_id, *new_tail);
}

asio::awaitable<std::optional<uint64_t>> ReplicationRuntime::apply_part(NodeId from, SyncResponse r, bool first) {
  // Shared, not copied: a skip-ahead applies the same chunk again.
  auto chunk = std::make_shared<const CatchupChunk>(
      CatchupChunk{ctx_.channel, r.first_seq, r.leader_first_retained_seq, std::move(r.entries)});
  auto job = apply(chunk);
  auto outcome = co_await std::move(job);
  if (outcome.ok()) {
    ctx_.counters->chunks_applied.fetch_add(1, std::memory_order_relaxed);
    applied(*outcome);
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: applied chunk", log_field("from", log_hex(from)),
                  log_field("new_tail", *outcome));
    co_return *outcome;
  }
  const CatchupError& e = outcome.error();
  if (e.kind == CatchupError::Kind::GapBeforeChunk && first) {
    // Only the run's first part may start past the tail: the leader's own
    // start. A later gap is a lost part, never a reason to skip.
    auto skip = skip_ahead(from, chunk, e);
    co_return co_await std::move(skip);
  }
  if (e.kind == CatchupError::Kind::AppendFailed) {
    co_await disk_pressure(from, e.text);
  } else {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: apply_sync_response failed", log_field("from", log_hex(from)),
                 log_field("error", e.debug()));
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<uint64_t>> ReplicationRuntime::apply_gathered() {
  if (!gathered_) co_return std::nullopt;
  Gathered g = std::move(*gathered_);
  gathered_.reset();
  const std::optional<NodeId> leader = believed_leader();
  if (leader != g.from || ctx_.coordinator->role() != ReplicaRole::Replica) co_return std::nullopt;
  auto job = apply_part(g.from, std::move(g.parts), g.first);
  co_return co_await std::move(job);
}

asio::awaitable<std::optional<uint64_t>> ReplicationRuntime::skip_ahead(NodeId from,
                                                                        std::shared_ptr<const CatchupChunk> chunk,
                                                                        const CatchupError& gap) {
  ctx_.counters->skip_aheads.fetch_add(1, std::memory_order_relaxed);
  const uint64_t first = gap.a, local_next = gap.b;
  if (auto s = ctx_.file.skip_to(first); !s.ok()) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: skip_to rejected; falling back to heartbeat-cycle recovery",
                 log_field("from", log_hex(from)), log_field("first_seq", first),
                 log_field("error", s.error().debug()));
    co_return std::nullopt;
  }
  const uint64_t size = first > local_next ? first - local_next : 0;
  if (gap.divergence_suspected) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication,
                 "replication: skip-ahead crossed leader's retained range — divergent log suspected (split-brain "
                 "post-mortem)",
                 log_field("from", log_hex(from)), log_field("from_seq", local_next), log_field("to_seq", first),
                 log_field("gap", size));
  } else {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: skip-ahead — leader trimmed past local tail", log_field("from", log_hex(from)),
                 log_field("from_seq", local_next), log_field("to_seq", first), log_field("gap", size));
  }
  auto job = apply(std::move(chunk));
  auto again = co_await std::move(job);
  if (!again.ok()) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: apply after skip-ahead failed", log_field("from", log_hex(from)),
                 log_field("error", again.error().debug()));
    co_return std::nullopt;
  }
  applied(*again);
  ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: applied chunk after skip-ahead", log_field("from", log_hex(from)),
                log_field("new_tail", *again));
  co_return *again;
}

asio::awaitable<void> ReplicationRuntime::disk_pressure(NodeId from, const std::string& detail) {
  ctx_.counters->disk_pressure_events.fetch_add(1, std::memory_order_relaxed);
  if (ctx_.config.sweep_on_disk_pressure) {
    ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: disk pressure → sweeping retention", log_field("from", log_hex(from)),
                 log_field("detail", detail));
    ctx_.file.sweep_retention();
    co_return;
  }
  ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: disk pressure → withdrawing role", log_field("from", log_hex(from)),
               log_field("detail", detail));
  const ReplicaRole role = ctx_.coordinator->role();
  const ReplicationSignal signal = role == ReplicaRole::Leader      ? ReplicationSignal::LeaderDiskPressureWithdraw
                                   : role == ReplicaRole::Replica   ? ReplicationSignal::DiskPressureWithdraw
                                   : role == ReplicaRole::Candidate ? ReplicationSignal::CandidateDiskPressureWithdraw
                                                                    : ReplicationSignal::ChannelClose;
  auto r = co_await ctx_.coordinator->transition_to(ReplicaRole::Idle, signal);
  if (!r.ok() && r.error().kind == CoordinatorError::Kind::Transition) {
    ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: disk-pressure withdraw transition failed", log_field("error", r.error().debug()));
    co_return;
  }
  // Withdrawn for good: later ticks neither announce nor bootstrap, so the
  // node stays Idle for the channel until the file is opened again.
  if (role != ReplicaRole::Idle && ctx_.placement) {
    candidacy_withdrawn_ = true;
    co_await ctx_.placement->withdraw_candidacy();
  }
}

asio::awaitable<void> ReplicationRuntime::on_nack(NodeId from, const SyncNack& n) {
  const std::optional<NodeId> leader = believed_leader();
  if (leader != from) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping SyncNack from non-leader peer", log_field("from", log_hex(from)),
                  log_field("believed_leader", leader ? log_hex(*leader).value : 0));
    co_return;
  }
  if (!take_request(from, n.request_id)) {
    ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: dropping SyncNack with unknown request_id", log_field("from", log_hex(from)),
                  log_field("request_id", n.request_id));
    co_return;
  }
  switch (n.reason) {
    case NackReason::NotLeader:
      forget_leader();
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: NACK NotLeader — cleared believed leader", log_field("from", log_hex(from)));
      break;
    case NackReason::BadRange: {
      ctx_.counters->skip_aheads.fetch_add(1, std::memory_order_relaxed);
      const uint64_t target = n.leader_first_retained_seq != 0 ? n.leader_first_retained_seq : saturating_add(n.since_seq, 1);
      if (auto s = ctx_.file.skip_to(target); s.ok()) {
        ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: NACK BadRange — local tail skipped to leader's first-retained seq",
                     log_field("from", log_hex(from)), log_field("since_seq", n.since_seq),
                     log_field("leader_first_retained_seq", n.leader_first_retained_seq), log_field("target", target));
      } else {
        ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: NACK BadRange — skip_to rejected, falling back to heartbeat retry",
                      log_field("from", log_hex(from)), log_field("error", s.error().debug()));
      }
      break;
    }
    case NackReason::Backpressure:
      ZEV_LOG_TRACE(kLogCoreHulvoReplication, "replication: NACK Backpressure — deferring next request", log_field("from", log_hex(from)));
      break;
    case NackReason::ChannelClosed:
      ZEV_LOG_COUNTED(LogLevel::Warn, kLogCoreHulvoReplication, "replication: NACK ChannelClosed — withdrawing role", log_field("from", log_hex(from)));
      (void)co_await ctx_.coordinator->transition_to(ReplicaRole::Idle, ReplicationSignal::ChannelClose);
      break;
  }
}

asio::awaitable<void> ReplicationRuntime::finish() {
  co_await settle();
  if (ctx_.placement) co_await ctx_.placement->withdraw_candidacy();
  (void)co_await ctx_.coordinator->transition_to(ReplicaRole::Idle, ReplicationSignal::ChannelClose);
  for (auto& [to, box] : outboxes_) box->task.abort();
  co_await runs_sent();
  for (auto& [to, box] : outboxes_) {
    std::lock_guard lock(box->mu);
    box->waiting.reset();
    box->sending = false;
  }
  co_await ctx_.coordinator->withdraw_at_exit();
}

asio::awaitable<bool> ReplicationRuntime::on_event(ReplicationEvent& e, BoundedReceiver<ReplicationEvent>& messages) {
  if (!e.message) {
    if (e.timer) co_return true;  // the loop looks at its deadlines
    if (!e.appended) co_return false;
    co_await serve_held();
    co_return true;
  }
  join_parts(*e.message, messages);
  co_await handle_inbound(std::move(*e.message));
  co_return true;
}

asio::awaitable<void> ReplicationRuntime::run(BoundedReceiver<ReplicationEvent> control,
                                              BoundedReceiver<ReplicationEvent> messages,
                                              BoundedSender<ReplicationEvent> wake) {
  const Duration period = std::chrono::milliseconds(std::max<uint64_t>(ctx_.config.heartbeat_ms, 1));
  auto alarm = std::make_shared<QueueAlarm<ReplicationEvent>>(*ctx_.clock);
  JoinHandle<void> sleeper = start_alarm(alarm, std::move(wake));
  co_await bootstrap();
  Instant next_tick = now() + period;
  for (;;) {
    auto c = control.try_recv();
    if (c.ok()) {
      if (!c->message) break;
      co_await handle_inbound(std::move(*c->message));
      continue;
    }
    if (c.error() == TryRecvError::Closed) break;
    if (now() >= next_tick) {
      co_await tick();
      // Ticks that fell behind are skipped, not bunched.
      next_tick += period;
      const Instant t = now();
      if (next_tick <= t) next_tick = t + period - (t - next_tick) % period;
      continue;
    }
    std::optional<ReplicationEvent> next = std::move(stash_);
    stash_.reset();
    if (!next) {
      auto m = messages.try_recv();
      if (m.ok()) {
        next = std::move(*m);
      } else if (m.error() == TryRecvError::Closed) {
        break;
      }
    }
    if (!next) {
      const std::optional<Instant> quiet = quiet_deadline();
      if (quiet && now() >= *quiet) {
        co_await check_quiet();
        continue;
      }
      alarm->set(quiet ? std::min(*quiet, next_tick) : next_tick);
      std::optional<ReplicationEvent> got = co_await messages.recv();
      if (!got) break;
      next = std::move(*got);
    }
    const bool go_on = co_await on_event(*next, messages);
    if (!go_on) break;
  }
  alarm->stop();
  if (sleeper.valid()) {
    // It reads the clock: it ends before the runtime's owner may let that go.
    auto joined = sleeper.join();
    (void)co_await std::move(joined);
  }
  co_await finish();
}

}  // namespace zev
