/*
 * Turns the bytes read from a descriptor into a content reference in one pass and, given a stager,
 * stores the chunks on the side. The reader loop hashes one buffer while the next chunk is read
 * into another, then hands the finished chunk to a detached store task. Those tasks share one
 * State with their stager: its slots bound the waiting bytes, and its latched failure surfaces at
 * a later stage() or at drain(). A caller bringing its own stager must drain it before counting on
 * the chunks, and before flush_and_close().
 */
#include "core/redaduduv/blob_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/hulvo/file.h"
#include "platform/async_semaphore.h"
#include "platform/blake3.h"
#include "platform/runtime.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

std::string content_uri(const ByteArray<32>& whole_hash) { return "zori://" + hash_hex(whole_hash); }

// Stops at the first file that fails, so later files are then neither flushed nor closed by this
// call.
Status<BlobError> BlobStoreDir::flush_and_close() {
  for (HulvoFile& f : hulvo.all_files()) {
    // A closed file too: a failed flush when it left memory is latched in it.
    auto flushed = f.full_flush();
    if (!flushed.ok()) return err(BlobError::backend("zori blob: flush chunk file: " + flushed.error().message()));
    if (f.is_closed()) continue;
    auto closed = f.close();
    if (!closed.ok()) return err(BlobError::backend("zori blob: close chunk file: " + closed.error().message()));
  }
  return {};
}

Result<BlobStoreDir, SysError> open_blob_store_dir(FileOps& ops, const std::string& dir, const std::string& name,
                                                   Runtime& rt) {
  ZEV_TRY(create_directories_durably(ops, dir, 0777));
  BlobStoreDir out;
  out.hulvo.with_persistent_dir(dir).with_runtime(rt).with_file_ops(ops);
  out.store = std::make_shared<ZoriBlobStore>(name, out.hulvo);
  out.store->with_persistent_chunks(true);
  return out;
}

// Once Small and Manifest are ruled out the Tree pointer is dereferenced unchecked, so a further
// reference kind needs its own branch here.
uint64_t declared_size(const BlobRef& ref) {
  if (const auto* s = ref.get<SmallBlobRef>()) return s->size;
  if (const auto* m = ref.get<ManifestBlobRef>()) return m->total_size;
  return ref.get<TreeBlobRef>()->total_size;
}

namespace {

// A chunk's bytes as read: filled by the reader, then hashed, then handed
// to a store whole. Not zero-filled: every byte used is read first.
using ChunkBuffer = std::shared_ptr<uint8_t[]>;

ChunkBuffer new_chunk_buffer() { return ChunkBuffer(new uint8_t[kChunkSize]); }

// Below this a chunk is hashed in place: a job would cost more.
constexpr size_t kInlineHashBytes = 65'536;

constexpr size_t kSlotBytes = size_t{1} << 20;

// Rounds up to whole MiB: 0 bytes take 1 slot, 1,048,577 take 2, 4 MiB take 4. The upper clamp
// matters because a request for more slots than the semaphore has could never be met.
size_t slots_for(size_t bytes) { return std::clamp<size_t>((bytes + kSlotBytes - 1) / kSlotBytes, 1, kStagingSlots); }

BlobError read_failed(const SysError& e) { return BlobError::backend("read source: " + errno_text(e.code)); }

// The jobs below are built in ordinary functions, never inside a coroutine
// frame (see platform/runtime.h), and spawned so they run while the reader
// goes on.
using HashJob = JoinHandle<Result<ByteArray<32>, JoinError>>;
using ReadJob = JoinHandle<Result<SysResult<size_t>, JoinError>>;

HashJob start_chunk_hash(ChunkBuffer buf, size_t n) {
  return spawn(spawn_blocking([buf = std::move(buf), n] { return blake3(ByteSpan(buf.get(), n)); }));
}

// The job keeps only the buffer alive. `ops` and `fd` are borrowed, and the reader loop joins each
// read before it returns or starts another.
ReadJob start_read(FileOps& ops, int fd, ChunkBuffer buf) {
  FileOps* o = &ops;
  return spawn(spawn_blocking(
      [o, fd, buf = std::move(buf)] { return read_into(*o, fd, MutableByteSpan(buf.get(), kChunkSize)); }));
}

// The outer Result is the join of the spawned task, the inner one the blocking job's. Falling back
// is possible because `buf` is still held and its `n` bytes are unchanged.
asio::awaitable<ByteArray<32>> finish_hash(HashJob job, ChunkBuffer buf, size_t n) {
  auto joining = job.join();
  Result<Result<ByteArray<32>, JoinError>, JoinError> joined = co_await std::move(joining);
  if (joined.ok() && joined->ok()) co_return **joined;
  // A job that failed to deliver is replaced by hashing here.
  co_return blake3(ByteSpan(buf.get(), n));
}

// Three layers are peeled in turn: the task's join, the blocking job, the read itself. Unlike a
// hash, a lost read is not repeated here, since the descriptor may already have moved on.
asio::awaitable<Result<size_t, BlobError>> finish_read(ReadJob job) {
  auto joining = job.join();
  Result<Result<SysResult<size_t>, JoinError>, JoinError> joined = co_await std::move(joining);
  if (!joined.ok()) co_return err(BlobError::backend("read source: " + joined.error().message));
  if (!joined->ok()) co_return err(BlobError::backend("read source: " + joined->error().message));
  if (!(*joined)->ok()) co_return err(read_failed((*joined)->error()));
  co_return ***joined;
}

JoinHandle<void> spawn_stage(std::shared_ptr<ZoriBlobStore> store, std::shared_ptr<ChunkStager::State> s,
                             const ByteArray<32>& hash, HulvoBytes bytes, SemaphorePermit permit);

}  // namespace

// Held by shared_ptr from the stager and from each store task, so a task that outlives its stager
// still has somewhere to report.
struct ChunkStager::State {
  AsyncSemaphore slots{kStagingSlots};
  std::mutex mu;
  std::optional<BlobError> failure;  // the first, in order of completion

  // Returns a copy and leaves the failure set, so every later stage() and drain() reports it too.
  std::optional<BlobError> failed() {
    std::lock_guard lock(mu);
    return failure;
  }
};

namespace {

JoinHandle<void> spawn_stage(std::shared_ptr<ZoriBlobStore> store, std::shared_ptr<ChunkStager::State> s,
                             const ByteArray<32>& hash, HulvoBytes bytes, SemaphorePermit permit) {
  auto task = [store, s, hash, bytes, permit = std::move(permit)]() mutable -> asio::awaitable<void> {
    auto storing = store->store_chunk(hash, bytes);
    Status<BlobError> st = co_await std::move(storing);
    // The task lets go of the chunk before its slots, so freed slots do not admit new bytes while
    // it still holds the old ones.
    bytes = HulvoBytes();
    if (!st.ok()) {
      std::lock_guard lock(s->mu);
      if (!s->failure) s->failure = std::move(st).error();
    }
    // Released last, after any failure is recorded: whoever then gets all the slots is certain to
    // see that failure.
    permit = SemaphorePermit();
  };
  return spawn(std::move(task));
}

}  // namespace

ChunkStager::ChunkStager(std::shared_ptr<ZoriBlobStore> store)
    : store_(std::move(store)), s_(std::make_shared<State>()) {}

asio::awaitable<Status<BlobError>> ChunkStager::stage(ByteArray<32> hash, HulvoBytes bytes) {
  // Local owners, so nothing after the wait below goes through `this`.
  const std::shared_ptr<State> s = s_;
  const std::shared_ptr<ZoriBlobStore> store = store_;
  if (auto failed = s->failed()) co_return err(std::move(*failed));
  auto acquiring = s->slots.acquire(slots_for(bytes.size()));
  SemaphorePermit permit = co_await std::move(acquiring);
  // Asked again because a running store may have failed while this chunk waited for its slots.
  if (auto failed = s->failed()) co_return err(std::move(*failed));
  // Detached: drain() waits for it through its slots.
  (void)spawn_stage(store, s, hash, std::move(bytes), std::move(permit));
  co_return Status<BlobError>();
}

asio::awaitable<Status<BlobError>> ChunkStager::drain() {
  const std::shared_ptr<State> s = s_;
  // Each running store holds at least one slot, so all of them can be had only when none is
  // running. They are given back at once, which lets the stager be used again.
  auto acquiring = s->slots.acquire(kStagingSlots);
  SemaphorePermit all = co_await std::move(acquiring);
  all = SemaphorePermit();
  if (auto failed = s->failed()) co_return err(std::move(*failed));
  co_return Status<BlobError>();
}

asio::awaitable<Result<BlobRef, BlobError>> store_blob_reader(FileOps& ops, int fd, ChunkStager* stager,
                                                              ChunkProgress on_chunk) {
  ChunkBuffer cur = new_chunk_buffer();
  ChunkBuffer next;
  auto first = read_into(ops, fd, MutableByteSpan(cur.get(), kChunkSize));
  if (!first.ok()) co_return err(read_failed(first.error()));
  size_t n = *first;
  Blake3 whole;
  std::vector<ChunkRef> chunks;
  uint64_t total = 0;
  for (;;) {
    // Checked before the chunk is hashed or the next read starts; `total + n` counts the chunk
    // being refused.
    if (chunks.size() == kMaxChunks) {
      co_return err(BlobError::decode(fmt::format("manifest total_size {} exceeds cap {}", total + n, kMaxBlobSize)));
    }
    // A short buffer is taken as the end of the input. A full one may still be the last, which
    // only the next read tells: input of exactly two chunks reads 0 the third time and ends with
    // two entries, not an empty third.
    const bool more = n == kChunkSize;
    // A lone chunk's hash is the whole content's.
    const bool lone = chunks.empty() && !more;
    const ByteSpan chunk(cur.get(), n);
    std::optional<HashJob> hashing;
    // The job and whole.update() below only read this buffer, so they can run over it at the same
    // time.
    if (!lone && n >= kInlineHashBytes) hashing = start_chunk_hash(cur, n);
    std::optional<ReadJob> reading;
    if (more) {
      if (!next) next = new_chunk_buffer();
      reading = start_read(ops, fd, next);
    }
    if (!lone) whole.update(chunk);
    ByteArray<32> hash{};
    if (hashing) {
      auto finishing = finish_hash(std::move(*hashing), cur, n);
      hash = co_await std::move(finishing);
    } else {
      hash = blake3(chunk);
    }
    size_t next_n = 0;
    // Joined before the chunk is staged, so a failed read ends the run without storing the chunk
    // in hand.
    if (reading) {
      auto finishing = finish_read(std::move(*reading));
      Result<size_t, BlobError> got = co_await std::move(finishing);
      if (!got.ok()) co_return err(std::move(got).error());
      next_n = *got;
    }
    if (stager) {
      // A whole buffer is handed over as it is; a short chunk is copied so
      // the store keeps only its bytes.
      HulvoBytes bytes = n == kChunkSize ? HulvoBytes(std::shared_ptr<const void>(cur), cur.get(), n)
                                         : HulvoBytes(Bytes(chunk.begin(), chunk.end()));
      // The store now shares this memory. Dropping it here leaves `next` null after the swap, so a
      // new buffer is allocated instead of overwriting bytes still being written. Without a stager
      // the same two buffers alternate.
      if (n == kChunkSize) cur.reset();
      auto staging = stager->stage(hash, std::move(bytes));
      Status<BlobError> st = co_await std::move(staging);
      if (!st.ok()) co_return err(std::move(st).error());
    }
    chunks.push_back(ChunkRef{hash, static_cast<uint32_t>(n)});
    total += n;
    if (on_chunk) on_chunk(n);
    if (!more || next_n == 0) break;
    std::swap(cur, next);
    n = next_n;
  }
  // The count decides, not `lone`: content of exactly one full chunk was not known to be alone
  // when it was hashed, yet it too becomes a Small under its chunk's hash.
  const std::string uri = content_uri(chunks.size() == 1 ? chunks.front().hash : whole.finalize32());
  if (chunks.size() == 1) co_return BlobRef{SmallBlobRef{chunks.front().hash, total, uri}};
  co_return validate_blob_manifest_chunks(uri, BlobEncoding::replicated(), std::move(chunks));
}

asio::awaitable<Result<BlobRef, BlobError>> store_blob_reader(FileOps& ops, int fd,
                                                              std::shared_ptr<ZoriBlobStore> store,
                                                              ChunkProgress on_chunk) {
  if (!store) {
    auto reading = store_blob_reader(ops, fd, static_cast<ChunkStager*>(nullptr), std::move(on_chunk));
    co_return co_await std::move(reading);
  }
  ChunkStager stager(std::move(store));
  auto reading = store_blob_reader(ops, fd, &stager, std::move(on_chunk));
  Result<BlobRef, BlobError> ref = co_await std::move(reading);
  // Drained even when reading failed, so no store is still running when this returns; the reader's
  // own error then takes precedence.
  auto draining = stager.drain();
  Status<BlobError> drained = co_await std::move(draining);
  if (!ref.ok()) co_return ref;
  if (!drained.ok()) co_return err(std::move(drained).error());
  co_return ref;
}

}  // namespace zev

#pragma GCC diagnostic pop
