/*
 * Forwards file calls to a base FileOps after passing them through check(), which counts and logs
 * the call and picks the fault, if one applies. Descriptor calls are matched by path, through a
 * table filled on open and dup and cleared on close. While power-loss tracking is on, calls that
 * change contents or names also save what is needed to undo them, fsync and fdatasync drop what
 * has become durable, and lose_power() undoes the rest. Two mutexes split the state: power_mu_
 * guards the undo data and mu_ the faults, counts, log and descriptor paths. Where both are
 * needed, power_mu_ is taken first. Internal bookkeeping calls base_ directly, so it never shows
 * up in the log or uses up a fault.
 */
#include "platform/faulty_file_ops.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/panic.h"

namespace zev {

// These names are the first word of each log entry. Variants that share an enumerator log alike,
// so openat appears as "open". The switch has no default, which lets the compiler warn when a new
// enumerator lacks a name; the return after it covers values outside the enum.
std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Close: return "close";
    case FileOp::Dup: return "dup";
    case FileOp::Write: return "write";
    case FileOp::Pwrite: return "pwrite";
    case FileOp::Read: return "read";
    case FileOp::Pread: return "pread";
    case FileOp::CopyFileRange: return "copy_file_range";
    case FileOp::Ftruncate: return "ftruncate";
    case FileOp::Fsync: return "fsync";
    case FileOp::Fdatasync: return "fdatasync";
    case FileOp::Fstat: return "fstat";
    case FileOp::Stat: return "stat";
    case FileOp::Lstat: return "lstat";
    case FileOp::Fchmod: return "fchmod";
    case FileOp::Statvfs: return "statvfs";
    case FileOp::GetStatusFlags: return "get_status_flags";
    case FileOp::SetStatusFlags: return "set_status_flags";
    case FileOp::Flock: return "flock";
    case FileOp::Rename: return "rename";
    case FileOp::Link: return "link";
    case FileOp::Unlink: return "unlink";
    case FileOp::Mkdir: return "mkdir";
    case FileOp::Rmdir: return "rmdir";
    case FileOp::ListDirectory: return "list_directory";
    case FileOp::Realpath: return "realpath";
    case FileOp::CurrentDirectory: return "current_directory";
  }
  return "?";
}

// The fault's own counter starts at zero here, so its call numbers run from the injection and not
// from the start of the test. After five writes, fail_nth(FileOp::Write, 2, ...) hits the seventh
// write overall.
void FaultyFileOps::inject(Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(Armed{std::move(fault), 0});
}

void FaultyFileOps::fail_nth(FileOp op, uint64_t n, int error) {
  inject(Fault{op, {}, n, 1, error, std::nullopt});
}

// First 1 with count 0 makes an open-ended range, so the fault stays active until clear_faults().
void FaultyFileOps::fail_path(FileOp op, std::string path, int error) {
  inject(Fault{op, std::move(path), 1, 0, error, std::nullopt});
}

void FaultyFileOps::fail_run(FileOp op, uint64_t first, uint64_t count, int error) {
  inject(Fault{op, {}, first, count, error, std::nullopt});
}

// Applies to write() only: pwrite() is counted under its own FileOp. The error of 0 is never
// reported, because match() looks at short_transfer first.
void FaultyFileOps::short_write_nth(uint64_t n, size_t bytes) {
  inject(Fault{FileOp::Write, {}, n, 1, 0, bytes});
}

// A fault with a delay never fails the call; match() handles it apart from the failing ones.
void FaultyFileOps::delay_nth(FileOp op, std::string path, uint64_t n, std::chrono::milliseconds delay) {
  Fault f{op, std::move(path), n, 1, 0, std::nullopt};
  f.delay = delay;
  inject(std::move(f));
}

void FaultyFileOps::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

void FaultyFileOps::set_space(std::optional<FsSpace> space) {
  std::lock_guard<std::mutex> g(mu_);
  space_ = space;
}

// Looks up with find() because operator[] would insert an entry, which a const method cannot do.
uint64_t FaultyFileOps::calls(FileOp op) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FaultyFileOps::log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void FaultyFileOps::clear_log() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
  calls_.clear();
}

// Callers must not hold mu_ here, since match() locks it.
FaultyFileOps::Hit FaultyFileOps::check(FileOp op, const std::string& path,
                                        const std::string& second) {
  Hit hit = match(op, path, second);
  // Outside the lock: calls on other threads go on meanwhile.
  if (hit.delay.count() > 0) std::this_thread::sleep_for(hit.delay);
  return hit;
}

// Counting and logging come before any decision, so calls that are made to fail are in the log and
// in calls() too. An empty path, as for a descriptor that was not opened through this object, logs
// just the operation name and can match only faults without a path.
FaultyFileOps::Hit FaultyFileOps::match(FileOp op, const std::string& path,
                                        const std::string& second) {
  std::lock_guard<std::mutex> g(mu_);
  ++calls_[op];
  std::string entry(file_op_name(op));
  if (!path.empty()) entry += " " + path;
  if (!second.empty()) entry += " " + second;
  log_.push_back(std::move(entry));
  Hit hit;
  // With n = 2, the first two calls after arming pass and the third sets cut_, because 3 > 2. The
  // flag then stays set until lose_power(), even if the cut is armed again.
  if (cut_after_ && ++since_arm_ > *cut_after_) cut_ = true;
  // A cut overrides the injected faults, and their counters stand still while it lasts.
  if (cut_) {
    hit.fail = true;
    hit.error = EIO;
    return hit;
  }
  for (auto& a : faults_) {
    const Fault& f = a.fault;
    if (f.op != op) continue;
    if (!f.path.empty() && f.path != path && f.path != second) continue;
    // Counted for every matching fault, even when an earlier one has already decided the outcome,
    // so the faults' call numbers do not depend on each other.
    ++a.seen;
    // With first = 3 and count = 2, calls 3 and 4 are in range and call 5 is not, since 5 < 3 + 2
    // is false.
    bool in_range = a.seen >= f.first && (f.count == 0 || a.seen < f.first + f.count);
    if (in_range && f.delay) {
      // Several delays on one call do not add up; the longest wins. Going on with the loop lets
      // another fault still fail or shorten the delayed call.
      hit.delay = std::max(hit.delay, *f.delay);
      continue;
    }
    // Among failures and short transfers, the one injected first wins.
    if (in_range && !hit.fail && !hit.short_transfer) {
      if (f.short_transfer) {
        hit.short_transfer = f.short_transfer;
      } else {
        hit.fail = true;
        hit.error = f.error;
      }
    }
  }
  return hit;
}

// Returns an empty string for an unknown descriptor. The result is a copy, so it stays valid after
// another thread forgets the descriptor.
std::string FaultyFileOps::fd_path(int fd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

// Gives the *at calls a path that faults, the log and the undo records can use. Absolute paths and
// AT_FDCWD need no base, and with an unknown dirfd the path is returned as given.
std::string FaultyFileOps::at_path(int dirfd, const std::string& path) const {
  if (dirfd == AT_FDCWD || (!path.empty() && path.front() == '/')) return path;
  std::string base = fd_path(dirfd);
  return base.empty() ? path : join_path(base, path);
}

// Overwrites an older entry, because the system reuses descriptor numbers.
void FaultyFileOps::remember(int fd, std::string path) {
  std::lock_guard<std::mutex> g(mu_);
  fd_paths_[fd] = std::move(path);
}

void FaultyFileOps::forget(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  fd_paths_.erase(fd);
}

namespace {

// Makes directory names comparable as strings: "a//" becomes "a", while "/" keeps its only
// character.
std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The result is compared as text with the path a directory was opened by, so both have to be
// spelled alike. A path with no parent part belongs to ".", which is also how its directory must
// be opened for an fsync to count.
std::string directory_of(const std::string& path) {
  auto parent = parent_path(path);
  return parent && !parent->empty() ? without_trailing_slashes(*parent) : std::string(".");
}

}  // namespace

// Releases the restore descriptors of snapshots that neither a flush nor lose_power() has closed.
// Nothing is undone here.
FaultyFileOps::~FaultyFileOps() {
  for (auto& [key, snap] : snapshots_) (void)base_.close(snap.restore_fd);
}

void FaultyFileOps::track_power_loss(std::string stash_dir) {
  std::lock_guard<std::mutex> g(power_mu_);
  stash_dir_ = std::move(stash_dir);
  tracking_ = true;
}

void FaultyFileOps::cut_power_after(uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  cut_after_ = n;
  since_arm_ = 0;
}

bool FaultyFileOps::power_cut() const {
  std::lock_guard<std::mutex> g(mu_);
  return cut_;
}

// Callers test owns_lock() to learn whether the mode is on. The first check keeps untracked calls
// from taking the mutex; the second is needed because lose_power() may end the mode while this
// thread waits for it. Holding the lock for the whole call keeps the saved state and the change it
// belongs to together.
std::unique_lock<std::mutex> FaultyFileOps::power_guard() {
  if (!tracking_.load(std::memory_order_acquire)) return {};
  std::unique_lock<std::mutex> g(power_mu_);
  if (!tracking_.load(std::memory_order_acquire)) return {};
  return g;
}

// Takes ownership of restore_fd: it is either stored with the snapshot or closed here. The caller
// holds power_mu_.
void FaultyFileOps::keep_snapshot(int restore_fd) {
  auto st = base_.fstat(restore_fd);
  if (!st.ok()) bug("FaultyFileOps: fstat of a tracked file failed");
  const auto key = std::make_pair(st->dev, st->ino);
  // An existing snapshot must stay. It holds the contents as of the last flush, and replacing it
  // after a second write would make the first, unflushed write look durable.
  if (!st->is_regular() || snapshots_.contains(key)) {
    (void)base_.close(restore_fd);
    return;
  }
  FileSnapshot snap;
  snap.restore_fd = restore_fd;
  uint8_t buf[16384];
  for (uint64_t at = 0;;) {
    auto n = base_.pread(restore_fd, MutableByteSpan(buf, sizeof buf), at);
    if (!n.ok()) bug("FaultyFileOps: reading a tracked file failed");
    if (*n == 0) break;
    snap.content.insert(snap.content.end(), buf, buf + *n);
    at += *n;
  }
  snapshots_.emplace(key, std::move(snap));
}

// Must run before the contents change. The lookup by device and inode makes repeated writes cheap
// and finds the same file through another name or descriptor; pipes and other non-regular files
// are left out.
void FaultyFileOps::snapshot_fd(int fd) {
  auto st = base_.fstat(fd);
  if (!st.ok() || !st->is_regular() || snapshots_.contains(std::make_pair(st->dev, st->ino))) return;
  // A descriptor of its own: the caller's may be write-only or go away.
  auto again = base_.open("/proc/self/fd/" + std::to_string(fd), O_RDWR | O_CLOEXEC, 0);
  if (!again.ok()) bug("FaultyFileOps: cannot reopen a tracked file for power-loss restore");
  keep_snapshot(*again);
}

// Serves opens with O_TRUNC, where the old contents are gone by the time the caller has a
// descriptor. O_NOFOLLOW makes a symbolic link fail to open, and then no snapshot is taken.
void FaultyFileOps::snapshot_path(const std::string& path) {
  auto fd = base_.open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (!fd.ok()) return;
  keep_snapshot(*fd);
}

// A hard link keeps the inode alive after its name is removed or replaced, without copying data.
// That is why the stash directory must be on the same file system, and why callers leave out
// directories, which cannot be hard-linked.
std::string FaultyFileOps::stash(const std::string& path) {
  const std::string kept = join_path(stash_dir_, "stash-" + std::to_string(++stash_seq_));
  if (!base_.link(path, kept).ok()) bug("FaultyFileOps: cannot stash " + path + " for power-loss restore");
  return kept;
}

// Call this only after the change has succeeded. Renaming "a/x" to "b/y" waits for both "a" and
// "b"; after an fsync of "a" alone, "b" remains in the set and the rename would still be undone.
// Within one directory the set holds a single name.
void FaultyFileOps::record(DirChange change) {
  change.unflushed.insert(directory_of(change.path));
  if (change.kind == DirChange::Kind::Rename) change.unflushed.insert(directory_of(change.to));
  changes_.push_back(std::move(change));
}

// Flushing a directory strikes it from the changes waiting for it, and a change with nothing left
// to wait for is durable. Flushing a file drops its snapshot, so the next write takes a new one
// with the contents just made durable. The two are independent: a new file whose directory was
// flushed, but not the file itself, survives empty.
void FaultyFileOps::flushed(int fd) {
  auto st = base_.fstat(fd);
  if (!st.ok()) return;
  if (st->is_directory()) {
    const std::string dir = without_trailing_slashes(fd_path(fd));
    for (auto& c : changes_) c.unflushed.erase(dir);
    return;
  }
  auto it = snapshots_.find(std::make_pair(st->dev, st->ino));
  if (it == snapshots_.end()) return;
  (void)base_.close(it->second.restore_fd);
  snapshots_.erase(it);
}

// Contents are restored through the kept descriptors, which works whatever name the file has now,
// or if it has only a stash link left.
void FaultyFileOps::lose_power() {
  std::lock_guard<std::mutex> g(power_mu_);
  // File contents go back to what the last fsync saw.
  for (auto& [key, snap] : snapshots_) {
    // Written over, then cut: a truncation to zero would make ext4 push the
    // file to the device at close.
    (void)pwrite_all(base_, snap.restore_fd, snap.content, 0);
    (void)base_.ftruncate(snap.restore_fd, snap.content.size());
    (void)base_.close(snap.restore_fd);
  }
  // The descriptors were closed above, so the entries must go or the destructor would close those
  // numbers again.
  snapshots_.clear();
  // Directory changes not yet flushed are undone, latest first.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    // The reverse order matters when changes build on each other. After creating "t" and renaming
    // it to "f", undoing the rename brings "t" back and undoing the creation then removes it; the
    // other way round, "t" would be left behind.
    const DirChange& c = *it;
    if (c.unflushed.empty()) continue;
    switch (c.kind) {
      case DirChange::Kind::Create: (void)base_.unlink(c.path); break;
      case DirChange::Kind::Mkdir: (void)remove_tree(base_, c.path); break;
      case DirChange::Kind::Rename:
        (void)base_.rename(c.to, c.path);
        // Comes after the rename back, because link fails while the name c.to is still taken.
        if (!c.stash.empty()) (void)base_.link(c.stash, c.to);
        break;
      case DirChange::Kind::Unlink:
        if (!c.stash.empty()) (void)base_.link(c.stash, c.path);
        break;
      case DirChange::Kind::Rmdir: (void)base_.mkdir(c.path, c.mode); break;
    }
  }
  // Covers durable changes too, since their stash links were kept until now. A file that was
  // linked back above keeps its contents under its restored name.
  for (const auto& c : changes_) {
    if (!c.stash.empty()) (void)base_.unlink(c.stash);
  }
  changes_.clear();
  tracking_ = false;
  std::lock_guard<std::mutex> g2(mu_);
  cut_after_.reset();
  since_arm_ = 0;
  cut_ = false;
}

// Returns from the enclosing method when a fault applies. path_expr is evaluated twice, so it must
// have no side effects, and __VA_OPT__ drops the comma when there is no second path. It ignores
// short transfers, so calls that support them use check() directly.
#define ZEV_FAULT_CHECK(op_enum, name, path_expr, ...)                  \
  do {                                                                  \
    Hit hit = check(op_enum, path_expr __VA_OPT__(, ) __VA_ARGS__);     \
    if (hit.fail) return err(SysError{name, path_expr, hit.error});     \
  } while (0)

// The guard comes first so that the existence check, the open and the record form one step for
// other tracked calls.
SysResult<int> FaultyFileOps::open(const std::string& path, int flags, mode_t mode) {
  auto guard = power_guard();
  ZEV_FAULT_CHECK(FileOp::Open, "open", path);
  const bool track = guard.owns_lock() && (flags & O_DIRECTORY) == 0;
  // Has to be asked before the open, since afterwards a created file looks the same as one that
  // was there already.
  const bool existed = track && base_.lstat(path).ok();
  if (track && existed && (flags & O_TRUNC) != 0) snapshot_path(path);
  ZEV_TRY_ASSIGN(int fd, base_.open(path, flags, mode));
  remember(fd, path);
  // The snapshot of the new file is empty, so data written later is lost unless the file itself is
  // flushed.
  if (track && !existed && (flags & O_CREAT) != 0) {
    record(DirChange{DirChange::Kind::Create, path, {}, {}, 0, {}});
    snapshot_fd(fd);
  }
  return fd;
}

// The base gets the original dirfd and path, while faults and undo records use the joined path.
SysResult<int> FaultyFileOps::openat(int dirfd, const std::string& path, int flags, mode_t mode) {
  auto guard = power_guard();
  std::string full = at_path(dirfd, path);
  ZEV_FAULT_CHECK(FileOp::Open, "open", full);
  const bool track = guard.owns_lock() && (flags & O_DIRECTORY) == 0;
  const bool existed = track && base_.lstat(full).ok();
  if (track && existed && (flags & O_TRUNC) != 0) snapshot_path(full);
  ZEV_TRY_ASSIGN(int fd, base_.openat(dirfd, path, flags, mode));
  remember(fd, full);
  if (track && !existed && (flags & O_CREAT) != 0) {
    record(DirChange{DirChange::Kind::Create, full, {}, {}, 0, {}});
    snapshot_fd(fd);
  }
  return fd;
}

SysStatus FaultyFileOps::close(int fd) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::Close, p);
  // Forgotten before the real close: once the number is free, another thread's open may get it,
  // and a later forget() would erase that new entry.
  forget(fd);
  // Like Linux, a failing close still releases the descriptor.
  auto r = base_.close(fd);
  if (hit.fail) return err(SysError{"close", p, hit.error});
  return r;
}

// The duplicate takes over the path, so faults on that path match calls through either descriptor.
SysResult<int> FaultyFileOps::dup(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Dup, "dup", p);
  ZEV_TRY_ASSIGN(int d, base_.dup(fd));
  remember(d, p);
  return d;
}

SysResult<size_t> FaultyFileOps::write(int fd, ByteSpan data) {
  auto guard = power_guard();
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::Write, p);
  if (hit.fail) return err(SysError{"write", p, hit.error});
  // Only shortens: a limit of 4 turns a 10-byte write into 4 bytes and leaves a 3-byte write
  // alone. The base's result then tells the caller how much was written.
  if (hit.short_transfer) data = data.first(std::min(*hit.short_transfer, data.size()));
  if (guard.owns_lock()) snapshot_fd(fd);
  return base_.write(fd, data);
}

SysResult<size_t> FaultyFileOps::pwrite(int fd, ByteSpan data, uint64_t offset) {
  auto guard = power_guard();
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::Pwrite, p);
  if (hit.fail) return err(SysError{"pwrite", p, hit.error});
  if (hit.short_transfer) data = data.first(std::min(*hit.short_transfer, data.size()));
  if (guard.owns_lock()) snapshot_fd(fd);
  return base_.pwrite(fd, data, offset);
}

SysResult<size_t> FaultyFileOps::read(int fd, MutableByteSpan buf) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Read, "read", p);
  return base_.read(fd, buf);
}

SysResult<size_t> FaultyFileOps::pread(int fd, MutableByteSpan buf, uint64_t offset) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Pread, "pread", p);
  return base_.pread(fd, buf, offset);
}

// Both paths can match a fault, but errors name the destination. The check comes before the test
// for kernel copy support, so a call that ends in ENOSYS is counted and logged as well. Only the
// output file changes, so only it gets a snapshot.
SysResult<size_t> FaultyFileOps::copy_file_range(int in, uint64_t in_offset, int out, size_t length) {
  auto guard = power_guard();
  std::string from = fd_path(in);
  std::string to = fd_path(out);
  Hit hit = check(FileOp::CopyFileRange, from, to);
  if (hit.fail) return err(SysError{"copy_file_range", to, hit.error});
  if (hit.short_transfer) length = std::min(*hit.short_transfer, length);
  auto* kernel = dynamic_cast<KernelCopy*>(&base_);
  if (kernel == nullptr) return err(SysError{"copy_file_range", to, ENOSYS});
  if (guard.owns_lock()) snapshot_fd(out);
  return kernel->copy_file_range(in, in_offset, out, length);
}

SysStatus FaultyFileOps::ftruncate(int fd, uint64_t length) {
  auto guard = power_guard();
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Ftruncate, "ftruncate", p);
  if (guard.owns_lock()) snapshot_fd(fd);
  return base_.ftruncate(fd, length);
}

// An injected failure returns before flushed(), so a failed fsync makes nothing durable.
SysStatus FaultyFileOps::fsync(int fd) {
  auto guard = power_guard();
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fsync, "fsync", p);
  if (guard.owns_lock()) {
    flushed(fd);
    return {};
  }
  return base_.fsync(fd);
}

SysStatus FaultyFileOps::fdatasync(int fd) {
  auto guard = power_guard();
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fdatasync, "fdatasync", p);
  if (guard.owns_lock()) {
    flushed(fd);
    return {};
  }
  return base_.fdatasync(fd);
}

SysResult<FileStat> FaultyFileOps::fstat(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fstat, "fstat", p);
  return base_.fstat(fd);
}

SysResult<FileStat> FaultyFileOps::stat(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Stat, "stat", path);
  return base_.stat(path);
}

SysResult<FileStat> FaultyFileOps::lstat(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Lstat, "lstat", path);
  return base_.lstat(path);
}

SysStatus FaultyFileOps::fchmod(int fd, mode_t mode) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fchmod, "fchmod", p);
  return base_.fchmod(fd, mode);
}

SysResult<FsSpace> FaultyFileOps::statvfs(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Statvfs, "statvfs", path);
  // A missing path still fails as it would.
  SysResult<FsSpace> real = base_.statvfs(path);
  // Locked only after the base call, so mu_ is not held during file system work.
  std::lock_guard<std::mutex> g(mu_);
  if (real.ok() && space_) return *space_;
  return real;
}

// The log entry says "get_status_flags", but the error names the system call, "fcntl".
SysResult<int> FaultyFileOps::get_status_flags(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::GetStatusFlags, "fcntl", p);
  return base_.get_status_flags(fd);
}

SysStatus FaultyFileOps::set_status_flags(int fd, int flags) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::SetStatusFlags, "fcntl", p);
  return base_.set_status_flags(fd, flags);
}

SysStatus FaultyFileOps::flock(int fd, int operation) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Flock, "flock", p);
  return base_.flock(fd, operation);
}

// An existing target is stashed first, because the rename would drop its name. If the rename then
// fails, the stash link is removed and nothing is recorded.
SysStatus FaultyFileOps::rename(const std::string& from, const std::string& to) {
  auto guard = power_guard();
  ZEV_FAULT_CHECK(FileOp::Rename, "rename", from, to);
  if (!guard.owns_lock()) return base_.rename(from, to);
  auto target = base_.lstat(to);
  const std::string kept = target.ok() && !target->is_directory() ? stash(to) : std::string();
  auto r = base_.rename(from, to);
  if (!r.ok()) {
    if (!kept.empty()) (void)base_.unlink(kept);
    return r;
  }
  record(DirChange{DirChange::Kind::Rename, from, to, kept, 0, {}});
  return r;
}

SysStatus FaultyFileOps::renameat(int from_dirfd, const std::string& from, int to_dirfd,
                                  const std::string& to) {
  auto guard = power_guard();
  std::string f = at_path(from_dirfd, from);
  std::string t = at_path(to_dirfd, to);
  ZEV_FAULT_CHECK(FileOp::Rename, "rename", f, t);
  if (!guard.owns_lock()) return base_.renameat(from_dirfd, from, to_dirfd, to);
  auto target = base_.lstat(t);
  const std::string kept = target.ok() && !target->is_directory() ? stash(t) : std::string();
  auto r = base_.renameat(from_dirfd, from, to_dirfd, to);
  if (!r.ok()) {
    if (!kept.empty()) (void)base_.unlink(kept);
    return r;
  }
  record(DirChange{DirChange::Kind::Rename, f, t, kept, 0, {}});
  return r;
}

SysStatus FaultyFileOps::link(const std::string& existing, const std::string& new_path) {
  auto guard = power_guard();
  ZEV_FAULT_CHECK(FileOp::Link, "link", existing, new_path);
  auto r = base_.link(existing, new_path);
  // Recorded as a creation: undoing it removes the new name and leaves the existing one alone.
  if (r.ok() && guard.owns_lock()) record(DirChange{DirChange::Kind::Create, new_path, {}, {}, 0, {}});
  return r;
}

SysStatus FaultyFileOps::unlink(const std::string& path) {
  auto guard = power_guard();
  ZEV_FAULT_CHECK(FileOp::Unlink, "unlink", path);
  if (!guard.owns_lock()) return base_.unlink(path);
  auto st = base_.lstat(path);
  const std::string kept = st.ok() && !st->is_directory() ? stash(path) : std::string();
  auto r = base_.unlink(path);
  if (!r.ok()) {
    if (!kept.empty()) (void)base_.unlink(kept);
    return r;
  }
  record(DirChange{DirChange::Kind::Unlink, path, {}, kept, 0, {}});
  return r;
}

// AT_REMOVEDIR decides which kind of change is recorded. A directory needs no stash, as it must be
// empty to be removed and can be made again from its mode.
SysStatus FaultyFileOps::unlinkat(int dirfd, const std::string& path, int flags) {
  auto guard = power_guard();
  std::string full = at_path(dirfd, path);
  ZEV_FAULT_CHECK(FileOp::Unlink, "unlink", full);
  if (!guard.owns_lock()) return base_.unlinkat(dirfd, path, flags);
  auto st = base_.lstat(full);
  const bool dir = (flags & AT_REMOVEDIR) != 0;
  const std::string kept = !dir && st.ok() && !st->is_directory() ? stash(full) : std::string();
  auto r = base_.unlinkat(dirfd, path, flags);
  if (!r.ok()) {
    if (!kept.empty()) (void)base_.unlink(kept);
    return r;
  }
  if (dir) {
    // The permissions come from the lstat made before the removal; 0700 stands in when that
    // failed.
    record(DirChange{DirChange::Kind::Rmdir, full, {}, {}, st.ok() ? st->permissions() : 0700, {}});
  } else {
    record(DirChange{DirChange::Kind::Unlink, full, {}, kept, 0, {}});
  }
  return r;
}

SysStatus FaultyFileOps::mkdir(const std::string& path, mode_t mode) {
  auto guard = power_guard();
  ZEV_FAULT_CHECK(FileOp::Mkdir, "mkdir", path);
  auto r = base_.mkdir(path, mode);
  // Undone with remove_tree(), so anything still inside the directory goes with it.
  if (r.ok() && guard.owns_lock()) record(DirChange{DirChange::Kind::Mkdir, path, {}, {}, 0, {}});
  return r;
}

SysStatus FaultyFileOps::rmdir(const std::string& path) {
  auto guard = power_guard();
  ZEV_FAULT_CHECK(FileOp::Rmdir, "rmdir", path);
  if (!guard.owns_lock()) return base_.rmdir(path);
  // Read before the removal, when the mode can still be found out.
  auto st = base_.lstat(path);
  auto r = base_.rmdir(path);
  if (r.ok()) record(DirChange{DirChange::Kind::Rmdir, path, {}, {}, st.ok() ? st->permissions() : 0700, {}});
  return r;
}

SysResult<std::vector<DirEntry>> FaultyFileOps::list_directory(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::ListDirectory, "opendir", path);
  return base_.list_directory(path);
}

SysResult<std::string> FaultyFileOps::realpath(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Realpath, "realpath", path);
  return base_.realpath(path);
}

SysResult<std::string> FaultyFileOps::current_directory() {
  ZEV_FAULT_CHECK(FileOp::CurrentDirectory, "getcwd", std::string());
  return base_.current_directory();
}

#undef ZEV_FAULT_CHECK

}  // namespace zev
