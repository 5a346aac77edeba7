/*
 * Fetches blob content chunk by chunk, and writes content to new files. fetch_units turns a ref
 * into an ordered list of hashes; ChunkPipeline keeps a window of transfers running as tasks and
 * hands their results on in list order, whichever finishes first. Two pools of permits hold it
 * back: one permit per running transfer, and a byte charge for each chunk alive past the first.
 * gather joins a pipeline into one buffer, while BlobChunkStream gives the chunks out one at a
 * time.
 */
#include "core/redaduduv/blob_fetch.h"

#include <fcntl.h>

#include <algorithm>
#include <deque>

#include "core/redaduduv/blob_transfer_control.h"
#include "platform/async_semaphore.h"
#include "platform/runtime.h"

namespace zev {

namespace {

constexpr std::string_view kDirTreeText = "dir transfer: BlobRef::Tree not supported by the directory wrapper";
constexpr std::string_view kStreamTreeText = "BlobRef::Tree not supported by the transport wrapper";

}  // namespace

// One hash per transfer, in content order. A manifest without chunks gives an empty list, which is
// a success; a ref that is neither small nor a manifest fails with the caller's text.
Result<std::vector<ByteArray<32>>, BlobError> fetch_units(const BlobRef& ref, const std::string& tree_text) {
  if (const auto* small = ref.get<SmallBlobRef>()) return std::vector<ByteArray<32>>{small->hash};
  if (const auto* manifest = ref.get<ManifestBlobRef>()) {
    std::vector<ByteArray<32>> out;
    out.reserve(manifest->chunks.size());
    for (const ChunkRef& c : manifest->chunks) out.push_back(c.hash);
    return out;
  }
  return err(BlobError::backend(tree_text));
}

BufferedChunkFetcher holder_buffered_fetcher(std::shared_ptr<ZoriNode> node, NodeId holder) {
  // The closure shares ownership of the node, which therefore lives at least as long as the
  // fetcher.
  return [node = std::move(node), holder](const ByteArray<32>& hash, Bytes buffer) {
    return blob_transfer_control(node, holder, hash, std::move(buffer));
  };
}

FetchShares fetch_shares_alone(size_t window) {
  // The null pool means no byte charge is taken, so the window and the transfer permits are the
  // limits.
  return FetchShares{std::make_shared<AsyncSemaphore>(kTransfersPerHolder), nullptr, window};
}

namespace {

using UnitTask = JoinHandle<Result<Bytes, BlobError>>;

// One transfer, holding its permit until it ends.
asio::awaitable<Result<Bytes, BlobError>> fetch_holding(BufferedChunkFetcher fetch, ByteArray<32> hash, Bytes buffer,
                                                        SemaphorePermit transfer) {
  // `fetch` was taken by value and lives in this frame, so its captures outlast the coroutine it
  // returns.
  auto fetching = fetch(hash, std::move(buffer));
  Result<Bytes, BlobError> got = co_await std::move(fetching);
  // Given back as soon as the transfer is over: the result may still wait behind an earlier chunk,
  // and another transfer can use the permit meanwhile.
  transfer = SemaphorePermit();
  co_return got;
}

// Built here, not in a coroutine frame (see platform/runtime.h).
UnitTask spawn_unit(const BufferedChunkFetcher& fetch, const ByteArray<32>& hash, Bytes buffer,
                    SemaphorePermit transfer) {
  auto task = fetch_holding(fetch, hash, std::move(buffer), std::move(transfer));
  return spawn(std::move(task));
}

}  // namespace

struct ChunkPipeline::State {
  BufferedChunkFetcher fetch;
  std::vector<ByteArray<32>> units;
  FetchShares shares;
  size_t launched = 0;
  bool ended = false;
  bool holding = false;  // the consumer holds the chunk handed on last
  // Kept in unit order, so the front is the chunk due next even when a later one has finished.
  std::deque<UnitTask> flight;
  std::vector<SemaphorePermit> extra_bytes;  // one per chunk alive past the first
  std::vector<Bytes> spares;

  State(BufferedChunkFetcher f, std::vector<ByteArray<32>> u, FetchShares s)
      : fetch(std::move(f)), units(std::move(u)), shares(std::move(s)) {
    if (!shares.transfers) shares.transfers = std::make_shared<AsyncSemaphore>(kTransfersPerHolder);
    // With a window of 0 nothing would be launched, and next() would take the front of an empty
    // queue.
    shares.window = std::max<size_t>(shares.window, 1);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (UnitTask& t : flight) t.abort();
  }

  // A chunk handed on still occupies memory, so it counts until the following call to next().
  size_t alive() const { return flight.size() + (holding ? 1 : 0); }
  void trim_bytes() {
    // The first chunk alive is free of charge: with three alive two charges are kept, with one or
    // none no charge is.
    const size_t keep = alive() == 0 ? 0 : alive() - 1;
    while (extra_bytes.size() > keep) extra_bytes.pop_back();
  }
};

ChunkPipeline::ChunkPipeline(BufferedChunkFetcher fetch, std::vector<ByteArray<32>> units, FetchShares shares)
    : st_(std::make_unique<State>(std::move(fetch), std::move(units), std::move(shares))) {}

ChunkPipeline::ChunkPipeline(ChunkFetcher fetch, std::vector<ByteArray<32>> units, FetchShares shares)
    : ChunkPipeline(
          BufferedChunkFetcher([fetch = std::move(fetch)](const ByteArray<32>& hash, Bytes) { return fetch(hash); }),
          std::move(units), std::move(shares)) {}

ChunkPipeline::~ChunkPipeline() = default;
ChunkPipeline::ChunkPipeline(ChunkPipeline&&) noexcept = default;
ChunkPipeline& ChunkPipeline::operator=(ChunkPipeline&&) noexcept = default;

void ChunkPipeline::recycle(Bytes done) {
  // Spares beyond the window are dropped, since no more than that many buffers can be in use at
  // once.
  if (st_->spares.size() < st_->shares.window) st_->spares.push_back(std::move(done));
}

asio::awaitable<std::optional<Result<Bytes, BlobError>>> ChunkPipeline::next() {
  using Step = std::optional<Result<Bytes, BlobError>>;
  State& st = *st_;
  // Asking for the next chunk means the consumer is done with the last one, so its place in the
  // window and any surplus charge are freed before topping up.
  st.holding = false;
  st.trim_bytes();
  if (st.ended) co_return Step();
  // An empty unit list ends here on the first call.
  if (st.flight.empty() && st.launched == st.units.size()) {
    st.ended = true;
    co_return Step();
  }
  // Top the window up: the first transfer is waited for, the others taken
  // only when their permits are free now.
  while (st.launched < st.units.size() && st.alive() < st.shares.window) {
    std::optional<SemaphorePermit> transfer;
    if (st.flight.empty()) {
      auto waiting = st.shares.transfers->acquire(1);
      transfer = co_await std::move(waiting);
    } else {
      transfer = st.shares.transfers->try_acquire(1);
      if (!transfer) break;
    }
    if (st.alive() > 0 && st.shares.bytes) {
      std::optional<SemaphorePermit> charge = st.shares.bytes->try_acquire(kChunkSize);
      // Leaving the loop also gives back the transfer permit just taken. Something is in flight
      // here, so an exhausted byte pool slows the pipeline to one chunk at a time without stopping
      // it.
      if (!charge) break;
      st.extra_bytes.push_back(std::move(*charge));
    }
    Bytes buffer;
    if (!st.spares.empty()) {
      buffer = std::move(st.spares.back());
      st.spares.pop_back();
    }
    st.flight.push_back(spawn_unit(st.fetch, st.units[st.launched], std::move(buffer), std::move(*transfer)));
    ++st.launched;
  }
  UnitTask task = std::move(st.flight.front());
  st.flight.pop_front();
  auto joining = task.join();
  Result<Result<Bytes, BlobError>, JoinError> joined = co_await std::move(joining);
  // Two layers of failure become one: a task that did not run to its end is reported as a backend
  // error, in the same place as a failed transfer.
  Result<Bytes, BlobError> got =
      joined.ok() ? std::move(joined).value() : err(BlobError::backend("blob fetch task ended: " + joined.error().message));
  if (got.ok()) {
    st.holding = true;
    co_return Step(std::move(got));
  }
  // The first failure in order: what is still out is cancelled, and has
  // ended (its stream reset) before the failure is handed on.
  st.ended = true;
  // All are aborted before the first is joined, so they wind down together and not one after
  // another.
  for (UnitTask& t : st.flight) t.abort();
  while (!st.flight.empty()) {
    UnitTask rest = std::move(st.flight.front());
    st.flight.pop_front();
    auto ending = rest.join();
    (void)co_await std::move(ending);
  }
  st.trim_bytes();
  co_return Step(std::move(got));
}

namespace {

// Every chunk of a pipeline in one buffer; the first failure ends it.
asio::awaitable<Result<Bytes, BlobError>> gather(ChunkPipeline chunks, uint64_t declared) {
  Bytes out;
  // The declared size comes from the ref and not from received bytes, so at most one chunk's room
  // is set aside ahead; the buffer grows as chunks arrive.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(declared, kChunkSize)));
  for (;;) {
    auto stepping = chunks.next();
    auto step = co_await std::move(stepping);
    if (!step) break;
    if (!step->ok()) co_return err(std::move(*step).error());
    out.insert(out.end(), (*step)->begin(), (*step)->end());
    // The bytes were copied out above, so the emptied-out chunk's buffer can serve a later
    // transfer.
    chunks.recycle(std::move(*step).value());
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<Bytes, BlobError>> fetch_blob_bytes(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                           BlobRef ref) {
  auto units = fetch_units(ref, std::string(kDirTreeText));
  if (!units.ok()) co_return err(units.error());
  if (ref.get<SmallBlobRef>()) {
    // Named first: g++ 12 mishandles owning temporaries inside co_await.
    auto fetching = blob_transfer_control(node, holder, units->front());
    co_return co_await std::move(fetching);
  }
  ChunkPipeline chunks(holder_buffered_fetcher(node, holder), std::move(units).value(), fetch_shares_alone());
  // Small refs returned above and other kinds failed in fetch_units, so this is a manifest and the
  // pointer is not null.
  auto gathering = gather(std::move(chunks), ref.get<ManifestBlobRef>()->total_size);
  co_return co_await std::move(gathering);
}

asio::awaitable<Result<Bytes, BlobError>> fetch_content(ChunkFetcher fetch, BlobRef ref, FetchShares shares,
                                                        std::string tree_text) {
  auto units = fetch_units(ref, tree_text);
  if (!units.ok()) co_return err(units.error());
  // Points into `ref`, a parameter held in this frame, so it stays valid across the waits below.
  const auto* manifest = ref.get<ManifestBlobRef>();
  if (!manifest) {
    // One transfer, awaited here: a tree of many small files spawns no task
    // per file.
    std::optional<SemaphorePermit> transfer;
    // Without a pool a small blob is fetched unrestricted, whereas a pipeline makes a pool of its
    // own. The permit is held until this coroutine is done with the fetch.
    if (shares.transfers) {
      auto waiting = shares.transfers->acquire(1);
      transfer = co_await std::move(waiting);
    }
    auto fetching = fetch(units->front());
    co_return co_await std::move(fetching);
  }
  ChunkPipeline chunks(std::move(fetch), std::move(units).value(), std::move(shares));
  auto gathering = gather(std::move(chunks), manifest->total_size);
  co_return co_await std::move(gathering);
}

namespace {

std::vector<ByteArray<32>> stream_units(const BlobRef& ref, std::optional<BlobError>& refused) {
  auto units = fetch_units(ref, std::string(kStreamTreeText));
  if (units.ok()) return std::move(units).value();
  refused = units.error();
  return {};
}

}  // namespace

// A constructor cannot return a failure, so stream_units stores the refusal in refused_ and yields
// no units. It does so while chunks_ is being initialised, which requires refused_ to be
// constructed before chunks_.
BlobChunkStream::BlobChunkStream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref, size_t window)
    : chunks_(holder_buffered_fetcher(std::move(node), holder), stream_units(ref, refused_),
              fetch_shares_alone(window)) {}

asio::awaitable<std::optional<Result<Bytes, BlobError>>> BlobChunkStream::next() {
  using Step = std::optional<Result<Bytes, BlobError>>;
  if (done_) co_return Step();
  // A refusal is handed out once; later calls report the end of the stream.
  if (refused_) {
    done_ = true;
    co_return Step(err(*refused_));
  }
  auto stepping = chunks_.next();
  co_return co_await std::move(stepping);
}

BlobChunkStream blob_chunk_stream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref) {
  return BlobChunkStream(std::move(node), holder, ref);
}

SysStatus write_file_with_mode(FileOps& ops, int dir_fd, const std::string& name, ByteSpan content,
                               uint32_t mode, mode_t umask_bits) {
  // The name must be a single path component, since a slash or ".." would make openat leave
  // dir_fd.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return err(SysError{"openat", name, EINVAL});
  }
  // Keeps the permission bits and drops setuid, setgid and sticky: 04755 becomes 0755. A result of
  // 0 is treated as no mode given, so the file is created with 0666 less the process umask.
  const mode_t m = static_cast<mode_t>(mode & 0777);
  // O_EXCL makes an existing name an error, a symlink included, so no file is overwritten.
  auto fd = ops.openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m == 0 ? 0666 : m);
  if (!fd.ok()) return err(fd.error().at(name));
  UniqueFd file(*fd, ops);
  if (auto w = write_all(ops, file.get(), content); !w.ok()) return err(w.error().at(name));
  if (m != 0) {
    // fchmod does not apply the umask, so it is taken off by hand: 0775 with umask 022 gives 0755.
    if (auto c = ops.fchmod(file.get(), m & ~umask_bits & 0777); !c.ok()) return err(c.error().at(name));
  }
  // Closed explicitly because close can still report a failed write, which a destructor could not
  // return.
  if (auto c = file.close(); !c.ok()) return err(c.error().at(name));
  return {};
}

}  // namespace zev
