// Retention of a Hulvo file: the sweep, the compaction a persistent sweep
// performs, and the skip-ahead of replicas.
#include <fcntl.h>

#include <algorithm>

#include "core/hulvo/disk.h"
#include "core/hulvo/file.h"
#include "core/hulvo/file_state.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

using hulvo_detail::FileState;

namespace {

// What an entry counts towards retention_max_bytes: 20 for an inline one, and 20 plus its length
// for a heap one, so a 100-byte heap payload counts 120.
uint64_t accounted_size(const IndexEntry& e) { return e.is_inline() ? 20 : 20 + uint64_t{e.len}; }
}  // namespace

namespace hulvo_detail {

// The offset where the heap bytes start once the first k entries are gone. Inline entries own no
// segment bytes and are passed over. With heap entries at 100, 130 and 150, k = 1 gives 130; when
// no heap entry remains, the result is the segment's end, so all bytes go.
uint64_t FileState::new_base(size_t k) const {
  for (size_t i = k; i < index.size(); ++i) {
    if (!index[i].is_inline()) return index[i].offset;
  }
  return base_offset + segment->size();
}

// Drops the first k entries and the segment bytes below `base`. Take offsets 0, 40, 90 with
// base_offset 0, k = 1 and base 40. Without `rebase` the offsets stay 40 and 90 and base_offset
// becomes 40; with it they become 0 and 50 and base_offset 0, matching the dat file compact_to has
// just written.
void FileState::trim_front(size_t k, uint64_t base, bool rebase) {
  index.erase(index.begin(), index.begin() + static_cast<ptrdiff_t>(k));
  if (rebase) {
    for (auto& e : index) {
      if (!e.is_inline()) e.offset = e.offset >= base ? static_cast<uint32_t>(e.offset - base) : 0;
    }
  }
  timestamps.erase(timestamps.begin(), timestamps.begin() + static_cast<ptrdiff_t>(std::min(k, timestamps.size())));
  if (base > base_offset) {
    const uint64_t drop = std::min<uint64_t>(base - base_offset, segment->size());
    // The kept bytes go into a new buffer because readers may hold slices of the old one, which
    // lives on until they let go.
    auto fresh = std::make_shared<LiveBuffer>();
    fresh->reserve(segment->size() - drop);
    fresh->append(segment->span().subspan(drop));
    segment = std::move(fresh);
    base_offset += drop;
  }
  if (rebase) base_offset = 0;
}

// Writes entries from k on as the next generation and makes it the live one. The in-memory index
// and segment are left alone: the caller holds `mu` and calls trim_front only after success.
// `first_seq` is stored with the generation, so that one without entries still tells a reopen
// where numbering resumes.
Status<HulvoError> FileState::compact_to(size_t k, uint64_t b, uint64_t first_seq) {
  DiskSegment& seg = *disk;
  if (seg.poisoned()) return err(HulvoError::io("hulvo segment is poisoned; refusing compact_to"));
  if (!seg.holds_lock()) {
    return err(HulvoError::io(
        "compact_to: the channel is closed and its directory lock released; refusing compact_to"));
  }
  if (auto latched = seg.latched_flush_error()) {
    return err(HulvoError::io("compact_to: the segment could not be made durable (" + latched->text() +
                              "); refusing compact_to until the channel is opened again"));
  }
  // The idx and ts records are written in parallel, one of each per entry, so unequal lengths
  // would pair entries with the wrong times.
  if (timestamps.size() != index.size()) {
    return err(HulvoError::io("compact_to: index/timestamp length mismatch (" + std::to_string(index.size() - k) +
                              " vs " + std::to_string(timestamps.size() - std::min(k, timestamps.size())) + ")"));
  }
  const uint32_t g = seg.generation();
  // Adding one to the highest generation number would wrap to 0.
  if (g == UINT32_MAX) {
    return err(HulvoError::io("compact_to: live_gen at u32::MAX; refusing further compactions (re-create the "
                              "channel to reset)"));
  }
  const uint32_t next = g + 1;
  Bytes idxb, tsb;
  idxb.reserve((index.size() - k) * kIdxRecordSize);
  for (size_t i = k; i < index.size(); ++i) {
    // A copy, so the live index keeps its old offsets if a later step fails.
    IndexEntry e = index[i];
    if (!e.is_inline()) {
      if (e.offset < b) {
        return err(HulvoError::encode("compact_to: heap entry with payload_offset=" + std::to_string(e.offset) +
                                      " below dat_base=" + std::to_string(b) + " would corrupt the new dat layout"));
      }
      e.offset = static_cast<uint32_t>(e.offset - b);
    }
    append_idx_record(idxb, e);
  }
  for (size_t i = k; i < timestamps.size(); ++i) append_ts_record(tsb, timestamps[i]);
  FileOps& ops = seg.ops();
  auto io = [](const SysError& e) { return HulvoError::io(errno_text(e.code)); };
  Bytes old_dat;
  {
    // A missing dat file counts as empty, while any other error ends the compaction. Appends write
    // under the lock the caller holds, so the file cannot grow between this read and the switch.
    auto fd = open_fd(ops, seg.file_path(SegmentFile::Dat), O_RDONLY | O_CLOEXEC);
    if (fd.ok()) {
      auto bytes = read_all(ops, fd->get());
      if (!bytes.ok()) return err(io(bytes.error()));
      old_dat = std::move(*bytes);
    } else if (!fd.error().is(ENOENT)) {
      return err(io(fd.error()));
    }
  }
  const ByteSpan new_dat = b < old_dat.size() ? ByteSpan(old_dat).subspan(b) : ByteSpan();
  const std::string dir = seg.channel_dir();
  const std::string gen_dir = join_path(dir, generation_dir_name(next));
  // The new files are written and opened before the manifest is touched, so a failure in either
  // step leaves the old generation in use.
  if (auto w = write_generation_files(ops, gen_dir, idxb, new_dat, tsb, first_seq); !w.ok()) {
    return err(io(w.error()));
  }
  auto handles = DiskSegment::open_handles(ops, gen_dir);
  if (!handles.ok()) return err(io(handles.error()));
  std::optional<SysError> unsynced;
  auto commit = [&] { return write_manifest(ops, dir, next, &unsynced); };
  if (auto sw = seg.switch_generation(next, std::move(*handles), commit); !sw.ok()) return err(io(sw.error()));
  // The switch stands, but a power cut may still bring the old manifest back
  // and with it drop every later append: the file stops taking appends and
  // its next flush and close say so.
  if (unsynced) {
    seg.latch_flush_error(io(*unsynced));
  } else {
    // The new generation was flushed before its manifest named it.
    seg.mark_durable(first_seq + (index.size() - k));
  }
  // Comes last because the manifest names generation g until the switch, and an earlier failure
  // must find its files whole.
  delete_generation(ops, dir, g);
  return {};
}

}  // namespace hulvo_detail

// Each configured limit works out how many entries must go from the front, and the largest count
// `k` wins. Entries only ever leave as a prefix, which keeps the retained numbers dense.
void HulvoFile::sweep_retention() {
  FileState& s = *state_;
  const auto& c = s.config;
  if (!c.retention_max_events && !c.retention_max_bytes && !c.retention_max_age_ns) return;
  const uint64_t now = s.now_ns();
  std::lock_guard lock(s.mu);
  const size_t n = s.index.size();
  size_t k = 0;
  // The comparison keeps the subtraction from wrapping. Ten entries with a limit of 4 give k = 6.
  if (c.retention_max_events && n >= *c.retention_max_events) {
    k = std::max<size_t>(k, n - static_cast<size_t>(*c.retention_max_events));
  }
  if (c.retention_max_bytes) {
    uint64_t total = 0;
    // Adds up from the newest entry; the one that passes the limit goes, with everything older.
    // Three entries counting 120 each under a limit of 250 reach 120, 240, then 360 at p = 0, so k
    // = 1.
    for (size_t p = n; p-- > 0;) {
      total += accounted_size(s.index[p]);
      if (total > *c.retention_max_bytes) {
        k = std::max(k, p + 1);
        break;
      }
    }
  }
  if (c.retention_max_age_ns && !s.timestamps.empty()) {
    const uint64_t a = *c.retention_max_age_ns;
    // A clock reading below the age limit gives cutoff 0, and no timestamp is below that, so
    // nothing expires.
    const uint64_t cutoff = (now == 0 || now < a) ? 0 : now - a;
    // The newest expired entry decides, even if an older one has a later time. With cutoff 700 and
    // times 500, 800, 690, 900, the scan stops at p = 2 and k = 3, so 800 goes too.
    for (size_t p = s.timestamps.size(); p-- > 0;) {
      if (s.timestamps[p] < cutoff) {
        k = std::max(k, std::min(p + 1, n));
        break;
      }
    }
  }
  if (k == 0) return;
  const uint64_t base = s.new_base(k);
  if (!s.disk) {
    s.trim_front(k, base, false);
    return;
  }
  // When every entry goes, the new generation records the next number, so a reopen does not start
  // again from 0.
  const uint64_t first = k < n ? s.index[k].seq : s.next_seq.load(std::memory_order_acquire);
  // Disk first, memory second: if compaction fails, both still describe the old generation.
  if (auto r = s.compact_to(k, base, first); !r.ok()) {
    const std::string e = r.error().debug();
    ZEV_LOG_WARN(kLogCoreHulvoFile,
                 "hulvo sweep_retention: disk compaction failed; in-memory state left untouched so reopen replays "
                 "a consistent picture rather than resurrecting in-memory-only-evicted entries",
                 log_field("error", e));
    return;
  }
  s.trim_front(k, base, true);
}

// A target at or below the next number changes nothing. Otherwise every retained seq is below
// `target`, so lower_bound returns the full index size and all entries are dropped.
Status<HulvoError> HulvoFile::skip_to(uint64_t target) {
  FileState& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) return err(HulvoError::closed());
  std::lock_guard lock(s.mu);
  if (s.next_seq.load(std::memory_order_acquire) < target) {
    const size_t k = s.lower_bound(target);
    if (s.disk) {
      // A persistent replica re-bases through a new generation that holds
      // none of the skipped entries, as compaction does; its base record
      // lets a reopen start from `target`.
      const uint64_t base = s.new_base(k);
      // A failure returns here with next_seq and the in-memory entries unchanged.
      ZEV_TRY(s.compact_to(k, base, target));
      s.trim_front(k, base, true);
    } else if (k > 0) {
      s.trim_front(k, s.new_base(k), false);
    }
    // Moved only after the old entries are gone. The next append then receives `target`, and the
    // index never holds the jump in numbers.
    s.next_seq.store(target, std::memory_order_release);
  }
  return {};
}

}  // namespace zev
