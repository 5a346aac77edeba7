#include "core/redaduduv/zori_blob_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>

#include "core/hulvo/disk.h"
#include "core/hulvo/index_entry.h"
#include "core/hulvo/segment.h"
#include "core/redaduduv/chunk_plan.h"
#include "platform/async_mutex.h"
#include "platform/async_semaphore.h"
#include "platform/blake3.h"
#include "platform/lru_cache.h"
#include "platform/runtime.h"
#include "platform/sharded_map.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

struct ZoriBlobStore::State {
  State(std::string n, Hulvo h) : name(std::move(n)), hulvo(std::move(h)) {}

  std::string name;
  Hulvo hulvo;
  std::optional<ReplicationConfig> replication;
  std::optional<uint64_t> memory_reservation;
  bool persistent = false;
  Clock* clock = &SystemClock::instance();

  BlobIndex index;
  ShardedMap<ByteArray<32>, std::shared_ptr<AsyncMutex>> locks;
  struct CachedFile {
    HulvoFile file;
    uint64_t bytes = 0;  // its content when last cached
  };
  SyncLruCache<ByteArray<32>, CachedFile> files{kBlobFileCacheCapacity};
  uint64_t cached_bytes = 0;  // under the cache's lock
  std::mutex lingering_mu;
  std::vector<HulvoFile> lingering;
  std::atomic<uint64_t> blobs_stored{0};
  std::atomic<uint64_t> bytes_stored{0};
  std::atomic<size_t> manifest_stores_peak{0};

  HulvoFileConfig chunk_config() const {
    HulvoFileConfig c = HulvoFileConfig::defaults();
    c.replication = replication;
    c.heap_reserve_bytes = memory_reservation.value_or(0);
    c.persistent = persistent;
    return c;
  }

  uint64_t now_ms() const {
    const auto since = clock->wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
};

namespace {

BlobError not_held(const ByteArray<32>& hash) { return BlobError::not_found("zori://" + hash_hex(hash)); }

// Caches `file` (or updates its size), then drops the least recently used
// files while the cache holds more than its bytes or files; returns those
// dropped.
std::vector<HulvoFile> cache_file(ZoriBlobStore::State& s, const ByteArray<32>& hash, const HulvoFile& file) {
  const uint64_t size = file.live_bytes();
  return s.files.locked([&](LruCache<ByteArray<32>, ZoriBlobStore::State::CachedFile>& cache) {
    std::vector<HulvoFile> out;
    if (const auto* held = cache.peek(hash)) {
      s.cached_bytes -= held->bytes;
      if (!held->file.same_file(file)) out.push_back(held->file);
    }
    if (auto evicted = cache.put(hash, {file, size})) {
      s.cached_bytes -= evicted->second.bytes;
      out.push_back(std::move(evicted->second.file));
    }
    s.cached_bytes += size;
    while (cache.size() > 1 && s.cached_bytes > kBlobFileCacheBytes) {
      auto lru = cache.pop_lru();
      s.cached_bytes -= lru->second.bytes;
      out.push_back(std::move(lru->second.file));
    }
    return out;
  });
}

// Lets go of persistent files that left the cache, and of those that were
// still in use the last time. A failed flush is latched into its file,
// which stays in the Hulvo table, so the store's final flush reports it.
void let_go(ZoriBlobStore::State& s, std::vector<HulvoFile> dropped) {
  if (!s.persistent) return;
  {
    std::lock_guard lock(s.lingering_mu);
    for (HulvoFile& f : s.lingering) {
      const bool listed = std::any_of(dropped.begin(), dropped.end(), [&](const HulvoFile& d) { return d.same_file(f); });
      if (!listed) dropped.push_back(std::move(f));
    }
    s.lingering.clear();
  }
  std::vector<HulvoFile> busy;
  for (HulvoFile& f : dropped) {
    auto released = s.hulvo.release(f);
    if (released.ok() && !*released) busy.push_back(std::move(f));
  }
  dropped.clear();
  if (busy.empty()) return;
  std::lock_guard lock(s.lingering_mu);
  for (HulvoFile& f : busy) s.lingering.push_back(std::move(f));
}

// The callables below are built in ordinary functions, never inside a
// coroutine frame (see platform/runtime.h).
asio::awaitable<Result<ByteArray<32>, JoinError>> hash_job(std::shared_ptr<const Bytes> buf) {
  return spawn_blocking([buf] { return blake3(*buf); });
}

asio::awaitable<Result<std::vector<ChunkRef>, JoinError>> plan_job(std::shared_ptr<const Bytes> buf) {
  return spawn_blocking([buf] {
    std::vector<ChunkRef> out;
    auto plan = plan_payload_chunks(*buf);
    if (!plan.ok()) return out;
    for (const PlannedChunk& p : std::get<ChunkedPlan>(*plan).pieces) out.push_back(ChunkRef{p.hash, p.size});
    return out;
  });
}

// Hashes on the blocking pool; a job that fails to deliver is replaced by
// hashing here.
asio::awaitable<ByteArray<32>> hash_off_worker(std::shared_ptr<const Bytes> buf) {
  auto pending = hash_job(buf);
  Result<ByteArray<32>, JoinError> r = co_await std::move(pending);
  if (r.ok()) co_return *r;
  co_return blake3(*buf);
}

// The store of one chunk once its lock is held: the presence test, the
// repair of a first entry that is not the chunk, the append and the record.
Status<BlobError> store_chunk_locked(ZoriBlobStore& store, ZoriBlobStore::State& s, const ByteArray<32>& hash,
                                     const HulvoBytes& bytes) {
  ZEV_TRY_ASSIGN(HulvoFile file, store.open_chunk_file(hash));
  const uint64_t now = s.now_ms();
  if (file.len() > 0) {
    const uint64_t first = file.first_retained_seq();
    std::vector<HulvoEvent> held = file.read_range(first, first + 1);
    if (!held.empty() && blake3(held.front().payload.span()) == hash) {
      s.index.record(hash, bytes.size(), now);
      return {};
    }
    held.clear();
    // Past every entry held, so the good bytes become the first retained.
    auto skipped = file.skip_to(file.state_u64() + 1);
    if (!skipped.ok()) return err(BlobError::backend("zori blob: repair chunk: " + skipped.error().message()));
  }
  auto appended = file.append(bytes.span());
  if (!appended.ok()) return err(BlobError::backend("zori blob: append chunk: " + appended.error().message()));
  s.index.record(hash, bytes.size(), now);
  let_go(s, cache_file(s, hash, file));
  return {};
}

// Drops the hash's lock entry with the last handle to it.
struct ChunkLockLease {
  std::shared_ptr<ZoriBlobStore::State> s;
  ByteArray<32> hash;
  std::shared_ptr<AsyncMutex> mutex;
  ChunkLockLease(std::shared_ptr<ZoriBlobStore::State> st, const ByteArray<32>& h) : s(std::move(st)), hash(h) {
    mutex = s->locks.get_or_insert_with(
        hash, [] { return std::make_shared<AsyncMutex>(); },
        [](std::shared_ptr<AsyncMutex>& m, bool) { return m; });
  }
  ChunkLockLease(const ChunkLockLease&) = delete;
  ChunkLockLease& operator=(const ChunkLockLease&) = delete;
  ~ChunkLockLease() {
    mutex.reset();
    s->locks.remove_if(hash, [](const std::shared_ptr<AsyncMutex>& m) { return m.use_count() == 1; });
  }
};

// What the stores of one Manifest share.
struct ManifestRun {
  std::mutex mu;
  std::optional<BlobError> first_failure;  // in order of completion
  std::atomic<size_t> in_flight{0};
};


asio::awaitable<Result<Status<BlobError>, JoinError>> chunk_job(ZoriBlobStore self,
                                                                 std::shared_ptr<ZoriBlobStore::State> s,
                                                                 const ByteArray<32>& hash, HulvoBytes bytes) {
  return spawn_blocking([self, s, hash, bytes]() mutable {
    // The captures go before the caller resumes (the pool drops the job
    // itself later): a store its owner dropped must not keep its chunk
    // files, and their locks, a moment longer.
    ZoriBlobStore store = std::move(self);
    const std::shared_ptr<ZoriBlobStore::State> state = std::move(s);
    const HulvoBytes chunk = std::move(bytes);
    return store_chunk_locked(store, *state, hash, chunk);
  });
}

// One chunk store of a Manifest, holding its slot until it ends.
JoinHandle<void> spawn_manifest_chunk(ZoriBlobStore self, std::shared_ptr<ZoriBlobStore::State> s,
                                      std::shared_ptr<ManifestRun> run, const ByteArray<32>& hash, HulvoBytes slice,
                                      SemaphorePermit permit) {
  auto task = [self, s, run, hash, slice, permit = std::move(permit)]() mutable -> asio::awaitable<void> {
    const size_t now_running = run->in_flight.fetch_add(1) + 1;
    size_t peak = s->manifest_stores_peak.load();
    while (now_running > peak && !s->manifest_stores_peak.compare_exchange_weak(peak, now_running)) {
    }
    auto storing = self.store_chunk(hash, slice);
    Status<BlobError> st = co_await std::move(storing);
    run->in_flight.fetch_sub(1);
    if (!st.ok()) {
      std::lock_guard lock(run->mu);
      if (!run->first_failure) run->first_failure = std::move(st).error();
    }
    permit = SemaphorePermit();
  };
  return spawn(std::move(task));
}

}  // namespace

std::string chunk_channel_name(const ByteArray<32>& hash) { return "redaduduv/blob/" + hash_hex(hash); }

ZoriBlobStore::ZoriBlobStore(std::string name, Hulvo hulvo)
    : s_(std::make_shared<State>(std::move(name), std::move(hulvo))) {}

ZoriBlobStore& ZoriBlobStore::with_replication(ReplicationConfig config) {
  s_->replication = std::move(config);
  return *this;
}
ZoriBlobStore& ZoriBlobStore::with_memory_reservation(uint64_t bytes) {
  s_->memory_reservation = bytes;
  return *this;
}
ZoriBlobStore& ZoriBlobStore::with_persistent_chunks(bool on) {
  s_->persistent = on;
  return *this;
}
ZoriBlobStore& ZoriBlobStore::with_clock(Clock& clock) {
  s_->clock = &clock;
  return *this;
}

const std::string& ZoriBlobStore::name() const { return s_->name; }
const BlobIndex& ZoriBlobStore::index() const { return s_->index; }
uint64_t ZoriBlobStore::blobs_stored() const { return s_->blobs_stored.load(std::memory_order_relaxed); }
uint64_t ZoriBlobStore::bytes_stored() const { return s_->bytes_stored.load(std::memory_order_relaxed); }
bool ZoriBlobStore::is_cached(const ByteArray<32>& hash) const { return s_->files.contains(hash); }
size_t ZoriBlobStore::manifest_stores_peak() const { return s_->manifest_stores_peak.load(); }
size_t ZoriBlobStore::lingering_files() const {
  std::lock_guard lock(s_->lingering_mu);
  return s_->lingering.size();
}

Result<HulvoFile, BlobError> ZoriBlobStore::open_chunk_file(const ByteArray<32>& hash) {
  if (auto cached = s_->files.get(hash)) return std::move(cached->file);
  // Not under the cache's lock: opening may recover a file from disk.
  auto opened = HulvoFile::open(s_->hulvo, chunk_channel_name(hash), s_->chunk_config());
  if (!opened.ok()) return err(BlobError::backend("zori blob: open chunk file: " + opened.error().message()));
  let_go(*s_, cache_file(*s_, hash, *opened));
  return std::move(*opened);
}

Result<HulvoBytes, BlobError> ZoriBlobStore::read_local(const ByteArray<32>& hash) {
  std::optional<HulvoFile> file;
  if (auto cached = s_->files.get(hash)) file = std::move(cached->file);
  if (!file) {
    const std::string name = chunk_channel_name(hash);
    file = s_->hulvo.find(name);
    if (file && file->is_closed()) file.reset();
    const auto& dir = s_->hulvo.persistent_dir();
    if (!file && s_->persistent && dir) {
      // Only a channel already on disk is opened: a request names any hash.
      auto path = channel_directory(*dir, name);
      if (!path.ok() || !s_->hulvo.state()->ops->stat(*path).ok()) return err(not_held(hash));
    } else if (!file) {
      return err(not_held(hash));
    }
    if (!file) {
      ZEV_TRY_ASSIGN(HulvoFile opened, open_chunk_file(hash));
      file = std::move(opened);
    }
  }
  if (file->len() == 0) return err(not_held(hash));
  const uint64_t first = file->first_retained_seq();
  std::vector<HulvoEvent> held = file->read_range(first, first + 1);
  if (held.empty()) return err(not_held(hash));
  HulvoBytes payload = std::move(held.front().payload);
  const ByteArray<32> got = blake3(payload.span());
  if (got != hash) return err(BlobError::hash_mismatch(hash, got));
  return payload;
}

namespace {

// The buffers chunk files are hashed through, kept between opens (a few,
// the opens running at once on the blocking pool) rather than allocated for
// every chunk served.
class HashBufferLease {
 public:
  HashBufferLease() {
    std::lock_guard lock(mu());
    if (!idle().empty()) {
      bytes = std::move(idle().back());
      idle().pop_back();
    }
  }
  ~HashBufferLease() {
    std::lock_guard lock(mu());
    if (idle().size() < kIdle) idle().push_back(std::move(bytes));
  }
  HashBufferLease(const HashBufferLease&) = delete;
  HashBufferLease& operator=(const HashBufferLease&) = delete;

  Bytes bytes;

 private:
  static constexpr size_t kIdle = 4;
  static std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::vector<Bytes>& idle() {
    static auto* v = new std::vector<Bytes>();
    return *v;
  }
};

// The chunk file's first entry on disk, hashed through one reused buffer:
// its dat file and range when that entry's bytes hash to `hash`, else none
// (read_local then answers, with the repairs a full open makes). Reads the
// live generation's files only, without the channel's lock: nothing is
// written, and only bytes that hash to the chunk are ever served.
std::optional<LocalChunk> first_entry_on_disk(FileOps& ops, const std::string& channel_dir,
                                              const ByteArray<32>& hash) {
  std::optional<uint32_t> gen;
  {
    auto fd = open_fd(ops, join_path(channel_dir, kManifestName), O_RDONLY | O_CLOEXEC);
    if (!fd.ok()) return std::nullopt;
    ByteArray<kManifestSize> buf{};
    auto n = read_into(ops, fd->get(), buf);
    if (!n.ok() || *n != kManifestSize) return std::nullopt;
    gen = decode_manifest(buf);
  }
  if (!gen) return std::nullopt;
  const std::string gen_dir = join_path(channel_dir, generation_dir_name(*gen));
  IndexEntry first;
  {
    auto fd = open_fd(ops, join_path(gen_dir, segment_file_name(SegmentFile::Idx)), O_RDONLY | O_CLOEXEC);
    if (!fd.ok()) return std::nullopt;
    ByteArray<kIdxRecordSize> rec{};
    auto n = read_into(ops, fd->get(), rec);
    if (!n.ok() || *n != kIdxRecordSize) return std::nullopt;
    first = decode_idx_record(rec.data());
  }
  if (first.is_inline() || first.len == 0) return std::nullopt;
  auto dat = open_fd(ops, join_path(gen_dir, segment_file_name(SegmentFile::Dat)), O_RDONLY | O_CLOEXEC);
  if (!dat.ok()) return std::nullopt;
  LocalChunk chunk(ops, std::make_shared<UniqueFd>(std::move(*dat)), first.offset, first.len);
  Blake3 hasher;
  HashBufferLease lease;
  Bytes& buf = lease.bytes;
  buf.resize(std::min<size_t>(kLocalChunkHashBuffer, first.len));
  for (uint64_t at = 0; at < first.len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), first.len - at));
    const MutableByteSpan piece(buf.data(), n);
    if (!chunk.read(at, piece).ok()) return std::nullopt;
    hasher.update(piece);
    at += n;
  }
  if (hasher.finalize32() != hash) return std::nullopt;
  return chunk;
}

}  // namespace

LocalChunk::LocalChunk(HulvoBytes held) : held_(std::move(held)), size_(held_.size()) {}

LocalChunk::LocalChunk(FileOps& ops, std::shared_ptr<UniqueFd> file, uint64_t offset, uint64_t size)
    : ops_(&ops), file_(std::move(file)), offset_(offset), size_(size) {}

Status<BlobError> LocalChunk::read(uint64_t offset, MutableByteSpan out) const {
  if (offset > size_ || out.size() > size_ - offset) return err(BlobError::backend("zori blob: read past the chunk"));
  if (!file_) {
    std::memcpy(out.data(), held_.data() + offset, out.size());
    return {};
  }
  for (size_t done = 0; done < out.size();) {
    auto n = ops_->pread(file_->get(), out.subspan(done), offset_ + offset + done);
    if (!n.ok()) return err(BlobError::backend("zori blob: read chunk file: " + errno_text(n.error().code)));
    if (*n == 0) return err(BlobError::backend("zori blob: read chunk file: it ended early"));
    done += *n;
  }
  return {};
}

Result<LocalChunk, BlobError> ZoriBlobStore::open_local(const ByteArray<32>& hash) {
  const std::string name = chunk_channel_name(hash);
  const auto& dir = s_->hulvo.persistent_dir();
  // A file open here is read from disk too: its first entry is what blake3
  // checks the served bytes against, so the open file's own per-entry
  // checksum (and its copy of the whole chunk) would be a second pass over
  // the same bytes. An entry not yet on disk falls back to read_local.
  if (s_->persistent && dir) {
    auto path = channel_directory(*dir, name);
    if (path.ok()) {
      if (std::optional<LocalChunk> chunk = first_entry_on_disk(*s_->hulvo.state()->ops, *path, hash)) {
        return std::move(*chunk);
      }
    }
  }
  ZEV_TRY_ASSIGN(HulvoBytes held, read_local(hash));
  return LocalChunk(std::move(held));
}

asio::awaitable<Status<BlobError>> ZoriBlobStore::store_chunk(ByteArray<32> hash, HulvoBytes bytes) {
  const ZoriBlobStore self = *this;
  auto s = s_;
  ChunkLockLease lease(s, hash);
  AsyncMutexGuard guard = co_await lease.mutex->lock();
  auto pending = chunk_job(self, s, hash, std::move(bytes));
  Result<Status<BlobError>, JoinError> r = co_await std::move(pending);
  guard.unlock();
  if (!r.ok()) co_return err(BlobError::backend("zori blob: chunk store job failed: " + r.error().message));
  co_return std::move(*r);
}

asio::awaitable<Status<BlobError>> ZoriBlobStore::store(const BlobRef& ref, ByteSpan payload) {
  // Copied before the first suspension: the handle called on may not outlive it.
  const ZoriBlobStore self = *this;
  const std::shared_ptr<State> s = s_;
  if (const auto* small = ref.get<SmallBlobRef>()) {
    if (small->size != payload.size()) {
      co_return err(BlobError::backend("zori blob: Small size mismatch: declared " + std::to_string(small->size) +
                                       ", actual " + std::to_string(payload.size())));
    }
    auto buf = std::make_shared<const Bytes>(payload.begin(), payload.end());
    ByteArray<32> digest{};
    if (payload.size() < kBlobHashOffloadBytes) {
      digest = blake3(payload);
    } else {
      auto hashing = hash_off_worker(buf);
      digest = co_await std::move(hashing);
    }
    if (digest != small->hash) co_return err(BlobError::hash_mismatch(small->hash, digest));
    HulvoBytes whole(buf, 0, buf->size());
    ZoriBlobStore chunks = self;
    auto storing = chunks.store_chunk(small->hash, std::move(whole));
    Status<BlobError> st = co_await std::move(storing);
    if (!st.ok()) co_return st;
    s->blobs_stored.fetch_add(1, std::memory_order_relaxed);
    s->bytes_stored.fetch_add(payload.size(), std::memory_order_relaxed);
    co_return Status<BlobError>();
  }
  if (ref.get<TreeBlobRef>()) {
    co_return err(BlobError::backend(
        "zori blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"));
  }
  const auto& m = *ref.get<ManifestBlobRef>();
  if (m.encoding.kind != BlobEncoding::Kind::Replicated) {
    co_return err(BlobError::backend("zori blob: encoding " + m.encoding.debug() +
                                     " is reserved for v0.3 and not supported by the v0.2 store path"));
  }
  if (m.total_size != payload.size()) {
    co_return err(BlobError::backend("zori blob: Manifest total_size mismatch: declared " + std::to_string(m.total_size) +
                                     ", actual " + std::to_string(payload.size())));
  }
  if (payload.size() > kMaxBlobSize) {
    auto refused = plan_payload_chunks(payload);
    co_return err(std::move(refused).error());
  }
  if (payload.size() <= kChunkSize) {
    co_return err(BlobError::backend(
        "zori blob: Manifest with payload \xE2\x89\xA4 chunk threshold; caller should have produced BlobRef::Small"));
  }
  // One copy, shared by every chunk store as slices; planned (hashed) on the
  // blocking pool.
  auto buf = std::make_shared<const Bytes>(payload.begin(), payload.end());
  auto planning = plan_job(buf);
  Result<std::vector<ChunkRef>, JoinError> planned = co_await std::move(planning);
  if (!planned.ok()) co_return err(BlobError::backend("zori blob: chunk hashing failed: " + planned.error().message));
  const std::vector<ChunkRef>& computed = *planned;
  if (computed.size() != m.chunks.size()) {
    co_return err(BlobError::backend("zori blob: Manifest chunk count mismatch: declared " + std::to_string(m.chunks.size()) +
                                     ", actual " + std::to_string(computed.size())));
  }
  for (size_t i = 0; i < computed.size(); ++i) {
    if (computed[i].hash != m.chunks[i].hash) co_return err(BlobError::backend("zori blob: chunk " + std::to_string(i) + " hash mismatch"));
    if (computed[i].size != m.chunks[i].size) co_return err(BlobError::backend("zori blob: chunk " + std::to_string(i) + " size mismatch"));
  }

  auto run = std::make_shared<ManifestRun>();
  auto slots = std::make_shared<AsyncSemaphore>(kManifestStoresInFlight);
  std::vector<JoinHandle<void>> tasks;
  tasks.reserve(computed.size());
  for (size_t i = 0; i < computed.size(); ++i) {
    auto acquiring = slots->acquire(1);
    SemaphorePermit permit = co_await std::move(acquiring);
    HulvoBytes slice(buf, i * kChunkSize, computed[i].size);
    tasks.push_back(spawn_manifest_chunk(self, s, run, computed[i].hash, std::move(slice), std::move(permit)));
  }
  for (auto& t : tasks) {
    auto joining = t.join();
    Result<void, JoinError> joined = co_await std::move(joining);
    if (!joined.ok()) {
      std::lock_guard lock(run->mu);
      if (!run->first_failure) {
        run->first_failure = BlobError::backend("zori blob: chunk store task failed: " + joined.error().message);
      }
    }
  }
  {
    std::lock_guard lock(run->mu);
    if (run->first_failure) co_return err(std::move(*run->first_failure));
  }
  s->blobs_stored.fetch_add(1, std::memory_order_relaxed);
  s->bytes_stored.fetch_add(payload.size(), std::memory_order_relaxed);
  co_return Status<BlobError>();
}

}  // namespace zev
