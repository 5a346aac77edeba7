/*
 * Replaces a file by filling a temporary beside it, flushing and closing that, renaming it over
 * the target and flushing the directory. stage_durable_file does the work up to the close and
 * hands over the temporary's name, which the caller must then rename or discard. A failure up to
 * and including the rename reports NotPublished; a later one reports PublishedUnsynced. The name
 * counter is the only state kept between calls.
 */
#include "platform/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/hex.h"
#include "platform/panic.h"
#include "platform/random.h"

namespace zev {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

DurableWriteOutcome not_published(DurableWriteStep step, SysError e) {
  return DurableWriteOutcome{DurableWriteState::NotPublished, step, std::move(e)};
}

}  // namespace

std::string temp_sibling_name(const std::string& target) {
  ByteArray<8> random{};
  random_bytes(random, "FATAL: getrandom failed ({}); refusing to name a temporary file predictably");
  // Relaxed order is enough: callers need distinct numbers, and no other data is published through
  // the counter.
  uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter) + "." +
         hex_encode(random);
}

std::string containing_directory(const std::string& target) {
  auto parent = parent_path(target);
  if (!parent || parent->empty()) return ".";
  return *parent;
}

SysStatus sync_parent_directory(const std::string& target, FileOps& ops) {
  std::string dir = containing_directory(target);
  auto fd = open_fd(ops, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.ok()) return err(fd.error().at(dir));
  // The rename changes the directory's entries, which flushing the file itself does not make
  // durable.
  auto flushed = full_flush(ops, fd->get());
  if (!flushed.ok()) return err(flushed.error().at(dir));
  return {};
}

DurableWriteOutcome durable_write_file(const std::string& target, ByteSpan bytes,
                                       const DurableWriteOptions& options, FileOps& ops) {
  return durable_write_file(
      target, [bytes](FileOps& o, int fd) { return write_all(o, fd, bytes); }, options, ops);
}

Result<StagedFile, DurableWriteOutcome> stage_durable_file(const std::string& target, const DurableFill& fill,
                                                           const DurableWriteOptions& options, FileOps& ops) {
  if (options.create_parents) {
    auto parent = parent_path(target);
    if (parent && !parent->empty()) {
      // Durably: a published file in a directory whose own entry a power
      // cut can take away is not published.
      auto made = create_directories_durably(ops, *parent, options.parent_mode);
      if (!made.ok()) return err(not_published(DurableWriteStep::CreateParents, made.error()));
    }
  }

  std::string temp;
  UniqueFd fd;
  // Only EEXIST leads to another pass, with a fresh name. Attempts 0 to 3 may open a file; the
  // pass with attempt 4 gives up.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempNameAttempts) {
      return err(not_published(DurableWriteStep::TempNamesExhausted,
                               SysError{"create temporary file", target, EEXIST}));
    }
    temp = temp_sibling_name(target);
    // O_EXCL makes an existing name fail instead of opening it, so another writer's temporary is
    // never overwritten. Being a sibling of the target also keeps the later rename within one
    // directory.
    auto opened =
        open_fd(ops, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (opened.ok()) {
      fd = std::move(opened).value();
      break;
    }
    if (!opened.error().is(EEXIST)) {
      return err(not_published(DurableWriteStep::CreateTemp, opened.error().at(temp)));
    }
  }

  auto abandon = [&](DurableWriteStep step, const SysError& e) {
    fd.reset();
    (void)ops.unlink(temp);  // best effort; the first failure is the one reported
    return err(not_published(step, e.at(temp)));
  };

  if (auto w = fill(ops, fd.get()); !w.ok()) {
    return abandon(DurableWriteStep::Write, w.error());
  }
  // The data must be on disk before the rename, or a power cut could leave the target's name on
  // incomplete content. It also lets the close below tolerate EINTR, since the bytes have already
  // been flushed.
  if (auto f = full_flush(ops, fd.get()); !f.ok()) {
    return abandon(DurableWriteStep::Flush, f.error());
  }
  // close can report a deferred write error on some file systems; a file we
  // cannot vouch for is not published.
  if (auto c = fd.close(); !c.ok() && !c.error().is(EINTR)) {
    (void)ops.unlink(temp);
    return err(not_published(DurableWriteStep::Close, c.error().at(temp)));
  }
  return StagedFile{target, std::move(temp)};
}

void discard_staged_file(const StagedFile& staged, FileOps& ops) { (void)ops.unlink(staged.temp); }

DurableWriteOutcome durable_write_file(const std::string& target, const DurableFill& fill,
                                       const DurableWriteOptions& options, FileOps& ops) {
  auto staged = stage_durable_file(target, fill, options, ops);
  // Nothing to remove here: staging has already unlinked any temporary it created.
  if (!staged.ok()) return staged.error();
  // rename swaps the name atomically, so a reader opening the target finds either the old file or
  // the complete new one.
  if (auto r = ops.rename(staged->temp, target); !r.ok()) {
    discard_staged_file(*staged, ops);
    return not_published(DurableWriteStep::Rename, r.error());
  }
  if (auto s = sync_parent_directory(target, ops); !s.ok()) {
    // No clean-up follows, as the temporary's name went away with the rename.
    return DurableWriteOutcome{DurableWriteState::PublishedUnsynced,
                               DurableWriteStep::SyncDirectory, s.error()};
  }
  return DurableWriteOutcome{DurableWriteState::Published, DurableWriteStep::None, std::nullopt};
}

}  // namespace zev
