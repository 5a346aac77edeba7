/*
 * Opens, repairs and writes the on-disk form of a channel: numbered generation directories holding
 * idx, dat and ts files, and a manifest that names the live one. open_disk_segment locks the
 * channel, settles the generation, cuts or rewrites the files to match the entries that survive
 * its checks, and returns those entries with open handles. write_generation_files puts a
 * generation's files on disk and write_manifest makes a generation live, so the files have to be
 * finished before the manifest names them.
 */
#include "core/hulvo/disk.h"

#include <fcntl.h>

#include <algorithm>

#include "platform/debug_quote.h"
#include "platform/durable_write.h"
#include "platform/file_lock.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/xxh3.h"

namespace zev {

namespace {
// A generation counts as complete when these three exist, and their names are refused as nested
// channel segments. The base record is not listed because a generation may lack one.
constexpr SegmentFile kFiles[] = {SegmentFile::Idx, SegmentFile::Dat, SegmentFile::Ts};

HulvoError io_error(const SysError& e) { return HulvoError::io(errno_text(e.code)); }

std::string gen_path(const std::string& channel_dir, uint32_t gen) {
  return join_path(channel_dir, generation_dir_name(gen));
}

std::string in_dir(const std::string& dir, SegmentFile f) { return join_path(dir, segment_file_name(f)); }

// Cuts a file that already exists (there is no O_CREAT) and flushes it before returning, so the
// next repair step starts from a length that has been flushed. A failure to close is reported as
// well.
SysStatus truncate_and_flush(FileOps& ops, const std::string& path, uint64_t len) {
  ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, path, O_WRONLY | O_CLOEXEC));
  auto tr = ops.ftruncate(fd.get(), len);
  if (!tr.ok()) return err(tr.error().at(path));
  auto fl = full_flush(ops, fd.get());
  if (!fl.ok()) return err(fl.error().at(path));
  return fd.close();
}

// Follows a symlink at the path, unlike is_regular_here, so a generation whose files are links can
// still be complete.
bool is_regular_following(FileOps& ops, const std::string& path) {
  auto st = ops.stat(path);
  return st.ok() && st->is_regular();
}

// Replaces a file durably; the failure is logged and otherwise ignored (the
// next open repairs again).
void replace_file(FileOps& ops, const std::string& path, ByteSpan bytes) {
  DurableWriteOptions opt;
  opt.mode = 0666;
  auto out = durable_write_file(path, bytes, opt, ops);
  if (!out.landed()) {
    const std::string e = out.error ? errno_text(out.error->code) : std::string("unknown");
    ZEV_LOG_WARN(kLogCoreHulvoDisk, "DiskSegment::open: rewriting a repaired segment file failed (non-fatal)",
                 log_field("error", e), log_field("path", path));
  }
}

}  // namespace

// A missing file gives an empty optional and an empty file gives empty bytes. Recovery needs the
// difference: an empty idx means no records, while a missing one also means that its directory
// entry must be flushed once it is created.
SysResult<std::optional<Bytes>> read_whole_if_exists(FileOps& ops, const std::string& path) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) {
    if (fd.error().is(ENOENT)) return std::optional<Bytes>();
    return err(std::move(fd).error());
  }
  auto bytes = read_all(ops, fd->get());
  if (!bytes.ok()) return err(bytes.error().at(path));
  return std::optional<Bytes>(std::move(*bytes));
}

// Does not follow a symlink, so the move out of the flat layout takes only real files.
bool is_regular_here(FileOps& ops, const std::string& path) {
  auto st = ops.lstat(path);
  return st.ok() && st->is_regular();
}

// Gives each segment of the name its own directory level, so a/b lands in persistent_dir/a/b. An
// empty name, a leading or trailing slash and a doubled slash all produce an empty segment and are
// refused. a/v0000000001 is refused too, while v0000000001 alone is accepted because the layout
// names matter only below the first segment.
Result<std::string, HulvoError> channel_directory(std::string_view persistent_dir,
                                                  std::string_view channel_name) {
  std::string dir(persistent_dir);
  size_t start = 0;
  while (true) {
    size_t slash = channel_name.find('/', start);
    std::string_view seg = channel_name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start);
    // A segment of .. would climb out of the store, and a NUL would end the path early once it
    // reaches a system call.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return err(HulvoError::channel("channel name " + debug_quote(channel_name) +
                                     " cannot name a directory below the store"));
    }
    // Below the first segment the name sits inside another channel's
    // directory, beside that channel's own entries.
    if (start > 0 && is_channel_layout_name(seg)) {
      return err(HulvoError::channel("channel name " + debug_quote(channel_name) + " has the segment " +
                                     debug_quote(seg) + ", a name the store keeps inside a channel directory"));
    }
    dir = join_path(dir, seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return dir;
}

// The generation sits in bytes 5 to 8, bytes 9 to 11 stay zero, and bytes 12 to 15 hold the low
// half of a 64-bit hash over the first 12 bytes. The checksum therefore has to be stored last.
ByteArray<kManifestSize> encode_manifest(uint32_t gen) {
  ByteArray<kManifestSize> m{};
  m[0] = 'H';
  m[1] = 'U';
  m[2] = 'L';
  m[3] = 'M';
  m[4] = 1;
  le::store32(m.data() + 5, gen);
  le::store32(m.data() + 12, static_cast<uint32_t>(xxh3_64(ByteSpan(m.data(), 12), 0)));
  return m;
}

// Answers nullopt for any mismatch, which sends resolve_live_generation on to the directory
// listing. Generation 0 is refused even with a good checksum, in line with parse_generation_name.
// Bytes after the record are ignored.
std::optional<uint32_t> decode_manifest(ByteSpan b) {
  if (b.size() < kManifestSize) return std::nullopt;
  if (b[0] != 'H' || b[1] != 'U' || b[2] != 'L' || b[3] != 'M') return std::nullopt;
  if (b[4] != 1) return std::nullopt;
  if (b[9] != 0 || b[10] != 0 || b[11] != 0) return std::nullopt;
  if (le::load32(b.data() + 12) != static_cast<uint32_t>(xxh3_64(b.first(12), 0))) return std::nullopt;
  uint32_t gen = le::load32(b.data() + 5);
  if (gen == 0) return std::nullopt;
  return gen;
}

// Bytes 5 to 7 stay zero, base_seq fills bytes 8 to 15, and the checksum over those first 16 bytes
// follows, so it is computed after base_seq is stored.
ByteArray<kBaseRecordSize> encode_base_record(uint64_t base_seq) {
  ByteArray<kBaseRecordSize> m{};
  m[0] = 'H';
  m[1] = 'U';
  m[2] = 'L';
  m[3] = 'B';
  m[4] = 1;
  le::store64(m.data() + 8, base_seq);
  le::store32(m.data() + 16, static_cast<uint32_t>(xxh3_64(ByteSpan(m.data(), 16), 0)));
  return m;
}

// Zero is a valid base here, unlike a manifest's generation, so callers must test the optional and
// not the number.
std::optional<uint64_t> decode_base_record(ByteSpan b) {
  if (b.size() < kBaseRecordSize) return std::nullopt;
  if (b[0] != 'H' || b[1] != 'U' || b[2] != 'L' || b[3] != 'B') return std::nullopt;
  if (b[4] != 1 || b[5] != 0 || b[6] != 0 || b[7] != 0) return std::nullopt;
  if (le::load32(b.data() + 16) != static_cast<uint32_t>(xxh3_64(b.first(16), 0))) return std::nullopt;
  return le::load64(b.data() + 8);
}

// Covers what lives directly in a channel directory: the manifest, its temporary file, the lock,
// the flat-layout segment files and the generation directories. A new kind of entry there must be
// added, or a nested channel could take its name.
bool is_channel_layout_name(std::string_view name) {
  if (name == kManifestName || name == kManifestTmpName || name == kChannelLockName) return true;
  for (SegmentFile f : kFiles) {
    if (name == segment_file_name(f)) return true;
  }
  return parse_generation_name(name).has_value();
}

// Accepts v and exactly ten digits, so v0000000007 gives 7. Ten digits reach at most 9999999999,
// which fits the 64-bit sum, so the range test after the loop sees the true number and refuses
// v4294967296.
std::optional<uint32_t> parse_generation_name(std::string_view name) {
  if (name.size() != 11 || name[0] != 'v') return std::nullopt;
  uint64_t v = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Writes a temporary file, flushes it and renames it over the manifest, so a reader finds the old
// record or the new one and not a half-written one. A failure before the rename leaves the old
// manifest in force. After the rename the call succeeds even if the directory flush fails; that
// failure is logged and, if the caller passed unsynced, stored there.
SysStatus write_manifest(FileOps& ops, const std::string& channel_dir, uint32_t gen,
                         std::optional<SysError>* unsynced) {
  const auto bytes = encode_manifest(gen);
  const std::string tmp = join_path(channel_dir, kManifestTmpName);
  const std::string target = join_path(channel_dir, kManifestName);
  {
    ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (auto w = write_all(ops, fd.get(), bytes); !w.ok()) return err(w.error().at(tmp));
    if (auto f = full_flush(ops, fd.get()); !f.ok()) return err(f.error().at(tmp));
    // Closed before the rename, so an error reported only at close still stops the switch.
    ZEV_TRY(fd.close());
  }
  ZEV_TRY(ops.rename(tmp, target));
  if (auto d = flush_directory(ops, channel_dir); !d.ok()) {
    const std::string e = errno_text(d.error().code);
    ZEV_LOG_WARN(kLogCoreHulvoDisk,
                 "hulvo manifest write: rename committed but fsync_dir failed; manifest is visible to "
                 "subsequent reads but dirent is not yet durable on disk. Treating as success so the "
                 "caller's cached-handle swap proceeds (on-disk and in-memory must stay aligned). "
                 "Recovery's orphan-generation sweep handles a post-power-loss revert.",
                 log_field("error", e), log_field("path", channel_dir));
    if (unsynced) *unsynced = d.error();
  }
  return {};
}

// Returns the numbers newest first, the order in which resolve_live_generation wants to try them.
// A channel directory that does not exist has no generations, and a plain file with a generation's
// name is skipped.
SysResult<std::vector<uint32_t>> list_generations(FileOps& ops, const std::string& channel_dir) {
  auto entries = ops.list_directory(channel_dir);
  if (!entries.ok()) {
    if (entries.error().is(ENOENT)) return std::vector<uint32_t>{};
    return err(std::move(entries).error());
  }
  std::vector<uint32_t> gens;
  for (const auto& e : *entries) {
    if (e.type != DirEntry::Type::Directory) continue;
    if (auto g = parse_generation_name(e.name)) gens.push_back(*g);
  }
  std::sort(gens.begin(), gens.end(), std::greater<>());
  return gens;
}

// Looks only at whether the files are there, not at what they contain; damaged contents are dealt
// with by the repairs in open_disk_segment.
bool generation_is_complete(FileOps& ops, const std::string& channel_dir, uint32_t gen) {
  const std::string dir = gen_path(channel_dir, gen);
  for (SegmentFile f : kFiles) {
    if (!is_regular_following(ops, in_dir(dir, f))) return false;
  }
  return true;
}

// A directory that is already gone counts as deleted. Other failures are only logged, and a later
// sweep can try again.
void delete_generation(FileOps& ops, const std::string& channel_dir, uint32_t gen) {
  const std::string dir = gen_path(channel_dir, gen);
  auto r = remove_tree(ops, dir);
  if (!r.ok() && !r.error().is(ENOENT)) {
    const std::string e = errno_text(r.error().code);
    ZEV_LOG_WARN(kLogCoreHulvoDisk, "hulvo sweep: failed to delete orphan generation directory (non-fatal)",
                 log_field("error", e), log_field("path", dir));
  }
}

// keep must be the live generation and the caller must hold the channel lock, since every other
// generation directory goes, including one that another writer has not finished. If the listing
// fails, nothing is removed, not even the temporary manifest.
void sweep_orphan_generations(FileOps& ops, const std::string& channel_dir, uint32_t keep) {
  auto gens = list_generations(ops, channel_dir);
  if (!gens.ok()) {
    const std::string e = errno_text(gens.error().code);
    ZEV_LOG_WARN(kLogCoreHulvoDisk, "hulvo sweep: failed to enumerate generation directories (non-fatal)",
                 log_field("error", e), log_field("path", channel_dir));
    return;
  }
  for (uint32_t g : *gens) {
    if (g != keep) delete_generation(ops, channel_dir, g);
  }
  (void)ops.unlink(join_path(channel_dir, kManifestTmpName));
}

namespace {

// Tries the manifest, then the newest complete generation, then the flat layout, and finally
// starts generation 1. A manifest that cannot be read is no error, only a reason to go on. If it
// names 7 but 7 lacks a file while 6 is complete, 6 is used and the manifest rewritten.
SysResult<uint32_t> resolve_live_generation(FileOps& ops, const std::string& dir) {
  // A manifest that reads, decodes and names a complete generation.
  {
    auto fd = open_fd(ops, join_path(dir, kManifestName), O_RDONLY | O_CLOEXEC);
    if (fd.ok()) {
      ByteArray<kManifestSize> buf{};
      auto n = read_into(ops, fd->get(), buf);
      if (n.ok() && *n == kManifestSize) {
        if (auto gen = decode_manifest(buf); gen && generation_is_complete(ops, dir, *gen)) return *gen;
      }
    }
  }
  // The newest complete generation.
  ZEV_TRY_ASSIGN(auto gens, list_generations(ops, dir));
  for (uint32_t g : gens) {
    if (!generation_is_complete(ops, dir, g)) continue;
    // A failed refresh does not fail the open, because the next open can find the same generation
    // through this search.
    if (auto w = write_manifest(ops, dir, g); !w.ok()) {
      const std::string e = errno_text(w.error().code);
      ZEV_LOG_WARN(kLogCoreHulvoDisk, "hulvo resolve: failed to refresh manifest after fallback (non-fatal)",
                   log_field("error", e), log_field("path", dir), log_field("gen", g));
    }
    return g;
  }
  const std::string first = gen_path(dir, 1);
  // The flat layout of older stores: move its files into generation 1.
  bool flat = false;
  for (SegmentFile f : kFiles) flat = flat || is_regular_here(ops, in_dir(dir, f));
  if (flat) {
    ZEV_TRY(create_directories(ops, first, 0777));
    for (SegmentFile f : kFiles) {
      // A move that was cut short can be resumed: files already in generation 1 are no longer
      // found here, and the next open moves the rest.
      if (is_regular_here(ops, in_dir(dir, f))) ZEV_TRY(ops.rename(in_dir(dir, f), in_dir(first, f)));
    }
    // The new names are flushed before the directory that lost the old ones. The second flush also
    // covers the entry of generation 1 itself, and the manifest follows only after both.
    ZEV_TRY(flush_directory(ops, first));
    ZEV_TRY(flush_directory(ops, dir));
    ZEV_TRY(write_manifest(ops, dir, 1));
    return uint32_t{1};
  }
  // A new channel, or one with nothing usable. The manifest's directory
  // flush also makes the generation's entry durable; until it is, a cut
  // leaves a manifest naming nothing complete, which the next open starts
  // afresh. So here its failure fails the open.
  ZEV_TRY(create_directories(ops, first, 0777));
  std::optional<SysError> unsynced;
  ZEV_TRY(write_manifest(ops, dir, 1, &unsynced));
  if (unsynced) return err(std::move(*unsynced));
  return uint32_t{1};
}

}  // namespace

// The repairs run in a fixed order: torn last record, records past the end of dat, unreferenced
// payload, stamps, checksums, sequence numbers. Each one works on the entries that the earlier
// ones left. A failed cut of idx or dat fails the open, while cutting ts and rewriting whole files
// are best effort. now_ns is used only to stamp entries whose own stamps could not be recovered.
Result<RecoveredSegment, HulvoError> open_disk_segment(FileOps& ops, std::string_view persistent_dir,
                                                       std::string_view channel_name, uint64_t every_n,
                                                       uint64_t every_bytes, uint64_t now_ns) {
  ZEV_TRY_ASSIGN(const std::string dir, channel_directory(persistent_dir, channel_name));
  auto sys = [](SysError e) { return io_error(e); };
  if (auto r = create_directories_durably(ops, dir, 0777); !r.ok()) return err(sys(r.error()));
  // Taken before anything in the directory is read: a second writer would
  // interleave sequence numbers, and its sweep could delete our generation.
  auto lock = lock_sidecar(join_path(dir, kManifestName), LockMode::Exclusive, LockWait::TryOnce, ops);
  if (!lock.ok()) {
    // The lock is tried once without waiting. A busy channel gets a channel error, so a caller can
    // tell it from a failing disk.
    if (lock.error().kind == LockError::Kind::Busy) {
      return err(HulvoError::channel("channel '" + std::string(channel_name) +
                                     "' is open in another store or process: " + lock.error().message()));
    }
    return err(HulvoError::io(lock.error().message()));
  }
  auto live = resolve_live_generation(ops, dir);
  if (!live.ok()) return err(sys(live.error()));
  const uint32_t gen = *live;
  const std::string gdir = gen_path(dir, gen);
  if (auto r = create_directories(ops, gdir, 0777); !r.ok()) return err(sys(r.error()));
  const std::string idx_path = in_dir(gdir, SegmentFile::Idx);
  const std::string dat_path = in_dir(gdir, SegmentFile::Dat);
  const std::string ts_path = in_dir(gdir, SegmentFile::Ts);

  // Entries: the whole 20-byte records of idx.
  auto idx_bytes = read_whole_if_exists(ops, idx_path);
  if (!idx_bytes.ok()) return err(sys(idx_bytes.error()));
  std::vector<IndexEntry> entries;
  bool partial = false;
  // A segment file that is missing is created below, and its directory
  // entry then needs a flush of its own.
  bool file_missing = !*idx_bytes;
  if (*idx_bytes) {
    const Bytes& b = **idx_bytes;
    entries.reserve(b.size() / kIdxRecordSize);
    // Reads whole records only: 47 bytes give two records, and the 7 bytes left over set partial.
    for (size_t at = 0; at + kIdxRecordSize <= b.size(); at += kIdxRecordSize) {
      entries.push_back(decode_idx_record(b.data() + at));
    }
    partial = b.size() % kIdxRecordSize != 0;
  }
  // dat goes straight into the buffer the file will serve reads from.
  auto dat_owner = std::make_shared<LiveBuffer>();
  {
    auto fd = open_fd(ops, dat_path, O_RDONLY | O_CLOEXEC);
    // A missing dat is not an error. The buffer stays empty, and records that need payload bytes
    // from it are dropped further down.
    if (!fd.ok() && !fd.error().is(ENOENT)) return err(sys(fd.error()));
    file_missing = file_missing || !fd.ok();
    if (fd.ok()) {
      auto st = ops.fstat(fd->get());
      if (!st.ok()) return err(sys(st.error()));
      const size_t want = static_cast<size_t>(st->size);
      uint8_t* at = dat_owner->extend(want);
      auto n = read_into(ops, fd->get(), MutableByteSpan(at, want));
      if (!n.ok()) return err(sys(n.error()));
      dat_owner->truncate(*n);  // a file that shrank meanwhile
    }
  }
  LiveBuffer& dat = *dat_owner;

  // A torn last record.
  if (partial) {
    // Left in place, the torn bytes would put the next append in the middle of a record and shift
    // everything after it. 47 bytes are cut to 40.
    if (auto r = truncate_and_flush(ops, idx_path, entries.size() * kIdxRecordSize); !r.ok())
      return err(sys(r.error()));
  }
  // Records pointing past the end of dat (idx reached the disk before dat).
  {
    size_t cut = entries.size();
    // Walks back from the end and stops at the first payload record that fits. Inline records
    // never move the cut but fall with it: with 100 bytes of dat and records ending at 60, at 130,
    // inline and at 140, the cut ends at index 1 and the inline record goes too. A bad record
    // before the stopping point is left to the payload check.
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].is_inline()) continue;
      if (entries[i].end() > dat.size()) {
        cut = i;
      } else {
        break;
      }
    }
    if (cut < entries.size()) {
      entries.resize(cut);
      if (auto r = truncate_and_flush(ops, idx_path, cut * kIdxRecordSize); !r.ok()) return err(sys(r.error()));
    }
  }
  // Payload bytes no record refers to.
  {
    // Takes the largest end and not the last entry's, because the last one may be inline and the
    // order of the records has not been checked yet. Without payload records end stays 0 and dat
    // is emptied.
    uint64_t end = 0;
    for (const auto& e : entries) {
      if (!e.is_inline()) end = std::max(end, e.end());
    }
    if (dat.size() > end) {
      // File and buffer are cut to the same length, since the offsets in idx apply to both.
      if (auto r = truncate_and_flush(ops, dat_path, end); !r.ok()) return err(sys(r.error()));
      dat.truncate(end);
    }
  }
  // Timestamps, when there is one for every entry.
  std::optional<std::vector<uint64_t>> stamps;
  {
    auto ts_bytes = read_whole_if_exists(ops, ts_path);
    if (!ts_bytes.ok()) return err(sys(ts_bytes.error()));
    file_missing = file_missing || !*ts_bytes;
    // With five entries, six stamps are enough and the sixth is ignored, while four count as none:
    // a short file does not show which entries lack a stamp. The division also leaves out a torn
    // last stamp.
    if (*ts_bytes && (**ts_bytes).size() / kTsRecordSize >= entries.size()) {
      std::vector<uint64_t> s(entries.size());
      for (size_t i = 0; i < s.size(); ++i) s[i] = le::load64((**ts_bytes).data() + i * kTsRecordSize);
      stamps = std::move(s);
    }
  }
  // Counted after the cuts above, which already shortened idx, so a smaller kept later on means
  // that idx still holds records to remove.
  const size_t records_on_disk = entries.size();
  // Checks of every payload.
  std::vector<IndexEntry> kept;
  std::vector<uint64_t> kept_stamps;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& e = entries[i];
    bool good;
    if (e.is_inline()) {
      good = check_word(e.inline_bytes()) == (e.check & kCheckMask);
    } else {
      // The bounds test comes first, so the checksum never reads outside the buffer. It is needed
      // because the cut above looked only at the tail, and an earlier record may still point too
      // far.
      good = e.end() <= dat.size() &&
             check_word(ByteSpan(dat.data() + e.offset, e.len)) == (e.check & kCheckMask);
    }
    // A bad entry is skipped and the ones after it stay, which may leave a gap in the sequence
    // numbers. Its stamp is skipped with it, so kept and kept_stamps keep the same indexes.
    if (!good) continue;
    kept.push_back(e);
    if (stamps) kept_stamps.push_back((*stamps)[i]);
  }
  const size_t bad = entries.size() - kept.size();
  if (bad > 0) {
    ZEV_LOG_ERROR(kLogCoreHulvoDisk,
                  "DiskSegment::open: dropped " + std::to_string(bad) +
                      " entries with bad checksums during recovery; on-disk dat may have torn writes or be "
                      "corrupt",
                  log_field("bad_entries", bad), log_field("surviving", kept.size()));
  }
  // Sequence numbers must increase, and leave room for the next one: a
  // record at the very top of the range would make the next number wrap,
  // and everything appended after it would be cut at the following open.
  for (size_t i = 0; i < kept.size(); ++i) {
    const bool no_room = kept[i].seq > kMaxSeq;
    // Gaps are fine, steps back are not. For 5, 6, 9, 8, 10 the cut falls at 8 and takes 10 with
    // it, although 10 would fit after 9.
    if (!no_room && (i == 0 || kept[i].seq > kept[i - 1].seq)) continue;
    const size_t dropped = kept.size() - i;
    // Read before the resize, which destroys this entry.
    const uint64_t seq = kept[i].seq;
    kept.resize(i);
    if (stamps) kept_stamps.resize(i);
    if (no_room) {
      ZEV_LOG_ERROR(kLogCoreHulvoDisk,
                    "DiskSegment::open: truncated " + std::to_string(dropped) +
                        " trailing entries at seq " + std::to_string(seq) +
                        ", which leaves no room for a next sequence number; on-disk idx record is damaged",
                    log_field("dropped", dropped), log_field("surviving", kept.size()), log_field("seq", seq));
    } else {
      ZEV_LOG_ERROR(kLogCoreHulvoDisk,
                    "DiskSegment::open: truncated " + std::to_string(dropped) +
                        " trailing entries at a non-monotonic seq during recovery; on-disk idx header may "
                        "have a torn write or bit-rot",
                    log_field("dropped", dropped), log_field("surviving", kept.size()));
    }
    break;
  }

  // Bring idx and ts on disk in line with what is kept, so that later appends
  // stay aligned record for record.
  const bool recovered = stamps.has_value();
  // Entries without recovered stamps all get the time of this open. timestamps_recovered tells the
  // caller which of the two cases it has.
  if (!recovered) kept_stamps.assign(kept.size(), now_ns);
  // With no bad entries, kept is a leading part of what idx holds, so cutting the file is enough.
  // Otherwise records may be missing from the middle, and only a rewrite closes the holes.
  if (bad == 0) {
    if (kept.size() < records_on_disk) {
      if (auto r = truncate_and_flush(ops, idx_path, kept.size() * kIdxRecordSize); !r.ok())
        return err(sys(r.error()));
    }
    if (recovered) {
      auto st = ops.stat(ts_path);
      // ts can only be too long here, since a file with fewer stamps than entries would not have
      // counted as recovered.
      if (st.ok() && st->size != kept.size() * kTsRecordSize) {
        (void)truncate_and_flush(ops, ts_path, kept.size() * kTsRecordSize);
      }
    } else if (!kept.empty()) {
      Bytes tsb;
      for (uint64_t t : kept_stamps) append_ts_record(tsb, t);
      replace_file(ops, ts_path, tsb);
    }
  } else {
    // Entries were dropped from the middle: rewrite both, ts first, so that a
    // crash in between leaves fewer stamps than records (read as missing)
    // rather than stamps shifted against their records.
    Bytes tsb, idxb;
    for (uint64_t t : kept_stamps) append_ts_record(tsb, t);
    for (const auto& e : kept) append_idx_record(idxb, e);
    replace_file(ops, ts_path, tsb);
    replace_file(ops, idx_path, idxb);
  }

  // Opened after the repairs, so the handles refer to the files as they now stand.
  auto handles = DiskSegment::open_handles(ops, gdir);
  if (!handles.ok()) return err(sys(handles.error()));
  if (file_missing) {
    if (auto r = flush_directory(ops, gdir); !r.ok()) return err(sys(r.error()));
  }
  // Comes after the live generation has been opened, so a failure in any step above returns with
  // the other generations still on disk.
  sweep_orphan_generations(ops, dir, gen);

  // The base record: a generation re-based past entries it never held.
  std::optional<uint64_t> base_seq;
  {
    auto base_bytes = read_whole_if_exists(ops, join_path(gdir, kBaseName));
    // A read error fails the open, but a record that reads and does not decode is logged and
    // treated like a missing one.
    if (!base_bytes.ok()) return err(sys(base_bytes.error()));
    if (*base_bytes) {
      base_seq = decode_base_record(**base_bytes);
      if (!base_seq) {
        ZEV_LOG_ERROR(kLogCoreHulvoDisk, "DiskSegment::open: base record unreadable; an empty generation starts from 0",
                      log_field("path", join_path(gdir, kBaseName)));
      }
    }
  }

  RecoveredSegment out;
  out.base_seq = base_seq;
  // The lock moves into the segment together with the handles, so from here on the segment and not
  // this function holds the channel.
  out.segment =
      std::make_shared<DiskSegment>(ops, dir, gen, std::move(*handles), every_n, every_bytes, std::move(*lock));
  out.entries = std::move(kept);
  out.dat = std::move(dat_owner);
  // Holds one stamp per entry in the same order, whether recovered or filled in above.
  out.timestamps = std::move(kept_stamps);
  out.timestamps_recovered = recovered;
  return out;
}

// Flushes each file and then the directory, so on success both contents and names have been
// flushed. It does not make the generation live; that takes a write_manifest call, which must come
// after this one succeeds. Existing files are overwritten. ts needs at least one stamp per idx
// record, or the next open treats the stamps as missing.
SysStatus write_generation_files(FileOps& ops, const std::string& gen_dir, ByteSpan idx, ByteSpan dat,
                                 ByteSpan ts, uint64_t base_seq) {
  ZEV_TRY(create_directories_durably(ops, gen_dir, 0777));
  const auto base = encode_base_record(base_seq);
  const std::pair<std::string, ByteSpan> files[] = {{in_dir(gen_dir, SegmentFile::Idx), idx},
                                                    {in_dir(gen_dir, SegmentFile::Dat), dat},
                                                    {in_dir(gen_dir, SegmentFile::Ts), ts},
                                                    {join_path(gen_dir, kBaseName), base}};
  for (const auto& [path, bytes] : files) {
    ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (auto w = write_all(ops, fd.get(), bytes); !w.ok()) return err(w.error().at(path));
    if (auto fl = full_flush(ops, fd.get()); !fl.ok()) return err(fl.error().at(path));
    ZEV_TRY(fd.close());
  }
  // One flush after the last file is enough to cover the directory entries of all four.
  return flush_directory(ops, gen_dir);
}

}  // namespace zev
