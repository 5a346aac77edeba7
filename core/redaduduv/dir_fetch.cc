#include "core/redaduduv/dir_fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/blob_transfer_control.h"
#include "platform/all_zero.h"
#include "platform/async_semaphore.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/saturating.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

constexpr std::string_view kTreeText = "dir transfer: BlobRef::Tree not supported by the directory wrapper";
constexpr int kNameAttempts = 8;
// Every folder of a fetched tree, its top one included: what the umask
// leaves of it.
constexpr mode_t kTreeDirMode = 0777;

std::atomic<uint64_t> g_name_counter{0};

uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Unique enough among attempts of this and other processes: a counter,
// the wall time and the process id, mixed.
uint64_t name_value() {
  uint64_t x = g_name_counter.fetch_add(1);
  const auto since = SystemClock::instance().wall_now().time_since_epoch();
  if (since.count() >= 0) {
    x ^= rotl64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()), 17);
  }
  x ^= rotl64(static_cast<uint64_t>(::getpid()), 43);
  return x;
}

std::string hidden_name(const std::string& name, std::string_view what) {
  return fmt::format(".{}.{}_{:016x}", name, what, name_value());
}

SysError sys_failure(std::string_view op, std::string_view path) { return SysError{std::string(op), std::string(path), errno}; }

std::string shown_path(const DirFetchPlan::Components& c) {
  std::string out;
  for (const auto& p : c) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Set once the kernel (or a sandbox's filter) refused openat2.
std::atomic<bool> g_without_openat2{false};

// The directory `comps` below `root`, opened without following a link: a
// component swapped for a link fails with ELOOP or ENOTDIR. One openat2
// call resolving beneath `root` where the kernel has it, else each step
// opened in turn.
Result<UniqueFd, SysError> open_beneath(int root, const DirFetchPlan::Components& comps) {
  FileOps& ops = default_file_ops();
  if (!comps.empty() && !g_without_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = shown_path(comps);
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd), ops);
    if (errno != ENOSYS && errno != EPERM) return err(sys_failure("openat2", path));
    g_without_openat2.store(true, std::memory_order_relaxed);
  }
  auto first = ops.dup(root);
  if (!first.ok()) return err(first.error());
  UniqueFd cur(*first, ops);
  for (const std::string& c : comps) {
    auto next = ops.openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next.ok()) return err(next.error().at(shown_path(comps)));
    cur = UniqueFd(*next, ops);
  }
  return cur;
}

Result<uint64_t, SysError> create_tree_dirs(int root, const std::vector<DirFetchPlan::Components>& dirs) {
  FileOps& ops = default_file_ops();
  uint64_t created = 0;
  for (const auto& d : dirs) {
    auto first = ops.dup(root);
    if (!first.ok()) return err(first.error());
    UniqueFd cur(*first, ops);
    for (size_t i = 0; i < d.size(); ++i) {
      if (::mkdirat(cur.get(), d[i].c_str(), kTreeDirMode) == 0) {
        if (i + 1 == d.size()) ++created;
      } else if (errno != EEXIST) {
        return err(sys_failure("mkdirat", shown_path(d)));
      }
      auto next = ops.openat(cur.get(), d[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (!next.ok()) return err(next.error().at(shown_path(d)));
      cur = UniqueFd(*next, ops);
    }
  }
  return created;
}

struct OpenFile {
  UniqueFd fd;
  std::string shown;
};

Result<std::shared_ptr<OpenFile>, SysError> create_file(int root, const DirFetchPlan::File& f) {
  FileOps& ops = default_file_ops();
  ZEV_TRY_ASSIGN(UniqueFd dir, open_beneath(root, f.parent));
  const mode_t m = static_cast<mode_t>(f.mode & 0777);
  auto fd = ops.openat(dir.get(), f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m == 0 ? 0666 : m);
  auto shown = f.parent.empty() ? f.name : shown_path(f.parent) + "/" + f.name;
  if (!fd.ok()) return err(fd.error().at(shown));
  auto out = std::make_shared<OpenFile>();
  out->fd = UniqueFd(*fd, ops);
  out->shown = std::move(shown);
  return out;
}

// Writes a chunk at `offset`; an all-zero chunk is left as a hole (the
// length is set when the file is finished).
SysStatus write_chunk(const OpenFile& file, ByteSpan chunk, uint64_t offset) {
  if (all_zero(chunk)) return {};
  auto w = pwrite_all(file.fd.ops(), file.fd.get(), chunk, offset);
  if (!w.ok()) return err(w.error().at(file.shown));
  return {};
}

// The sender's permission bits, less the receiving user's umask: a holder
// cannot make a file group or world writable that the user would not.
SysStatus finish_file(OpenFile& file, uint64_t length, uint32_t mode, mode_t umask_bits) {
  FileOps& ops = file.fd.ops();
  if (auto t = ops.ftruncate(file.fd.get(), length); !t.ok()) return err(t.error().at(file.shown));
  const mode_t m = static_cast<mode_t>(mode & 0777);
  if (m != 0) {
    if (auto c = ops.fchmod(file.fd.get(), m & ~umask_bits & 0777); !c.ok()) return err(c.error().at(file.shown));
  }
  if (auto c = file.fd.close(); !c.ok()) return err(c.error().at(file.shown));
  return {};
}

SysStatus write_small(int root, const DirFetchPlan::File& f, ByteSpan content, mode_t umask_bits) {
  FileOps& ops = default_file_ops();
  ZEV_TRY_ASSIGN(UniqueFd dir, open_beneath(root, f.parent));
  return write_file_with_mode(ops, dir.get(), f.name, content, f.mode, umask_bits);
}

// Blocking jobs, built outside coroutine frames (see platform/runtime.h).
// They write through an open descriptor only and never name an entry: a
// job still running after its task was cancelled cannot add anything to a
// staging directory being removed.
asio::awaitable<Result<SysStatus, JoinError>> write_chunk_job(std::shared_ptr<OpenFile> file,
                                                              std::shared_ptr<const Bytes> chunk, uint64_t offset) {
  return spawn_blocking([file, chunk, offset] { return write_chunk(*file, *chunk, offset); });
}

DirTransferError job_error(const JoinError& e) { return DirTransferError::io(e.message); }

asio::awaitable<Result<uint64_t, DirTransferError>> fetch_file(ChunkFetcher fetch, std::shared_ptr<const UniqueFd> root,
                                                                DirFetchPlan::File f, FetchShares shares,
                                                                mode_t umask_bits) {
  if (f.ref.get<SmallBlobRef>()) {
    auto fetching = fetch_content(fetch, f.ref, std::move(shares), std::string(kTreeText));
    Result<Bytes, BlobError> got = co_await std::move(fetching);
    if (!got.ok()) co_return err(DirTransferError::blob(std::move(got).error()));
    const uint64_t n = got->size();
    if (n <= kInlineWriteMax) {
      auto w = write_small(root->get(), f, *got, umask_bits);
      if (!w.ok()) co_return err(DirTransferError::io(w.error()));
      co_return n;
    }
    // Larger: created here, its bytes written on the blocking pool.
    auto created = create_file(root->get(), f);
    if (!created.ok()) co_return err(DirTransferError::io(created.error()));
    std::shared_ptr<OpenFile> file = std::move(created).value();
    auto content = std::make_shared<const Bytes>(std::move(got).value());
    auto job = write_chunk_job(file, content, 0);
    Result<SysStatus, JoinError> w = co_await std::move(job);
    if (!w.ok()) co_return err(job_error(w.error()));
    if (!w->ok()) co_return err(DirTransferError::io(w->error()));
    auto done = finish_file(*file, n, f.mode, umask_bits);
    if (!done.ok()) co_return err(DirTransferError::io(done.error()));
    co_return n;
  }
  const auto& m = *f.ref.get<ManifestBlobRef>();
  auto created = create_file(root->get(), f);
  if (!created.ok()) co_return err(DirTransferError::io(created.error()));
  std::shared_ptr<OpenFile> file = std::move(created).value();
  std::vector<ByteArray<32>> hashes;
  hashes.reserve(m.chunks.size());
  for (const ChunkRef& c : m.chunks) hashes.push_back(c.hash);
  ChunkPipeline chunks(std::move(fetch), std::move(hashes), std::move(shares));
  uint64_t offset = 0;
  for (const ChunkRef& c : m.chunks) {
    auto stepping = chunks.next();
    std::optional<Result<Bytes, BlobError>> step = co_await std::move(stepping);
    if (!step) co_return err(DirTransferError::blob(BlobError::backend("dir fetch: chunk sequence ended early")));
    Result<Bytes, BlobError>& got = *step;
    if (!got.ok()) co_return err(DirTransferError::blob(std::move(got).error()));
    if (got->size() != c.size) {
      co_return err(DirTransferError::blob(BlobError::chunk_too_short(c.hash, offset, offset + c.size, got->size())));
    }
    auto chunk = std::make_shared<const Bytes>(std::move(got).value());
    auto job = write_chunk_job(file, chunk, offset);
    Result<SysStatus, JoinError> w = co_await std::move(job);
    if (!w.ok()) co_return err(job_error(w.error()));
    if (!w->ok()) co_return err(DirTransferError::io(w->error()));
    offset += c.size;
  }
  auto done = finish_file(*file, offset, f.mode, umask_bits);
  if (!done.ok()) co_return err(DirTransferError::io(done.error()));
  co_return offset;
}

// The open staging directory, shared by the fetch and its file tasks. A
// fetch that did not complete (cancelled from outside, say) leaves its
// removal to whichever of them lets go last: by then no task can still be
// writing below it.
struct StagingRoot {
  UniqueFd fd;
  UniqueFd parent;
  std::string name;
  FileLock lock;  // released after the removal below
  std::atomic<bool> keep{false};
  StagingRoot() = default;
  StagingRoot(const StagingRoot&) = delete;
  StagingRoot& operator=(const StagingRoot&) = delete;
  ~StagingRoot() {
    if (!keep.load() && parent.get() >= 0) remove_tree_at(parent.get(), name);
  }
};

// One file task, holding its permits until it ends.
JoinHandle<Result<uint64_t, DirTransferError>> spawn_file_task(ChunkFetcher fetch, std::shared_ptr<const UniqueFd> root,
                                                               DirFetchPlan::File f, FetchShares shares,
                                                               mode_t umask_bits, SemaphorePermit slot,
                                                               SemaphorePermit bytes) {
  auto task = [fetch = std::move(fetch), root = std::move(root), f = std::move(f), shares = std::move(shares),
               umask_bits, slot = std::move(slot),
               bytes = std::move(bytes)]() mutable -> asio::awaitable<Result<uint64_t, DirTransferError>> {
    auto running = fetch_file(fetch, root, f, shares, umask_bits);
    auto r = co_await std::move(running);
    slot = SemaphorePermit();
    bytes = SemaphorePermit();
    co_return r;
  };
  return spawn(std::move(task));
}

// The file tasks of one fetch; whatever is left of them is cancelled with it.
struct FileTasks : std::vector<JoinHandle<Result<uint64_t, DirTransferError>>> {
  FileTasks() = default;
  FileTasks(const FileTasks&) = delete;
  FileTasks& operator=(const FileTasks&) = delete;
  ~FileTasks() {
    for (auto& t : *this) t.abort();
  }
};

// A finished file task counted into the report, or its failure.
std::optional<DirTransferError> collect_file_task(Result<Result<uint64_t, DirTransferError>, JoinError> r,
                                                  FetchDirReport& report) {
  if (!r.ok()) return DirTransferError::blob(BlobError::backend("dir fetch task panicked: " + r.error().message));
  if (!r->ok()) return std::move(*r).error();
  ++report.files;
  report.bytes += **r;
  return std::nullopt;
}

bool exists_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One fetch's staging: a hidden directory beside the destination holding
// the fetch's lock and the tree being built. The tree alone moves into the
// destination's place, so the lock never becomes part of it.
//
//   <parent>/.<dest>.fetch_<16 hex>/lock   flock held while the fetch lives
//   <parent>/.<dest>.fetch_<16 hex>/tree/  becomes <dest>
//
// It is made under a ".pending_" name and renamed once its lock is held: a
// ".fetch_" directory without a held lock is a dead fetch's.
constexpr std::string_view kStagingWhat = "fetch";
constexpr std::string_view kPendingWhat = "pending";
constexpr const char* kStagingLock = "lock";
constexpr const char* kStagingTree = "tree";

struct Staging {
  UniqueFd parent;
  std::string parent_path;
  std::string name;  // of the outer directory
  UniqueFd outer;
  UniqueFd fd;  // the tree
  FileLock lock;
  std::string outer_path() const { return join_path(parent_path, name); }
  std::string path() const { return join_path(outer_path(), kStagingTree); }
};

std::string staging_name(const std::string& dest_name, std::string_view what, uint64_t value) {
  return fmt::format(".{}.{}_{:016x}", dest_name, what, value);
}

// The 16 hex digits after ".<dest>.<what>_", or false.
bool is_staging_name(std::string_view name, const std::string& dest_name, std::string_view what) {
  const std::string prefix = fmt::format(".{}.{}_", dest_name, what);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Staging, DirTransferError> make_staging(const std::string& parent, const std::string& dest_name) {
  FileOps& ops = default_file_ops();
  if (auto c = create_directories(ops, parent, 0777); !c.ok()) return err(DirTransferError::io(c.error()));
  auto pfd = open_fd(ops, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!pfd.ok()) return err(DirTransferError::io(pfd.error()));
  Staging s;
  s.parent = std::move(pfd).value();
  s.parent_path = parent;
  const int p = s.parent.get();
  for (int i = 0; i < kNameAttempts; ++i) {
    const uint64_t value = name_value();
    const std::string pending = staging_name(dest_name, kPendingWhat, value);
    const std::string name = staging_name(dest_name, kStagingWhat, value);
    if (exists_at(p, name)) continue;
    if (::mkdirat(p, pending.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return err(DirTransferError::io(sys_failure("mkdirat", join_path(parent, pending))));
    }
    auto fail = [&](SysError e) {
      remove_tree_at(p, pending);
      return err(DirTransferError::io(std::move(e)));
    };
    auto outer = ops.openat(p, pending, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!outer.ok()) return fail(outer.error().at(join_path(parent, pending)));
    s.outer = UniqueFd(*outer, ops);
    auto lock_fd = ops.openat(s.outer.get(), kStagingLock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!lock_fd.ok()) return fail(lock_fd.error().at(join_path(parent, pending)));
    auto locked = FileLock::lock(UniqueFd(*lock_fd, ops), LockMode::Exclusive, LockWait::TryOnce,
                                 join_path(join_path(parent, pending), kStagingLock));
    if (!locked.ok()) return fail(SysError{"flock", join_path(parent, pending), locked.error().sys.code});
    s.lock = std::move(locked).value();
    if (::mkdirat(s.outer.get(), kStagingTree, 0700) != 0) return fail(sys_failure("mkdirat", join_path(parent, pending)));
    auto tree = ops.openat(s.outer.get(), kStagingTree, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!tree.ok()) return fail(tree.error().at(join_path(parent, pending)));
    s.fd = UniqueFd(*tree, ops);
    if (::renameat(p, pending.c_str(), p, name.c_str()) != 0) return fail(sys_failure("rename", join_path(parent, pending)));
    s.name = name;
    return s;
  }
  return err(DirTransferError::io("fetch_dir: could not allocate a unique temp directory"));
}

// Removes what killed fetches of this destination left beside it: each
// ".fetch_" directory of this user whose lock no live fetch holds (or that
// has none), and each ".pending_" one whose lock can be taken. Anything
// else, another user's included, is left alone. Errors are ignored.
void remove_stale_staging(const std::string& parent, const std::string& dest_name) {
  FileOps& ops = default_file_ops();
  auto listed = ops.list_directory(parent);
  if (!listed.ok()) return;
  auto pfd = open_fd(ops, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!pfd.ok()) return;
  const int p = pfd->get();
  for (const DirEntry& e : *listed) {
    const bool staging = is_staging_name(e.name, dest_name, kStagingWhat);
    if (e.type != DirEntry::Type::Directory) continue;
    if (!staging && !is_staging_name(e.name, dest_name, kPendingWhat)) continue;
    auto outer = ops.openat(p, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!outer.ok()) continue;
    UniqueFd dir(*outer, ops);
    auto st = ops.fstat(dir.get());
    if (!st.ok() || st->uid != static_cast<uint32_t>(::geteuid())) continue;
    auto lock_fd = ops.openat(dir.get(), kStagingLock, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!lock_fd.ok()) {
      // A pending directory may be between its creation and its lock.
      if (staging && lock_fd.error().is(ENOENT)) remove_tree_at(p, e.name);
      continue;
    }
    auto locked = FileLock::lock(UniqueFd(*lock_fd, ops), LockMode::Exclusive, LockWait::TryOnce);
    if (!locked.ok()) continue;  // a live fetch
    remove_tree_at(p, e.name);
  }
}

// Room on the file system that will hold the tree, checked before staging
// exists: the files' declared bytes plus an allocation unit per entry (a
// directory's block, a file's last partial one), and an inode per entry.
// `parent` need not exist yet: its nearest existing ancestor answers.
Status<DirTransferError> check_room(const std::string& parent, const DirFetchPlan& plan) {
  FileOps& ops = default_file_ops();
  std::string at = parent;
  SysResult<FsSpace> space = ops.statvfs(at);
  for (int i = 0; i < 4096 && !space.ok() && space.error().is(ENOENT); ++i) {
    std::optional<std::string> up = parent_path(at);
    if (!up) break;
    at = up->empty() ? std::string(".") : *up;
    space = ops.statvfs(at);
  }
  if (!space.ok()) return err(DirTransferError::io(space.error()));
  // The staging directory, its lock and its tree come on top of the entries.
  const uint64_t entries = plan.files.size() + plan.dirs.size() + plan.links.size() + 3;
  uint64_t bytes = 0;
  for (const DirFetchPlan::File& f : plan.files) bytes = saturating_add(bytes, declared_size(f.ref));
  const uint64_t unit = std::max<uint64_t>(space->block_size, 1);
  const uint64_t overhead = entries > std::numeric_limits<uint64_t>::max() / unit ? std::numeric_limits<uint64_t>::max()
                                                                                  : entries * unit;
  bytes = saturating_add(bytes, overhead);
  const bool inodes_short = space->counts_inodes() && entries > space->free_inodes;
  if (bytes <= space->free_bytes && !inodes_short) return {};
  std::string text = fmt::format("not enough room for the tree in {}: it needs {} bytes and {} inodes; ", at, bytes,
                                 entries);
  text += space->counts_inodes()
              ? fmt::format("the file system has {} bytes and {} inodes free", space->free_bytes, space->free_inodes)
              : fmt::format("the file system has {} bytes free", space->free_bytes);
  return err(DirTransferError::io(std::move(text)));
}

Result<uint64_t, SysError> create_links(int root, const std::vector<DirFetchPlan::Link>& links) {
  uint64_t n = 0;
  for (const auto& l : links) {
    ZEV_TRY_ASSIGN(UniqueFd dir, open_beneath(root, l.parent));
    if (::symlinkat(l.target.c_str(), dir.get(), l.name.c_str()) != 0) {
      return err(sys_failure("symlinkat", l.parent.empty() ? l.name : shown_path(l.parent) + "/" + l.name));
    }
    ++n;
  }
  return n;
}

// Moves the staging directory into the destination's place, the previous
// destination set aside until then and put back if the move fails. The
// staging directory is gone (moved or removed) whatever the outcome.
Status<DirTransferError> replace_destination(Staging& s, const std::string& dest_name, const FetchDirHooks& hooks) {
  const int p = s.parent.get();
  const int o = s.outer.get();
  if (!exists_at(p, dest_name)) {
    if (::renameat(o, kStagingTree, p, dest_name.c_str()) != 0) {
      const SysError e = sys_failure("rename", join_path(s.parent_path, dest_name));
      remove_tree_at(p, s.name);
      return err(DirTransferError::io(e));
    }
    remove_tree_at(p, s.name);
    return {};
  }
  std::string backup;
  for (int i = 0; i < kNameAttempts && backup.empty(); ++i) {
    std::string candidate = hidden_name(dest_name, "replaced");
    if (!exists_at(p, candidate)) backup = std::move(candidate);
  }
  if (backup.empty()) {
    remove_tree_at(p, s.name);
    return err(DirTransferError::io("fetch_dir: could not allocate a backup path"));
  }
  if (::renameat(p, dest_name.c_str(), p, backup.c_str()) != 0) {
    const SysError e = sys_failure("rename", join_path(s.parent_path, dest_name));
    remove_tree_at(p, s.name);
    return err(DirTransferError::io(e));
  }
  if (hooks.before_replace) hooks.before_replace(s.path());
  if (::renameat(o, kStagingTree, p, dest_name.c_str()) != 0) {
    const SysError e = sys_failure("rename", s.path());
    (void)::renameat(p, backup.c_str(), p, dest_name.c_str());
    remove_tree_at(p, s.name);
    return err(DirTransferError::io(e));
  }
  remove_tree_at(p, s.name);
  remove_tree_at(p, backup);
  return {};
}

void announce(const FetchDirHooks& hooks, const std::string& path) {
  if (hooks.staging) hooks.staging(path);
}

}  // namespace

void remove_tree_at(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    (void)::unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) remove_tree_at(::dirfd(d), n);
  ::closedir(d);
  (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

Result<DirFetchPlan, DirTransferError> plan_dir_fetch(const DirManifest& manifest) {
  DirFetchPlan plan;
  struct Checked {
    std::vector<std::string> comps;
    FoldedPath folded;
  };
  std::vector<Checked> checked;
  checked.reserve(manifest.entries.size());
  LinkSet links;
  std::set<std::vector<std::string>> exact;
  std::map<FoldedPath, size_t> folded_uses;
  for (const ManifestEntry& e : manifest.entries) {
    ZEV_TRY_ASSIGN(auto comps, safe_components(e.path));
    if (!exact.insert(comps).second) {
      return err(DirTransferError::bad_manifest(fmt::format("entry {} appears more than once", e.path)));
    }
    FoldedPath folded;
    folded.reserve(comps.size());
    for (const auto& c : comps) folded.push_back(fold_component(c));
    ++folded_uses[folded];
    if (e.kind == ManifestEntry::Kind::Symlink) links.insert(folded);
    checked.push_back({std::move(comps), std::move(folded)});
  }
  std::set<DirFetchPlan::Components> dirs;
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& e = manifest.entries[i];
    const Checked& c = checked[i];
    if (!links.empty()) {
      FoldedPath prefix;
      for (size_t k = 0; k + 1 < c.folded.size(); ++k) {
        prefix.push_back(c.folded[k]);
        if (links.count(prefix)) return err(DirTransferError::unsafe_path(e.path));
      }
    }
    DirFetchPlan::Components parent(c.comps.begin(), c.comps.end() - 1);
    switch (e.kind) {
      case ManifestEntry::Kind::Dir:
        dirs.insert(c.comps);
        break;
      case ManifestEntry::Kind::File: {
        auto decoded = BlobRef::decode_frame(e.blob_ref);
        if (!decoded.ok()) return err(DirTransferError::blob(std::move(decoded).error()));
        if (!*decoded) return err(DirTransferError::bad_manifest(fmt::format("entry {} has no blob ref", e.path)));
        BlobRef ref = std::move(**decoded);
        if (ref.get<TreeBlobRef>()) return err(DirTransferError::blob(BlobError::backend(std::string(kTreeText))));
        const uint64_t permits = std::clamp<uint64_t>(declared_size(ref), 1, kChunkSize);
        if (!parent.empty()) dirs.insert(parent);
        plan.files.push_back({parent, c.comps.back(), std::move(ref), e.mode, permits});
        break;
      }
      case ManifestEntry::Kind::Symlink: {
        // Two entries one case-insensitive file system would make one:
        // which of them a link would replace is not ours to guess.
        if (folded_uses[c.folded] > 1) return err(DirTransferError::unsafe_path(e.path));
        ZEV_TRY(check_symlink(e.path, e.target, links));
        if (!parent.empty()) dirs.insert(parent);
        plan.links.push_back({parent, c.comps.back(), e.target});
        break;
      }
    }
  }
  plan.dirs.assign(dirs.begin(), dirs.end());
  return plan;
}

ChunkFetcher holder_chunk_fetcher(std::shared_ptr<ZoriNode> node, NodeId holder) {
  return [node, holder](const ByteArray<32>& hash) { return blob_transfer_control(node, holder, hash); };
}

asio::awaitable<Result<FetchDirReport, DirTransferError>> fetch_dir(ChunkFetcher fetch, BlobRef manifest_ref,
                                                                    std::string destination, uint64_t concurrency,
                                                                    FetchDirHooks hooks) {
  if (manifest_ref.get<TreeBlobRef>()) co_return err(DirTransferError::blob(BlobError::backend(std::string(kTreeText))));
  if (declared_size(manifest_ref) > kMaxDirManifestBytes) {
    co_return err(DirTransferError::bad_manifest(fmt::format("manifest size {} exceeds the limit of {} bytes",
                                                             declared_size(manifest_ref), kMaxDirManifestBytes)));
  }
  // The transfers of the whole fetch, manifest included, share one bound.
  auto transfers = std::make_shared<AsyncSemaphore>(kTransfersPerHolder);
  auto fetching = fetch_content(fetch, manifest_ref, FetchShares{transfers, nullptr}, std::string(kTreeText));
  Result<Bytes, BlobError> content = co_await std::move(fetching);
  if (!content.ok()) co_return err(DirTransferError::blob(std::move(content).error()));
  if (content->size() > kMaxDirManifestBytes) {
    co_return err(DirTransferError::bad_manifest(
        fmt::format("manifest size {} exceeds the limit of {} bytes", content->size(), kMaxDirManifestBytes)));
  }
  auto decoded = decode_dir_manifest(*content);
  content = Bytes();
  if (!decoded.ok()) co_return err(std::move(decoded).error());
  auto planned = plan_dir_fetch(*decoded);
  decoded = DirManifest();
  if (!planned.ok()) co_return err(std::move(planned).error());
  DirFetchPlan plan = std::move(planned).value();
  if (auto d = check_destination(destination); !d.ok()) co_return err(std::move(d).error());
  std::string parent = parent_path(destination).value_or("");
  if (parent.empty()) parent = ".";
  const std::string dest_name = file_name(destination);
  // What killed fetches left here is removed first: its room counts.
  remove_stale_staging(parent, dest_name);
  if (auto room = check_room(parent, plan); !room.ok()) co_return err(std::move(room).error());

  auto made = make_staging(parent, dest_name);
  if (!made.ok()) co_return err(std::move(made).error());
  Staging staging = std::move(made).value();
  announce(hooks, staging.outer_path());
  auto owner = std::make_shared<StagingRoot>();
  owner->fd = std::move(staging.fd);
  if (auto dup = default_file_ops().dup(staging.parent.get()); dup.ok()) owner->parent = UniqueFd(*dup, default_file_ops());
  owner->name = staging.name;
  owner->lock = std::move(staging.lock);
  std::shared_ptr<const UniqueFd> root(owner, &owner->fd);

  std::optional<DirTransferError> failure;
  const mode_t umask_bits = current_umask();
  FetchDirReport report;
  // A fetch cancelled from outside (a signal) takes its file tasks with it.
  FileTasks tasks;
  size_t awaited = 0;  // tasks joined so far, in manifest order
  auto dirs = create_tree_dirs(root->get(), plan.dirs);
  if (!dirs.ok()) {
    failure = DirTransferError::io(dirs.error());
  } else {
    report.dirs = *dirs;
    if (hooks.before_files) hooks.before_files(staging.path());
    AsyncSemaphore slots(static_cast<size_t>(concurrency == 0 ? kDefaultFetchConcurrency : concurrency));
    auto budget = std::make_shared<AsyncSemaphore>(kFetchByteBudget);
    const FetchShares shares{transfers, budget};
    tasks.reserve(std::min<size_t>(plan.files.size(), 4096));
    for (DirFetchPlan::File& f : plan.files) {
      auto slot_wait = slots.acquire(1);
      SemaphorePermit slot = co_await std::move(slot_wait);
      auto bytes_wait = budget->acquire(static_cast<size_t>(f.permits));
      SemaphorePermit bytes = co_await std::move(bytes_wait);
      // Collect what has ended, in order, so a failure stops the spawning.
      while (awaited < tasks.size() && tasks[awaited].is_finished() && !failure) {
        auto joining = tasks[awaited].join();
        auto r = co_await std::move(joining);
        ++awaited;
        failure = collect_file_task(std::move(r), report);
      }
      if (failure) break;
      tasks.push_back(spawn_file_task(fetch, root, std::move(f), shares, umask_bits, std::move(slot), std::move(bytes)));
    }
    while (awaited < tasks.size() && !failure) {
      auto joining = tasks[awaited].join();
      auto r = co_await std::move(joining);
      ++awaited;
      failure = collect_file_task(std::move(r), report);
    }
  }
  if (!failure) {
    auto links = create_links(root->get(), plan.links);
    if (!links.ok()) {
      failure = DirTransferError::io(links.error());
    } else {
      report.symlinks = *links;
    }
  }
  if (!failure) {
    // The top folder was made private for the fetch; with its content
    // complete it takes the rule of every folder of the tree. The staging
    // folder around it stays private until the swap.
    const mode_t top = static_cast<mode_t>(kTreeDirMode & ~umask_bits & 0777);
    if (auto c = default_file_ops().fchmod(root->get(), top); !c.ok()) {
      failure = DirTransferError::io(c.error().at(staging.path()));
    }
  }
  if (!failure && ::syncfs(root->get()) != 0) failure = DirTransferError::io(sys_failure("syncfs", staging.path()));
  if (failure) {
    // Every task has ended before staging goes: one still running could
    // create a file in a directory the removal has already emptied.
    for (size_t i = awaited; i < tasks.size(); ++i) tasks[i].abort();
    for (; awaited < tasks.size(); ++awaited) {
      auto joining = tasks[awaited].join();
      (void)co_await std::move(joining);
    }
    remove_tree_at(staging.parent.get(), staging.name);
    owner->keep = true;  // removed just now
    announce(hooks, "");
    co_return err(std::move(*failure));
  }
  owner->keep = true;  // moved into place, or removed, by the replace
  staging.lock = std::move(owner->lock);  // held until then
  owner.reset();
  root.reset();
  auto replaced = replace_destination(staging, dest_name, hooks);
  announce(hooks, "");
  if (!replaced.ok()) co_return err(std::move(replaced).error());
  if (::fsync(staging.parent.get()) != 0) co_return err(DirTransferError::io(sys_failure("fsync", staging.parent_path)));
  co_return report;
}

}  // namespace zev

#pragma GCC diagnostic pop
