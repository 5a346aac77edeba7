// The file side of `vuvor`: writing a snapshot file and restoring a store
// from one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "cli/commands/vuvor.h"
#include "cli/output/printer.h"
#include "cli/output/progress.h"
#include "core/hulvo/disk.h"
#include "core/vuvor/restore.h"
#include "platform/durable_write.h"
#include "platform/file_ops.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {
// This is 4 GiB (4 * 2^30). The check below refuses sizes greater than this, so a file of exactly
// 4294967296 bytes is still accepted.
constexpr uint64_t kSnapshotMaxBytes = 4294967296ull;

// Cuts at the last slash: "a/b.bin" gives "a" and "/b.bin" gives "/". A bare "b.bin" gives an
// empty string, which callers must read as "no directory to create or flush", not as a path.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string os_text(const SysError& e) { return errno_text(e.code); }

// Reads of the snapshot file go in pieces of this size, so that a large
// state moves the progress bar.
constexpr size_t kReadPiece = size_t{1} << 20;

// isatty returns 1 for a terminal and 0 otherwise, so a pipe, a redirected file or a closed
// descriptor counts as no terminal.
bool progress_shown(std::optional<OutputFormat> format) {
  return progress_wanted(false, format, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1);
}

// Creates the temporary file exclusively, writes and fully flushes it. A
// file that could not be finished is removed: nothing half-written stays.
SysStatus write_temp(const std::string& tmp, const VuvOrSnapshotWriter& writer, ProgressDisplay& progress) {
  // O_EXCL makes the open fail when the name already exists. That failure returns at once, before
  // the cleanup below is reached, so a file this call did not create is not unlinked.
  FileOps& ops = default_file_ops();
  // Memories can be private: owner-only, whatever the umask.
  ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const int raw = fd.get();
  // The writer hands over the encoded bytes piece by piece. A failed write leaves the callback as
  // an error and skips the progress step, so the bar counts bytes that were really written.
  SysStatus st = writer.write([&](ByteSpan piece) -> SysStatus {
    ZEV_TRY(write_all(ops, raw, piece));
    progress.advance(piece.size());
    return {};
  });
  // The order matters: flush, then close, and each step runs only if the one before it succeeded.
  // The caller renames after this returns, so the final name cannot appear over data that was not
  // flushed.
  if (st.ok()) st = full_flush(ops, fd.get());
  if (st.ok()) st = ops.close(fd.release());
  if (!st.ok()) {
    // After a failed write or flush the descriptor is still open and is closed here. After a
    // failed close it was already given up by release(), so it is not closed twice.
    fd.reset();
    (void)ops.unlink(tmp);
  }
  return st;
}

// Runs on the blocking pool. The bytes go to a temporary name in the same directory as `out` and
// are then renamed over it. Staying in one directory keeps the rename within one file system,
// where it replaces an older snapshot in a single step: a reader of `out` sees the old file or the
// new one, not a mixture.
Status<CliError> write_snapshot_steps(const std::string& out, const VuvOrSnapshotWriter& bytes,
                                      ProgressDisplay& progress) {
  FileOps& ops = default_file_ops();
  const std::string parent = parent_of(out);
  if (!parent.empty()) {
    // The process umask narrows 0777 for directories made here. The privacy of the snapshot rests
    // on the 0600 mode of the file itself, not on its parent directory.
    SysStatus made = create_directories(ops, parent, 0777);
    if (!made.ok()) {
      return err(cli_error("failed to create parent directory " + parent + ": " + os_text(made.error()), kExitFailure));
    }
  }
  // The pid keeps two processes writing the same `out` at the same time on separate temporary
  // files; the later rename wins.
  const std::string tmp = snapshot_temp_path(out, static_cast<long>(::getpid()));
  SysStatus written = write_temp(tmp, bytes, progress);
  if (!written.ok()) return err(cli_error("write snapshot tmp " + tmp + ": " + os_text(written.error()), kExitFailure));
  SysStatus renamed = ops.rename(tmp, out);
  if (!renamed.ok()) {
    std::thread([tmp] { (void)default_file_ops().unlink(tmp); }).detach();
    return err(cli_error("rename snapshot tmp " + tmp + " -> " + out + ": " + os_text(renamed.error()), kExitFailure));
  }
  // A failed directory flush leaves the file in place; it is not reported.
  if (!parent.empty()) (void)flush_directory(ops, parent);
  return {};
}

// The job takes shared ownership of the writer and the progress display, so both live until it has
// finished with them. The result has two layers: the outer error says the job itself broke down,
// the inner one is the ordinary outcome of the steps.
asio::awaitable<Result<Status<CliError>, JoinError>> snapshot_steps_on_pool(
    std::string out, std::shared_ptr<const VuvOrSnapshotWriter> writer, std::shared_ptr<ProgressDisplay> progress) {
  return spawn_blocking([out = std::move(out), writer = std::move(writer), progress = std::move(progress)] {
    return write_snapshot_steps(out, *writer, *progress);
  });
}

// An opened snapshot file, read where it lies: its size at the open, where
// its parts are, and the first read failure.
struct SnapshotFile {
  // Stays open from the check to the seeding. Both phases read through this one descriptor, so
  // replacing the path in between does not switch the restore to another file.
  UniqueFd fd;
  // Taken once from fstat and used as the upper bound of every later read.
  uint64_t size = 0;
  VuvOrSnapshotPlaces places;
  // Set by the source callback and not cleared by it. Callers test it before the decoder's own
  // result, because a disk error also surfaces there as a snapshot error and would otherwise be
  // reported as invalid data.
  std::optional<SysError> read_error;

  // Only the bytes the file was sized at are read: a file growing meanwhile
  // cannot take the read past the ceiling.
  VuvOrSnapshotSource source(ProgressDisplay& progress) {
    // The callback keeps `this` and a reference to the progress display, so it must not outlive
    // either of them.
    return [this, &progress](uint64_t at, MutableByteSpan out, size_t& given) -> Status<VuvOrError> {
      FileOps& ops = default_file_ops();
      given = 0;
      // Clamps the request to the recorded size. With size 100, a 64-byte request at 90 gives 10.
      // At 120 the inner min turns the offset into 100, so the result is 0 and the unsigned
      // subtraction cannot wrap.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size - std::min(at, size)));
      while (given < want) {
        // pread takes an explicit offset and leaves the file position alone, so calls do not
        // depend on each other's order. A request for 2.5 MiB runs as pieces of 1, 1 and 0.5 MiB
        // when no read comes back short.
        SysResult<size_t> n = ops.pread(fd.get(), out.subspan(given, std::min(kReadPiece, want - given)), at + given);
        if (!n.ok() && n.error().is(EINTR)) continue;
        if (!n.ok()) {
          read_error = std::move(n).error();
          return err(VuvOrError::snapshot(os_text(*read_error)));
        }
        // End of file before the recorded size means the file shrank after it was opened. This is
        // not a read error: the caller learns of the shortfall from `given` being less than it
        // asked for.
        if (*n == 0) break;
        given += *n;
        progress.advance(*n);
      }
      return {};
    };
  }
};

// Opens the file, finds its parts and checks them with the decoder's rules
// and texts, a piece at a time: no state is held in memory.
Result<std::shared_ptr<SnapshotFile>, CliError> open_snapshot_file(const std::string& from, bool show_progress) {
  FileOps& ops = default_file_ops();
  SysResult<UniqueFd> fd = open_fd(ops, from, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return err(cli_error("failed to open snapshot file " + from + ": " + os_text(fd.error()), kExitFailure));
  // Asks the open descriptor rather than the path, so the size belongs to the very file that will
  // be read.
  SysResult<FileStat> st = ops.fstat(fd->get());
  if (!st.ok()) return err(cli_error("failed to stat snapshot file " + from + ": " + os_text(st.error()), kExitFailure));
  if (st->size > kSnapshotMaxBytes) {
    return err(cli_error("snapshot file " + from + " is " + std::to_string(st->size) + " bytes, exceeds the " +
                             std::to_string(kSnapshotMaxBytes) +
                             " byte ceiling; pass a smaller snapshot or raise SNAPSHOT_MAX_BYTES",
                         kExitUsage));
  }
  // Allocated before the source is made, because the source points back into this object. The
  // object is later handed to the seeding job, so it has to keep its address.
  auto file = std::make_shared<SnapshotFile>();
  file->fd = std::move(fd).value();
  file->size = st->size;
  ProgressDisplay progress = ProgressDisplay::bar("reading snapshot " + from, st->size, show_progress);
  const VuvOrSnapshotSource source = file->source(progress);
  auto read_failed = [&] {
    return cli_error("failed to read snapshot file " + from + ": " + os_text(*file->read_error), kExitFailure);
  };
  // Locating comes first, since the check works on the places found here. Failed reads exit with
  // kExitFailure, while bad contents exit with kExitInvalidData.
  Result<VuvOrSnapshotPlaces, VuvOrError> places = locate_vuvor_snapshot(file->size, source);
  if (file->read_error) return err(read_failed());
  if (!places.ok()) return err(cli_error("vuvor snapshot decode: " + places.error().message(), kExitInvalidData));
  file->places = std::move(places).value();
  Status<VuvOrError> valid = check_vuvor_snapshot(file->places, source);
  if (file->read_error) return err(read_failed());
  if (!valid.ok()) return err(cli_error("vuvor snapshot validation: " + valid.error().message(), kExitInvalidData));
  return file;
}

// Whether every entry below `dir` belongs to a VuvOr store: the two model
// channels with their Hulvo layout and checkpoints. Returns the first
// stranger found, relative to `dir`.
SysResult<std::optional<std::string>> find_foreign_entry(const std::string& dir) {
  // Guards the recursive delete of --clear. The walk goes from the top through talvor/ and the
  // tasks or memories directory down to the generation directories, and stops at the first name or
  // type that does not fit. An empty directory holds no stranger and passes. A listing that fails
  // is returned as an error, which also stops the delete.
  FileOps& ops = default_file_ops();
  ZEV_TRY_ASSIGN(std::vector<DirEntry> top, ops.list_directory(dir));
  for (const DirEntry& e : top) {
    if (e.name != "talvor" || e.type != DirEntry::Type::Directory) return std::optional<std::string>(e.name);
    ZEV_TRY_ASSIGN(std::vector<DirEntry> models, ops.list_directory(dir + "/talvor"));
    for (const DirEntry& m : models) {
      const std::string rel = "talvor/" + m.name;
      if ((m.name != "tasks" && m.name != "memories") || m.type != DirEntry::Type::Directory) {
        return std::optional<std::string>(rel);
      }
      ZEV_TRY_ASSIGN(std::vector<DirEntry> files, ops.list_directory(dir + "/" + rel));
      for (const DirEntry& f : files) {
        // Names that begin with the checkpoint name plus ".tmp." are accepted too, so a leftover
        // temporary checkpoint does not block --clear.
        const bool checkpoint = f.name == kCheckpointName || f.name.rfind(std::string(kCheckpointName) + ".tmp.", 0) == 0;
        // A symlink is refused even under a valid name, so the listing below does not follow one
        // out of the store.
        if (f.type == DirEntry::Type::Symlink || (!checkpoint && !is_channel_layout_name(f.name))) {
          return std::optional<std::string>(rel + "/" + f.name);
        }
        // Other layout names have nothing further to list; a generation name is opened as a
        // directory.
        if (!parse_generation_name(f.name)) continue;
        ZEV_TRY_ASSIGN(std::vector<DirEntry> segs, ops.list_directory(dir + "/" + rel + "/" + f.name));
        for (const DirEntry& s : segs) {
          // Generations do not nest, so a generation name at this depth is a stranger although it
          // is a valid layout name one level up.
          if (s.type != DirEntry::Type::Regular || !is_channel_layout_name(s.name) || parse_generation_name(s.name)) {
            return std::optional<std::string>(rel + "/" + f.name + "/" + s.name);
          }
        }
      }
    }
  }
  return std::optional<std::string>();
}

// Steps 9 to 13 of the restore: the target's state, --clear, --force,
// the emptiness check, the directory.
Status<CliError> prepare_target(const RestoreArgs& a) {
  FileOps& ops = default_file_ops();
  const std::string& store = *a.store;
  SysResult<FileStat> st = ops.stat(store);
  // Only ENOENT counts as "no store yet". Any other failure, such as a denied permission, stops
  // here instead of being taken for a free path.
  bool exists = st.ok();
  if (!st.ok() && !st.error().is(ENOENT)) {
    return err(cli_error("failed to stat target store " + store + ": " + os_text(st.error()), kExitFailure));
  }
  // For an existing target --clear takes precedence over --force, and with neither flag the
  // directory must be empty. A missing target skips all three branches, so both flags are then
  // without effect.
  if (a.clear && exists) {
    // The path may come from a profile: a recursive delete runs only over
    // what is recognisably a store.
    SysResult<std::optional<std::string>> foreign = find_foreign_entry(store);
    if (!foreign.ok()) {
      return err(cli_error("failed to open target store " + store + " for inspection: " + os_text(foreign.error()),
                           kExitFailure));
    }
    if (*foreign) {
      return err(cli_error("--clear: refusing to remove " + store + ": it holds " + **foreign +
                               ", which is not part of a vuvor store",
                           kExitUsage));
    }
    SysStatus removed = remove_tree(ops, store);
    if (!removed.ok()) {
      return err(cli_error("--clear: failed to remove existing store " + store + ": " + os_text(removed.error()),
                           kExitFailure));
    }
  } else if (a.force && exists) {
    std::fprintf(stderr,
                 "warning: --force on a non-empty store %s merges the snapshot's chains into the existing Hulvo "
                 "(this is a fold, not a replace). Pass --clear to remove the store before folding.\n",
                 store.c_str());
  } else if (exists) {
    SysResult<std::vector<DirEntry>> entries = ops.list_directory(store);
    if (!entries.ok()) {
      return err(cli_error("failed to open target store " + store + " for inspection: " + os_text(entries.error()),
                           kExitFailure));
    }
    if (!entries->empty()) {
      return err(cli_error("target store " + store +
                               " already contains data; pass --force to merge or --clear to remove the existing "
                               "store before restoring",
                           kExitUsage));
    }
  }
  // Needed after --clear as well, since the tree removal took the store directory with it.
  SysStatus made = create_directories_durably(ops, store, kVuvorStoreDirMode);
  if (!made.ok()) {
    return err(cli_error("failed to create vuvor directory " + store + ": " + os_text(made.error()), kExitFailure));
  }
  return {};
}

asio::awaitable<Result<Result<std::shared_ptr<SnapshotFile>, CliError>, JoinError>> open_on_pool(std::string from,
                                                                                              bool show_progress) {
  return spawn_blocking([from = std::move(from), show_progress] { return open_snapshot_file(from, show_progress); });
}

// The parts become the models' checkpoints beside their new, empty files,
// copied from the snapshot file and checked again as they pass; no model is
// opened, so the state is never decoded.
Status<CliError> seed_store(const Hulvo& manager, const std::string& store, uint64_t origin, SnapshotFile& file,
                            const std::string& from, bool show_progress) {
  ProgressDisplay progress = ProgressDisplay::bar("writing store " + store, file.size, show_progress);
  Status<VuvOrError> seeded = seed_vuvor_store(manager, store, origin, file.places, file.source(progress));
  // The read failure is tested first, for it also makes the seeding fail and would otherwise be
  // shown as a fault in the snapshot's contents.
  if (file.read_error) {
    return err(cli_error("failed to read snapshot file " + from + ": " + os_text(*file.read_error), kExitFailure));
  }
  if (!seeded.ok()) return err(cli_error("vuvor restore: " + seeded.error().message(), kExitInvalidData));
  // Seeding is reported as done only after each file has closed without error; the first failure
  // ends the loop.
  for (HulvoFile f : manager.all_files()) {
    Status<HulvoError> closed = f.close();
    if (!closed.ok()) return err(cli_error("vuvor restore flush: " + closed.error().message(), kExitInvalidData));
  }
  return {};
}

asio::awaitable<Result<Status<CliError>, JoinError>> seed_on_pool(const Hulvo& manager, std::string store,
                                                                  uint64_t origin, std::shared_ptr<SnapshotFile> file,
                                                                  std::string from, bool show_progress) {
  // Everything the job needs is captured by value, the manager included, so it does not lean on
  // the caller's variables while it runs on the pool.
  return spawn_blocking([manager, store = std::move(store), origin, file = std::move(file), from = std::move(from),
                         show_progress] { return seed_store(manager, store, origin, *file, from, show_progress); });
}

asio::awaitable<Result<Status<CliError>, JoinError>> prepare_on_pool(RestoreArgs a) {
  return spawn_blocking([a = std::move(a)] { return prepare_target(a); });
}

}  // namespace

std::string snapshot_temp_path(const std::string& out, long pid) {
  const size_t slash = out.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  // A dot counts as an extension only if it lies after the first character of the file name. For
  // "a.b/snap" the dot is at 1 and the name starts at 4, so the result with pid 42 is
  // "a.b/snap.tmp.42". Of several dots the last one is cut: "s.tar.gz" gives "s.tar.tmp.42".
  const size_t dot = out.rfind('.');
  std::string stem = out;
  if (dot != std::string::npos && dot > name_at) stem = out.substr(0, dot);
  return stem + ".tmp." + std::to_string(pid);
}

OutValue vuvor_file_report_record(const std::string& path, uint64_t bytes_read) {
  OutValue v = OutValue::object();
  v.set("path", path);
  v.set("bytes_read", bytes_read);
  return v;
}

asio::awaitable<Status<CliError>> write_vuvor_snapshot_file(std::optional<VuvOr> store, std::string out,
                                                            VuvOrHeld held, std::optional<OutputFormat> format,
                                                            OutputSink& sink) {
  // For the failure paths: the result is dropped so that the error that caused the exit is the one
  // reported.
  auto close = [&store] {
    if (store) (void)store->close();
  };
  // Encoded from the models' maps straight into the file; the file's bytes
  // are never gathered into one buffer.
  auto writer = std::make_shared<const VuvOrSnapshotWriter>(std::move(held));
  // Read now because the report needs it after the writer has been released.
  const uint64_t size = writer->size();
  auto progress = std::make_shared<ProgressDisplay>(
      ProgressDisplay::bar("writing snapshot " + out, size, progress_shown(format)));
  Result<Status<CliError>, JoinError> written = co_await snapshot_steps_on_pool(out, writer, progress);
  // Lets go of the held states and the progress display before the report is printed and the store
  // closed.
  writer.reset();
  progress.reset();
  if (!written.ok()) {
    close();
    co_return err(cli_error("snapshot tmp-write task panicked: " + written.error().message, kExitFailure));
  }
  if (!written->ok()) {
    close();
    co_return err(std::move(*written).error());
  }
  OutValue report = OutValue::object();
  report.set("path", out);
  report.set("bytes", size);
  // The outcome is kept rather than returned at once, so the store is closed even when printing
  // fails.
  Status<CliError> printed = print_result(report, format, "write snapshot result", sink);
  if (store) {
    // The snapshot is already in place under its final name, so a failed close is logged and does
    // not change the exit status.
    auto closed = store->close();
    if (!closed.ok()) {
      ZEV_LOG_WARN(kLogCliVuvor, "vuvor close failed at end of snapshot", log_field("error", closed.error().message()));
    }
  }
  co_return printed;
}

asio::awaitable<Status<CliError>> restore_vuvor(RestoreArgs a, std::optional<OutputFormat> format, OutputSink& sink) {
  // A nonzero --origin is used as given. With --allow-origin-zero, both an explicit 0 and a
  // missing --origin pass the checks and leave this at 0; without that flag each is refused with
  // its own message.
  uint64_t origin = 0;
  if (a.origin && *a.origin != 0) {
    origin = *a.origin;
  } else if (a.origin && !a.allow_origin_zero) {
    co_return err(cli_error("--origin 0 must be explicitly acknowledged via --allow-origin-zero (the snapshot has no "
                            "embedded origin, so a defaulted zero risks a silent cross-origin fold)",
                            kExitUsage));
  } else if (!a.origin && !a.allow_origin_zero) {
    co_return err(cli_error("--origin <u64> is required; pass the value the snapshot was authored under, or "
                            "--allow-origin-zero for an intentional origin=0 restore",
                            kExitUsage));
  }
  const std::string store = *a.store;
  const bool show_progress = progress_shown(format);
  // The snapshot is opened and checked in full before the target is touched, so a damaged or
  // unreadable file cannot cost the owner an existing store through --clear.
  Result<Result<std::shared_ptr<SnapshotFile>, CliError>, JoinError> opened =
      co_await open_on_pool(a.from, show_progress);
  if (!opened.ok()) {
    co_return err(cli_error("failed to read snapshot file " + a.from + ": " + opened.error().message, kExitFailure));
  }
  if (!opened->ok()) co_return err(std::move(*opened).error());
  std::shared_ptr<SnapshotFile> file = std::move(*opened).value();
  // Copied out here because `file` is moved into the seeding job below.
  const uint64_t bytes_read = file->size;
  // This too must come before the target is prepared: with --clear, a snapshot without parts would
  // otherwise leave an empty store behind.
  if (!file->places.tasks && !file->places.memories) {
    co_return err(cli_error("snapshot file carries neither tasks nor memories; nothing to restore", kExitUsage));
  }
  const std::string from = a.from;
  Result<Status<CliError>, JoinError> prepared = co_await prepare_on_pool(a);
  if (!prepared.ok()) co_return err(cli_error("vuvor restore task failed: " + prepared.error().message, kExitFailure));
  if (!prepared->ok()) co_return err(std::move(*prepared).error());

  // Set up after the directory has been prepared, so the manager is not pointed at a tree that
  // --clear is about to remove.
  Hulvo manager;
  manager.with_persistent_dir(store);
  if (Runtime* rt = Runtime::current()) manager.with_runtime(*rt);
  Result<Status<CliError>, JoinError> seeded =
      co_await seed_on_pool(manager, store, origin, std::move(file), from, show_progress);
  if (!seeded.ok()) co_return err(cli_error("vuvor restore task failed: " + seeded.error().message, kExitFailure));
  if (!seeded->ok()) co_return err(std::move(*seeded).error());
  co_return print_result(vuvor_file_report_record(store, bytes_read), format, "write restore result", sink);
}

}  // namespace zev
