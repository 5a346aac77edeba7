/*
 * Loads the idx of one channel directory under the channel's lock, then walks its entries in a
 * second stage. SegmentScan::open picks the generation, decodes the idx records, opens dat and
 * cuts the tail that dat does not cover. visit then fetches each payload, from the record itself
 * or through the dat window, and hands on those whose check word and sequence number hold. Both
 * stages share the records and dat size that open stored.
 */
#include "core/hulvo/segment_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/hulvo/disk.h"
#include "core/hulvo/segment.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {

// Reads of `dat` go through a window of at least this size.
constexpr size_t kScanWindow = size_t{1} << 20;

HulvoError io_error(const SysError& e) { return HulvoError::io(errno_text(e.code)); }

// Where the open would find each segment file, as the open's resolution of
// the live generation would leave it, without its writes: a manifest naming
// a complete generation, else the newest complete one, else the flat layout
// moved file by file over generation 1, else generation 1 as it is.
struct SegmentPaths {
  std::string gen_dir;
  std::string idx, dat;
};

// Falls through to the directory listing when the manifest is missing, short, undecodable or names
// an incomplete generation; none of these is an error. Only a failed listing is.
SysResult<SegmentPaths> live_paths(FileOps& ops, const std::string& dir) {
  auto in = [](const std::string& d, SegmentFile f) { return join_path(d, segment_file_name(f)); };
  auto at_gen = [&](uint32_t g) {
    const std::string gd = join_path(dir, generation_dir_name(g));
    return SegmentPaths{gd, in(gd, SegmentFile::Idx), in(gd, SegmentFile::Dat)};
  };
  {
    auto fd = open_fd(ops, join_path(dir, kManifestName), O_RDONLY | O_CLOEXEC);
    if (fd.ok()) {
      ByteArray<kManifestSize> buf{};
      auto n = read_into(ops, fd->get(), buf);
      if (n.ok() && *n == kManifestSize) {
        if (auto gen = decode_manifest(buf); gen && generation_is_complete(ops, dir, *gen)) return at_gen(*gen);
      }
    }
  }
  ZEV_TRY_ASSIGN(auto gens, list_generations(ops, dir));
  for (uint32_t g : gens) {
    if (generation_is_complete(ops, dir, g)) return at_gen(g);
  }
  SegmentPaths p = at_gen(1);
  // Each file is looked up on its own: with idx in the flat layout but dat only in generation 1,
  // the two paths point to different directories. gen_dir stays at generation 1 either way, and
  // open looks for the base record there.
  if (is_regular_here(ops, in(dir, SegmentFile::Idx))) p.idx = in(dir, SegmentFile::Idx);
  if (is_regular_here(ops, in(dir, SegmentFile::Dat))) p.dat = in(dir, SegmentFile::Dat);
  return p;
}

}  // namespace

Result<SegmentScan, HulvoError> SegmentScan::open(FileOps& ops, std::string_view persistent_dir,
                                                  std::string_view channel_name) {
  ZEV_TRY_ASSIGN(const std::string dir, channel_directory(persistent_dir, channel_name));
  SegmentScan scan(ops);
  auto st = ops.stat(dir);
  if (!st.ok()) {
    if (st.error().is(ENOENT)) return scan;
    return err(io_error(st.error()));
  }
  auto lock = lock_sidecar(join_path(dir, kManifestName), LockMode::Exclusive, LockWait::TryOnce, ops);
  if (!lock.ok()) {
    if (lock.error().kind == LockError::Kind::Busy) {
      return err(HulvoError::channel("channel '" + std::string(channel_name) +
                                     "' is open in another store or process: " + lock.error().message()));
    }
    return err(HulvoError::io(lock.error().message()));
  }
  // Taken before the paths are resolved and held for as long as the scan lives, so that the
  // generation chosen is the one read.
  scan.lock_ = std::move(*lock);
  auto paths = live_paths(ops, dir);
  if (!paths.ok()) return err(io_error(paths.error()));

  auto idx = read_whole_if_exists(ops, paths->idx);
  if (!idx.ok()) return err(io_error(idx.error()));
  if (*idx) {
    const Bytes& b = **idx;
    scan.records_.reserve(b.size() / kIdxRecordSize);
    // A torn last record is left out.
    for (size_t at = 0; at + kIdxRecordSize <= b.size(); at += kIdxRecordSize) {
      scan.records_.push_back(decode_idx_record(b.data() + at));
    }
  }
  auto dat = open_fd(ops, paths->dat, O_RDONLY | O_CLOEXEC);
  if (!dat.ok() && !dat.error().is(ENOENT)) return err(io_error(dat.error()));
  if (dat.ok()) {
    auto dst = ops.fstat(dat->get());
    if (!dst.ok()) return err(io_error(dst.error()));
    scan.dat_size_ = static_cast<uint64_t>(dst->size);
    scan.dat_ = std::move(*dat);
  }
  // Records pointing past the end of dat (idx reached the disk before dat).
  {
    std::vector<IndexEntry>& r = scan.records_;
    size_t cut = r.size();
    // Walks back until a record stored in dat fits. Inline records do not stop the walk, but they
    // go when a record before them is cut. With 200 bytes of dat and records ending at 100,
    // inline, 300, inline, cut becomes 2 and the first two stay. Records before the stopping point
    // are not examined here; payload checks their range again.
    for (size_t i = r.size(); i-- > 0;) {
      if (r[i].is_inline()) continue;
      if (r[i].end() > scan.dat_size_) {
        cut = i;
      } else {
        break;
      }
    }
    r.resize(cut);
  }
  auto base = read_whole_if_exists(ops, join_path(paths->gen_dir, kBaseName));
  if (!base.ok()) return err(io_error(base.error()));
  if (*base) {
    scan.base_seq_ = decode_base_record(**base);
    if (!scan.base_seq_) {
      ZEV_LOG_ERROR(kLogCoreHulvoDisk, "DiskSegment::open: base record unreadable; an empty generation starts from 0",
                    log_field("path", join_path(paths->gen_dir, kBaseName)));
    }
  }
  return scan;
}

SysStatus SegmentScan::read_dat(uint64_t at, MutableByteSpan out) const {
  size_t got = 0;
  // A short pread continues where it stopped and an interrupted one is repeated. A return of 0
  // means the end of the file and would loop forever if it were not turned into an error.
  while (got < out.size()) {
    if (!dat_.valid()) return err(SysError{"pread", {}, EIO});
    SysResult<size_t> n = ops_->pread(dat_.get(), out.subspan(got), at + got);
    if (!n.ok() && n.error().is(EINTR)) continue;
    if (!n.ok()) return err(std::move(n).error());
    if (*n == 0) return err(SysError{"pread", {}, EIO});
    got += *n;
  }
  return {};
}

Result<std::optional<ByteSpan>, HulvoError> SegmentScan::payload(const IndexEntry& e) {
  // Past this test the bytes left after the offset are at least e.len, so the window size computed
  // below covers the whole entry.
  if (e.end() > dat_size_) return std::optional<ByteSpan>();
  if (e.offset < window_at_ || e.end() > window_at_ + window_len_) {
    // Entries lie one after another: read on from this one.
    const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(e.len, kScanWindow), dat_size_ - e.offset);
    if (buf_.size() < want) buf_.resize(static_cast<size_t>(want));
    window_at_ = e.offset;
    // Emptied before the read, so a failure midway cannot leave overwritten bytes looking like a
    // valid window.
    window_len_ = 0;
    auto r = read_dat(e.offset, MutableByteSpan(buf_.data(), static_cast<size_t>(want)));
    if (!r.ok()) return err(io_error(r.error()));
    window_len_ = want;
  }
  return std::optional<ByteSpan>(ByteSpan(buf_.data() + (e.offset - window_at_), e.len));
}

Result<uint64_t, HulvoError> SegmentScan::visit(const Visitor& visit) {
  size_t bad = 0;
  size_t kept = 0;
  std::optional<uint64_t> last;
  // Where the sequence numbers stop the log, and how many kept entries that
  // leaves out.
  std::optional<uint64_t> cut_seq;
  bool cut_no_room = false;
  size_t cut_dropped = 0;
  for (const IndexEntry& e : records_) {
    ByteArray<8> inline_bytes;
    std::optional<ByteSpan> p;
    if (e.is_inline()) {
      inline_bytes = e.inline_bytes();
      p = ByteSpan(inline_bytes);
    } else {
      ZEV_TRY_ASSIGN(p, payload(e));
    }
    if (!p || check_word(*p) != (e.check & kCheckMask)) {
      ++bad;
      continue;
    }
    // Entries after the cut are still read and checked, so the bad count covers the whole log, but
    // none of them reaches the visitor.
    if (cut_seq) {
      ++cut_dropped;
      continue;
    }
    const bool no_room = e.seq > kMaxSeq;
    // A bad entry was skipped without touching last, so it only leaves a gap, while a repeated or
    // falling number ends the log. For 5, 6, 6, 7 the visitor gets 5 and 6, cut_dropped ends at 2
    // and the answer is 7.
    if (no_room || (last && e.seq <= *last)) {
      cut_seq = e.seq;
      cut_no_room = no_room;
      cut_dropped = 1;
      continue;
    }
    ZEV_TRY(visit(e, *p));
    last = e.seq;
    ++kept;
  }
  if (bad > 0) {
    const size_t surviving = kept + cut_dropped;
    ZEV_LOG_ERROR(kLogCoreHulvoDisk,
                  "DiskSegment::open: dropped " + std::to_string(bad) +
                      " entries with bad checksums during recovery; on-disk dat may have torn writes or be "
                      "corrupt",
                  log_field("bad_entries", bad), log_field("surviving", surviving));
  }
  if (cut_seq) {
    if (cut_no_room) {
      ZEV_LOG_ERROR(kLogCoreHulvoDisk,
                    "DiskSegment::open: truncated " + std::to_string(cut_dropped) + " trailing entries at seq " +
                        std::to_string(*cut_seq) +
                        ", which leaves no room for a next sequence number; on-disk idx record is damaged",
                    log_field("dropped", cut_dropped), log_field("surviving", kept), log_field("seq", *cut_seq));
    } else {
      ZEV_LOG_ERROR(kLogCoreHulvoDisk,
                    "DiskSegment::open: truncated " + std::to_string(cut_dropped) +
                        " trailing entries at a non-monotonic seq during recovery; on-disk idx header may "
                        "have a torn write or bit-rot",
                    log_field("dropped", cut_dropped), log_field("surviving", kept));
    }
  }
  // The window is not needed past the visit; reads of single payloads go
  // straight into the caller's buffer.
  Bytes().swap(buf_);
  // The swap gave the memory back, so the window must read as empty or a later visit would use
  // bytes that are gone.
  window_len_ = 0;
  return last ? *last + 1 : base_seq_.value_or(0);
}

}  // namespace zev
