// Durable replacement of a file: temporary sibling, full flush, rename over the
// target, full flush of the directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/file_ops.h"

namespace zev {

enum class DurableWriteState {
  // The target was not replaced; the temporary file was removed (best effort).
  NotPublished,
  // The target holds the new bytes; file and directory were flushed.
  Published,
  // The rename landed (the old bytes are gone) but the directory flush failed:
  // the new bytes are visible but their durability is unproven.
  PublishedUnsynced,
};

// Where a durable write stopped.
enum class DurableWriteStep {
  None,
  CreateParents,
  CreateTemp,
  TempNamesExhausted,  // every attempt met an existing name (EEXIST)
  Write,
  Flush,
  Close,
  Rename,
  SyncDirectory,
};

struct DurableWriteOutcome {
  DurableWriteState state = DurableWriteState::NotPublished;
  DurableWriteStep failed_step = DurableWriteStep::None;
  std::optional<SysError> error;  // set unless `published`

  bool published() const { return state == DurableWriteState::Published; }
  // True when the target holds the new bytes (durable or not).
  bool landed() const { return state != DurableWriteState::NotPublished; }
};

struct DurableWriteOptions {
  mode_t mode = 0600;              // of the temporary file, hence of the result
  bool create_parents = false;     // create the target's missing ancestors
  mode_t parent_mode = 0777;       // of created ancestors, before the umask
};

inline constexpr int kTempNameAttempts = 4;

// target + ".tmp.{pid}.{counter}.{16 lowercase hex digits of 8 random bytes}".
// The counter is process-wide and starts at 0.
std::string temp_sibling_name(const std::string& target);

// The directory holding `target`: its parent when the last component is a name
// and the parent is non-empty, else ".".
std::string containing_directory(const std::string& target);

// Opens the directory holding `target` read-only and fully flushes it.
SysStatus sync_parent_directory(const std::string& target, FileOps& ops = default_file_ops());

// Replaces `target` with `bytes` durably. Every step goes through `ops`.
DurableWriteOutcome durable_write_file(const std::string& target, ByteSpan bytes,
                                       const DurableWriteOptions& options = {},
                                       FileOps& ops = default_file_ops());

// Writes the temporary file's content into `fd` through `ops`; a failure stops
// the write and nothing is published.
using DurableFill = std::function<SysStatus(FileOps& ops, int fd)>;

// A temporary sibling written, flushed and closed, not yet renamed over its
// target. Files replaced as one set are all staged first and renamed only
// then, so a failure before the renames leaves every target as it was.
struct StagedFile {
  std::string target;
  std::string temp;
};

// The first half of `durable_write_file`: on failure the temporary is
// removed and the outcome says where it stopped (never published).
Result<StagedFile, DurableWriteOutcome> stage_durable_file(const std::string& target, const DurableFill& fill,
                                                           const DurableWriteOptions& options = {},
                                                           FileOps& ops = default_file_ops());

// Removes a staged file that will not be published (best effort).
void discard_staged_file(const StagedFile& staged, FileOps& ops = default_file_ops());

// The same, with the content written by `fill`: a large file made from pieces
// of another never has to be assembled in memory first.
DurableWriteOutcome durable_write_file(const std::string& target, const DurableFill& fill,
                                       const DurableWriteOptions& options = {},
                                       FileOps& ops = default_file_ops());

}  // namespace zev
