// The channel directory of a persistent Hulvo file: the manifest naming the
// live generation, generation directories, resolution of the live generation
// at open (fallbacks, migration of the flat layout), verification and repair
// of the segment files, and the sweep of leftover generations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hulvo/error.h"
#include "core/hulvo/index_entry.h"
#include "core/hulvo/live_buffer.h"
#include "core/hulvo/segment.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kManifestSize = 16;
inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kManifestTmpName = "manifest.tmp";
// The lock sidecar of the manifest: whoever holds it exclusively is the one
// open of the channel, so two stores or processes never write one log.
inline constexpr std::string_view kChannelLockName = "manifest.lock";

// Whether `name` is an entry Hulvo itself keeps in a channel directory: the
// manifest, its temporary and lock sidecar, generation directory names, and
// the segment files of the older flat layout. Names of nested channels are
// not among them.
bool is_channel_layout_name(std::string_view name);

// The persistent directory joined with each `/`-separated segment of the
// name. Segments that could leave the directory ("", ".", "..", or holding a
// NUL byte), and segments after the first that are layout names (they would
// land among the parent channel's own entries), are refused with a Channel
// error.
Result<std::string, HulvoError> channel_directory(std::string_view persistent_dir,
                                                  std::string_view channel_name);

// The manifest:
//   offset  size  field
//   0       4     "HULM"
//   4       1     version 1
//   5       4     live generation, u32 little-endian, not 0
//   9       3     zero
//   12      4     low 32 bits of XXH3-64 (seed 0) of bytes 0-11, little-endian
ByteArray<kManifestSize> encode_manifest(uint32_t gen);
// The live generation, or nullopt when the bytes are not an acceptable
// manifest. Bytes after the sixteenth are ignored.
std::optional<uint32_t> decode_manifest(ByteSpan bytes);
// The base record of a generation made by compaction or a skip: the
// sequence number its first entry has or, while it holds none, the next
// append receives. A generation without one starts from 0.
//   offset  size  field
//   0       4     "HULB"
//   4       1     version 1
//   5       3     zero
//   8       8     base sequence number, u64 little-endian
//   16      4     low 32 bits of XXH3-64 (seed 0) of bytes 0-15, little-endian
inline constexpr size_t kBaseRecordSize = 20;
inline constexpr std::string_view kBaseName = "base";
ByteArray<kBaseRecordSize> encode_base_record(uint64_t base_seq);
// The base, or nullopt when the bytes are not an acceptable record. Bytes
// after the twentieth are ignored.
std::optional<uint64_t> decode_base_record(ByteSpan bytes);
// The generation a directory name stands for ("v0000000001" is 1).
std::optional<uint32_t> parse_generation_name(std::string_view name);

// Durable manifest switch: manifest.tmp, full flush, rename, directory flush
// (whose failure alone is logged and counts as success; `unsynced`, when
// given, receives it).
SysStatus write_manifest(FileOps& ops, const std::string& channel_dir, uint32_t gen,
                         std::optional<SysError>* unsynced = nullptr);
// Generation directories, largest first; a missing channel directory is empty.
SysResult<std::vector<uint32_t>> list_generations(FileOps& ops, const std::string& channel_dir);
bool generation_is_complete(FileOps& ops, const std::string& channel_dir, uint32_t gen);
// Deletes every generation but `keep`, and manifest.tmp. Never fails.
void sweep_orphan_generations(FileOps& ops, const std::string& channel_dir, uint32_t keep);
void delete_generation(FileOps& ops, const std::string& channel_dir, uint32_t gen);
// The whole file, or nothing when it does not exist.
SysResult<std::optional<Bytes>> read_whole_if_exists(FileOps& ops, const std::string& path);
// A regular file at `path` itself, not through a symlink.
bool is_regular_here(FileOps& ops, const std::string& path);

// What the open of a persistent file starts from.
struct RecoveredSegment {
  std::shared_ptr<DiskSegment> segment;
  std::vector<IndexEntry> entries;
  std::shared_ptr<LiveBuffer> dat;  // the whole repaired dat file
  // One per entry. When the ts file was missing or short these are all
  // `now_ns` and `timestamps_recovered` is false.
  std::vector<uint64_t> timestamps;
  bool timestamps_recovered = true;
  // The generation's base record, when it has a valid one.
  std::optional<uint64_t> base_seq;
};

// Resolves, repairs and opens the live generation of a channel, holding the
// channel's lock sidecar from the start. A channel open elsewhere (another
// store of this process or another process) is a Channel error naming the
// lock's path; every other failure that stops it is an Io error with the
// system's text.
Result<RecoveredSegment, HulvoError> open_disk_segment(FileOps& ops, std::string_view persistent_dir,
                                                       std::string_view channel_name, uint64_t every_n,
                                                       uint64_t every_bytes, uint64_t now_ns);

// Writes idx, dat, ts and the base record of a new generation directory
// (created when missing), each fully flushed, then flushes the directory.
SysStatus write_generation_files(FileOps& ops, const std::string& gen_dir, ByteSpan idx, ByteSpan dat,
                                 ByteSpan ts, uint64_t base_seq);

}  // namespace zev
