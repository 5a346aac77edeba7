#include "core/hulvo/file.h"

#include <algorithm>
#include <atomic>

#include "core/hulvo/disk.h"
#include "core/hulvo/file_state.h"
#include "core/hulvo/flush_task.h"
#include "core/hulvo/manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/saturating.h"
#include "platform/shutdown_signal.h"

namespace zev {

using hulvo_detail::FileState;
using hulvo_detail::StoreState;

namespace {

// Appending k entries at `next` must keep every number at or below kMaxSeq.
Status<HulvoError> check_seq_room(const std::string& name, uint64_t next, uint64_t k) {
  if (next <= kMaxSeq && k <= kMaxSeq - next + 1) return {};
  return err(HulvoError::channel("'" + name + "' has run out of sequence numbers: " + std::to_string(k) +
                                 " more entries at next_seq " + std::to_string(next) + " would pass the last, " +
                                 std::to_string(kMaxSeq)));
}

// The reopen rule: replication settings must match the first open's.
Status<HulvoError> check_reopen(const StoreState& store, const std::string& name,
                                const HulvoFileConfig& config) {
  std::optional<ReplicationConfig> original;
  if (auto wiring = store.current_wiring()) {
    if (auto reg = wiring->registry.get(ChannelId::derive(name))) original = reg->config;
  }
  if (original && !config.replication) {
    return err(HulvoError::channel("reopen of '" + name +
                                   "' omitted the replication config; the original opened with replication"));
  }
  if (original && !(*original == *config.replication)) {
    return err(HulvoError::channel("reopen of '" + name +
                                   "' supplied a replication config different from the original"));
  }
  if (!original && config.replication) {
    return err(HulvoError::channel(
        "reopen of '" + name + "' specified a replication config; the original opened without replication"));
  }
  return {};
}

Result<std::shared_ptr<FileState>, HulvoError> create_file(const StoreState& store, const std::string& name,
                                                           const HulvoFileConfig& config) {
  auto st = std::make_shared<FileState>(config, name, store.wall_clock);
  if (!config.persistent) {
    st->segment->reserve(std::min(config.heap_reserve_bytes, kMaxHeapReserve));
    return st;
  }
  if (!store.persistent_dir) {
    return err(HulvoError::channel("config.persistent=true requires Hulvo::with_persistent_dir(...)"));
  }
  // Find the flush task's runtime before anything on disk is touched.
  const FlushTaskPlan plan = plan_flush_task(config.fsync_policy);
  Runtime* runtime = nullptr;
  if (plan.kind != FlushTaskPlan::Kind::None) {
    runtime = store.runtime ? store.runtime : Runtime::current();
    if (!runtime) {
      return err(HulvoError::channel(
          "the fsync_policy of '" + name +
          "' runs a flush task, which requires Hulvo::with_runtime(...) or opening on an async runtime"));
    }
  }
  const FlushThresholds th = flush_thresholds(config.fsync_policy);
  ZEV_TRY_ASSIGN(RecoveredSegment rec, open_disk_segment(*store.ops, *store.persistent_dir, name, th.every_n,
                                                         th.every_bytes, store.now_ns()));
  st->next_seq.store(rec.entries.empty() ? rec.base_seq.value_or(0) : rec.entries.back().seq + 1,
                     std::memory_order_release);
  st->segment = std::move(rec.dat);
  st->index.assign(rec.entries.begin(), rec.entries.end());
  st->timestamps.assign(rec.timestamps.begin(), rec.timestamps.end());
  if (!rec.timestamps_recovered && !st->index.empty()) {
    ZEV_LOG_WARN(kLogCoreHulvoFile,
                 "ts sidecar missing or mismatched — recovered entries get `now()` as timestamp, age-based "
                 "retention degraded for this run",
                 log_field("channel", name), log_field("entries", st->index.size()));
  }
  st->disk = std::move(rec.segment);
  // What a fresh open finds on disk counts as held.
  st->disk->mark_durable(st->next_seq.load(std::memory_order_acquire));
  if (runtime) {
    st->stop = std::make_shared<ShutdownSignal>();
    Clock& clock = store.clock ? *store.clock : SystemClock::instance();
    JoinHandle<void> task = start_flush_task(*runtime, clock, plan, st->disk, st->stop);
    if (task.is_finished()) {
      return err(HulvoError::channel("the async runtime is shutting down; '" + name +
                                     "' cannot start its flush task"));
    }
    // Detached: the stop signal ends it.
  }
  return st;
}

// A full flush of applied entries; a failure is warned about and latched.
Status<HulvoError> flush_applied_now(FileState& s) {
  auto f = s.disk->full_flush();
  if (!f.ok()) {
    ZEV_LOG_WARN(kLogCoreHulvoFile, "apply_sync_chunk: entries appended but not flushed", log_field("channel", s.name),
                 log_field("error", f.error().debug()));
    if (!s.disk->latched_flush_error()) s.disk->latch_flush_error(f.error());
  }
  return f;
}

}  // namespace

namespace hulvo_detail {

FileState::~FileState() {
  if (stop) stop->set();
  // The flush task may hold the segment a moment longer; the channel is
  // free for the next opener now.
  if (disk) disk->release_lock();
  // Subscribers' senders end their streams without a final item as they go.
}

void FileState::thaw(size_t more) {
  if (segment.use_count() == 1) {
    // The last reader let go on another thread: its reads come first.
    std::atomic_thread_fence(std::memory_order_acquire);
#if defined(ZEV_TSAN)
    // ThreadSanitizer does not model fences: the same edge once more, as an
    // acquiring update of the count it does see.
    std::shared_ptr<LiveBuffer>(segment).reset();
#endif
    return;
  }
  // Readers hold slices of it: they keep the old buffer, appends go on in a
  // copy.
  auto fresh = std::make_shared<LiveBuffer>();
  fresh->reserve(std::max(segment->capacity(), segment->size() + more));
  fresh->append(segment->span());
  segment = std::move(fresh);
}

void FileState::offer(const HulvoEvent& ev) {
  auto it = subscribers.begin();
  while (it != subscribers.end()) {
    if (ev.entry.seq < it->from) {
      ++it;
      continue;
    }
    switch (it->sender.try_send(ev)) {
      case TailSender::Offer::Sent: ++it; break;
      case TailSender::Offer::Gone: it = subscribers.erase(it); break;
      case TailSender::Offer::Full:
        it->sender.finish(HulvoError::lagged());
        it = subscribers.erase(it);
        break;
    }
  }
}

}  // namespace hulvo_detail

Result<HulvoFile, HulvoError> HulvoFile::open(const Hulvo& hulvo, std::string_view name_view,
                                              HulvoFileConfig config) {
  StoreState& store = *hulvo.state();
  const std::string name(name_view);
  if (store.authorization && !store.authorization->contains(ChannelAuthKey{store.id1, store.id2, name})) {
    return err(HulvoError::unauthorized());
  }
  if (config.replication) {
    if (auto v = config.replication->validate(); !v.ok()) {
      return err(HulvoError::channel("replication config invalid: " + v.error().message()));
    }
    if (!store.current_wiring()) {
      return err(HulvoError::channel("HulvoFileConfig::replication requires Hulvo::enable_replication(mesh)"));
    }
  }
  // An open file of this name.
  auto existing = store.files.with(name, [&](const std::optional<HulvoFile>& slot)
                                             -> std::optional<Result<HulvoFile, HulvoError>> {
    if (!slot) return std::nullopt;
    if (auto r = check_reopen(store, name, config); !r.ok()) return Result<HulvoFile, HulvoError>(err(r.error()));
    return Result<HulvoFile, HulvoError>(*slot);
  });
  if (existing && *existing) return std::move(**existing);

  // Create it under the shard's write lock, so concurrent opens of the name
  // wait and then receive this file.
  bool created = false;
  auto& files = store.files;
  Result<HulvoFile, HulvoError> outcome = files.get_or_insert_with(
      name, [] { return std::optional<HulvoFile>(); },
      [&](std::optional<HulvoFile>& slot, bool) -> Result<HulvoFile, HulvoError> {
        if (slot) {
          ZEV_TRY(check_reopen(store, name, config));
          return *slot;
        }
        auto st = create_file(store, name, config);
        if (!st.ok()) return err(std::move(st).error());
        slot.emplace(HulvoFile(std::move(*st)));
        created = true;
        return *slot;
      });
  if (!outcome.ok()) {
    files.remove_if(name, [](const std::optional<HulvoFile>& slot) { return !slot.has_value(); });
    return outcome;
  }
  if (created && config.replication) {
    auto wiring = store.current_wiring();
    if (!wiring) return err(HulvoError::channel("replication wiring removed between precheck and spawn"));
    const ChannelId id = ChannelId::derive(name);
    ReplicationRegistration reg{name, *config.replication};
    wiring->registry.insert(id, reg);
    ZEV_TRY(wiring->start(*outcome, id, reg));
  }
  return outcome;
}

uint64_t HulvoFile::state_u64() const {
  std::lock_guard lock(state_->mu);
  return state_->next_seq.load(std::memory_order_acquire);
}

uint64_t HulvoFile::len() const {
  std::lock_guard lock(state_->mu);
  return state_->index.size();
}

uint64_t HulvoFile::first_retained_seq() const {
  std::lock_guard lock(state_->mu);
  return state_->index.empty() ? 0 : state_->index.front().seq;
}

Result<uint64_t, HulvoError> HulvoFile::append(ByteSpan payload) {
  FileState& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) return err(HulvoError::closed());
  const uint32_t cw = check_word(payload);
  const uint64_t ts = s.now_ns();
  const uint64_t n = payload.size();
  std::lock_guard lock(s.mu);
  const uint64_t cur = s.segment->size();
  if (saturating_add(cur, n) > kLiveSegmentCap) {
    return err(HulvoError::payload_too_large(n, cur >= kLiveSegmentCap ? 0 : kLiveSegmentCap - cur));
  }
  const uint64_t offset = saturating_add(s.base_offset, cur);
  if (offset > UINT32_MAX) return err(HulvoError::segment_offset_overflow(offset));
  ZEV_TRY(check_seq_room(s.name, s.next_seq.load(std::memory_order_acquire), 1));
  const uint64_t seq = s.next_seq.fetch_add(1, std::memory_order_acq_rel);
  const IndexEntry entry{seq, static_cast<uint32_t>(offset), static_cast<uint32_t>(n), cw};
  if (s.disk) {
    if (auto w = s.disk->write_entry(payload, entry, ts); !w.ok()) {
      s.next_seq.fetch_sub(1, std::memory_order_acq_rel);
      return err(std::move(w).error());
    }
  }
  s.thaw(n);
  s.segment->append(payload);
  s.index.push_back(entry);
  s.timestamps.push_back(ts);
  if (!s.subscribers.empty()) s.offer(HulvoEvent{HulvoBytes(Bytes(payload.begin(), payload.end())), entry});
  s.appended();
  return seq;
}

namespace hulvo_detail {

// The batch append behind append_batch and the chunk apply: `payload(i)`
// gives the i-th of `k` payloads (a HulvoBytes the tails may share). The
// payloads are copied once, into the live segment, and the dat file is
// written from there.
template <typename PayloadAt>
Result<std::optional<uint64_t>, HulvoError> append_run(FileState& s, uint64_t expected, size_t k,
                                                       const PayloadAt& payload) {
  if (s.closed.load(std::memory_order_acquire)) return err(HulvoError::closed());
  if (k == 0) return std::optional<uint64_t>();
  std::lock_guard lock(s.mu);
  const uint64_t ts = s.now_ns();
  const uint64_t next = s.next_seq.load(std::memory_order_acquire);
  if (expected != next) return err(HulvoError::seq_mismatch(expected, next));
  uint64_t total = 0;
  for (size_t i = 0; i < k; ++i) total = saturating_add(total, payload(i).size());
  const uint64_t cur = s.segment->size();
  if (saturating_add(cur, total) > kLiveSegmentCap) {
    return err(HulvoError::payload_too_large(total, cur >= kLiveSegmentCap ? 0 : kLiveSegmentCap - cur));
  }
  const uint64_t start = saturating_add(s.base_offset, cur);
  const uint64_t end = saturating_add(start, total);
  if (end > UINT32_MAX) return err(HulvoError::segment_offset_overflow(end));
  ZEV_TRY(check_seq_room(s.name, next, k));
  const uint64_t first = s.next_seq.fetch_add(k, std::memory_order_acq_rel);
  const size_t index_before = s.index.size();
  s.thaw(total);
  uint64_t off = start;
  for (size_t i = 0; i < k; ++i) {
    const ByteSpan p = payload(i).span();
    s.index.push_back(IndexEntry{first + i, static_cast<uint32_t>(off), static_cast<uint32_t>(p.size()),
                                 check_word(p)});
    s.segment->append(p);
    off += p.size();
  }
  if (s.disk) {
    const ByteSpan dat = s.segment->span().subspan(static_cast<size_t>(cur));
    const std::span<const IndexEntry> entries(s.index.data() + index_before, k);
    if (auto w = s.disk->append_run(dat, entries, ts); !w.ok()) {
      // Nothing of the batch stays: the segment (a private copy, if it was
      // shared) and the index go back to where they were.
      s.segment->truncate(static_cast<size_t>(cur));
      s.index.resize(index_before);
      s.next_seq.fetch_sub(k, std::memory_order_acq_rel);
      return err(std::move(w).error());
    }
  }
  s.timestamps.insert(s.timestamps.end(), k, ts);
  if (!s.subscribers.empty()) {
    for (size_t i = 0; i < k; ++i) s.offer(HulvoEvent{payload(i), s.index[index_before + i]});
  }
  s.appended();
  return std::optional<uint64_t>(first);
}

}  // namespace hulvo_detail

Result<std::optional<uint64_t>, HulvoError> HulvoFile::append_batch(uint64_t expected,
                                                                    std::span<const HulvoBytes> payloads) {
  return hulvo_detail::append_run(*state_, expected, payloads.size(),
                                  [&](size_t i) -> const HulvoBytes& { return payloads[i]; });
}

Result<uint64_t, CatchupError> HulvoFile::apply_sync_chunk(const ChannelId& expected, const CatchupChunk& chunk,
                                                          ChunkFlush flush) {
  if (chunk.channel != expected) return err(CatchupError::channel_mismatch(chunk.channel, expected));
  const uint64_t d = chunk.first_seq;
  if (chunk.entries.empty()) {
    const uint64_t n = state_u64();
    if (d < n) return err(CatchupError::stale_chunk(d, n));
    return n;
  }
  const uint64_t l = chunk.entries.front().seq;
  if (d != l) return err(CatchupError::first_seq_mismatch(d, l));
  for (uint64_t i = 1; i < chunk.entries.size(); ++i) {
    if (chunk.entries[i].seq != l + i) return err(CatchupError::non_monotonic(i));
  }
  const uint64_t n = state_u64();
  if (l < n) return err(CatchupError::stale_chunk(l, n));
  if (l > n) return err(CatchupError::gap_before_chunk(l, n, chunk.leader_first_retained_seq < n));
  auto r = hulvo_detail::append_run(*state_, l, chunk.entries.size(),
                                    [&](size_t i) -> const HulvoBytes& { return chunk.entries[i].payload; });
  if (!r.ok()) {
    if (r.error().is(HulvoError::Kind::SeqMismatch)) {
      return err(CatchupError::gap_before_chunk(l, r.error().actual(), true));
    }
    return err(CatchupError::append_failed(r.error().debug()));
  }
  // The entries are appended: reporting a failed append would have the
  // leader send them again into a file that already holds them. A failed
  // flush is latched instead, so the next apply is refused (disk pressure)
  // and nothing claims these entries durable.
  if (flush == ChunkFlush::Now && state_->disk) (void)flush_applied_now(*state_);
  const uint64_t k = chunk.entries.size();
  if (l + k < l) return state_u64();
  return l + k;
}

void HulvoFile::set_append_wake(std::function<void()> wake) {
  std::lock_guard lock(state_->mu);
  state_->wake = std::move(wake);
  state_->wake_armed = false;
}

bool HulvoFile::arm_append_wake(uint64_t past) {
  FileState& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.next_seq.load(std::memory_order_acquire) > past) return false;
  s.wake_past = past;
  s.wake_armed = true;
  return true;
}

Status<HulvoError> HulvoFile::flush_applied() {
  FileState& s = *state_;
  if (!s.disk) return {};
  if (plan_flush_task(s.config.fsync_policy).kind != FlushTaskPlan::Kind::None) {
    // The file's flush task flushes applied entries as it does local ones
    // (the apply raised its signal by the same accounting).
    if (auto latched = s.disk->latched_flush_error()) return err(std::move(*latched));
    return {};
  }
  // No flush of the policy's own will ever come: flush here, or nothing
  // applied could be reported as held. Not again for what is flushed.
  if (s.disk->durable_next() >= s.disk->written_next() && !s.disk->latched_flush_error()) return {};
  return flush_applied_now(s);
}

uint64_t HulvoFile::held_tail() const {
  FileState& s = *state_;
  std::lock_guard lock(s.mu);
  const uint64_t next = s.next_seq.load(std::memory_order_acquire);
  if (!s.disk) return next;
  if (!s.disk->latched_flush_error() && plan_flush_task(s.config.fsync_policy).kind == FlushTaskPlan::Kind::None) {
    return next;
  }
  return std::min(next, s.disk->durable_next());
}

Status<HulvoError> HulvoFile::close() {
  FileState& s = *state_;
  if (s.closed.exchange(true, std::memory_order_acq_rel)) return {};
  std::vector<hulvo_detail::Subscriber> subs;
  {
    std::lock_guard lock(s.mu);
    subs.swap(s.subscribers);
    for (auto& sub : subs) {
      if (sub.sender.has_room()) {
        sub.sender.finish(HulvoError::closed());
      } else {
        sub.sender.finish();
      }
    }
  }
  if (s.stop) s.stop->set();
  if (!s.disk) return {};
  auto flushed = s.disk->full_flush();
  // After the flush, so a next opener finds everything written; under the
  // state lock, so no compaction of ours is still switching generations.
  {
    std::lock_guard lock(s.mu);
    s.disk->release_lock();
  }
  return flushed;
}

Status<HulvoError> HulvoFile::full_flush() const {
  if (state_->disk) return state_->disk->full_flush();
  return {};
}

const std::string& HulvoFile::name() const { return state_->name; }
const HulvoFileConfig& HulvoFile::config() const { return state_->config; }
bool HulvoFile::is_closed() const { return state_->closed.load(std::memory_order_acquire); }
std::shared_ptr<DiskSegment> HulvoFile::disk() const { return state_->disk; }

uint64_t HulvoFile::live_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->segment->size();
}

uint64_t HulvoFile::live_capacity() const {
  std::lock_guard lock(state_->mu);
  return state_->segment->capacity();
}

std::vector<uint64_t> HulvoFile::timestamps() const {
  std::lock_guard lock(state_->mu);
  return std::vector<uint64_t>(state_->timestamps.begin(), state_->timestamps.end());
}

}  // namespace zev
