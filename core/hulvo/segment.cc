/*
 * Keeps three append-only files in step, so that an entry is either in all of them or cut back
 * out. An append first asks whether writes are refused, writes dat, idx and ts in turn, raises the
 * written mark and then counts towards the next flush signal. Flushing uses duplicate descriptors
 * and its own locks, so it can run beside appends, and raises the durable mark only after all
 * three syncs succeed. A failed rollback or a latched flush error stops later appends, and a
 * generation switch takes every write and flush lock.
 */
#include "core/hulvo/segment.h"

#include <fcntl.h>

#include <cstdio>

#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/saturating.h"

namespace zev {

namespace {

HulvoError io_error(const SysError& e) { return HulvoError::io(errno_text(e.code)); }
}  // namespace

std::string_view segment_file_name(SegmentFile f) {
  switch (f) {
    case SegmentFile::Dat: return "dat";
    case SegmentFile::Idx: return "idx";
    case SegmentFile::Ts: return "ts";
  }
  return "?";
}

std::string generation_dir_name(uint32_t gen) {
  char buf[16];
  // Generation 7 gives "v0000000007". Ten digits hold the largest uint32_t, so the name has a
  // fixed width, sorts in numeric order and fits the buffer.
  std::snprintf(buf, sizeof buf, "v%010u", gen);
  return buf;
}

SysResult<DiskSegment::Handles> DiskSegment::open_handles(FileOps& ops, const std::string& gen_dir) {
  Handles h;
  for (SegmentFile f : {SegmentFile::Idx, SegmentFile::Dat, SegmentFile::Ts}) {
    // The arrays are indexed by enum value, not by the order of this loop, which opens idx first.
    size_t i = static_cast<size_t>(f);
    std::string path = join_path(gen_dir, segment_file_name(f));
    // O_APPEND puts each write at the current end of the file, so after a rollback the next write
    // starts at the truncated length.
    auto fd = open_fd(ops, path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (!fd.ok()) return err(std::move(fd).error());
    auto st = ops.fstat(fd->get());
    if (!st.ok()) return err(st.error().at(path));
    // The duplicate refers to the same open file, so syncing it covers what was written through
    // the other descriptor. On an early return the handles gathered so far close themselves.
    auto dup = ops.dup(fd->get());
    if (!dup.ok()) return err(dup.error().at(path));
    h.flush[i] = UniqueFd(*dup, ops);
    h.write[i] = std::move(*fd);
    h.length[i] = st->size;
  }
  return h;
}

DiskSegment::DiskSegment(FileOps& ops, std::string channel_dir, uint32_t gen, Handles handles,
                         uint64_t every_n, uint64_t every_bytes, FileLock lock)
    : ops_(ops),
      channel_dir_(std::move(channel_dir)),
      flush_signal_(std::make_shared<WakeSignal>()),
      every_n_(every_n),
      every_bytes_(every_bytes),
      generation_(gen),
      lock_(std::move(lock)) {
  for (size_t i = 0; i < 3; ++i) {
    write_fd_[i] = std::move(handles.write[i]);
    flush_fd_[i] = std::move(handles.flush[i]);
    // Relaxed is enough, as no other thread can see the object during construction.
    lengths_[i].store(handles.length[i], std::memory_order_relaxed);
  }
}

std::string DiskSegment::generation_dir() const {
  // Follows the current generation, so paths built after a switch name the new directory.
  return join_path(channel_dir_, generation_dir_name(generation()));
}

std::string DiskSegment::file_path(SegmentFile f) const {
  return join_path(generation_dir(), segment_file_name(f));
}

void DiskSegment::release_lock() {
  std::lock_guard guard(lock_mu_);
  lock_.release();
}

bool DiskSegment::holds_lock() const {
  std::lock_guard guard(lock_mu_);
  return lock_.held();
}

void DiskSegment::poison() { poisoned_.store(true, std::memory_order_release); }

std::optional<HulvoError> DiskSegment::latched_flush_error() const {
  // The flag is set after the error is stored, so a reader that sees it finds the error under the
  // mutex. Without a failure the mutex is never touched.
  if (!latch_set_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(latch_mu_);
  return latched_;
}

std::optional<HulvoError> DiskSegment::write_refusal() const {
  if (poisoned()) return HulvoError::io(std::string(kPoisonedText));
  if (auto latched = latched_flush_error()) {
    return HulvoError::io("hulvo segment could not be made durable (" + latched->text() +
                          "); written entries may not be on disk, so appends are refused until the channel is "
                          "closed and opened again");
  }
  return std::nullopt;
}

void DiskSegment::rollback_file(SegmentFile f, uint64_t len) {
  const std::string path = file_path(f);
  const std::string name(segment_file_name(f));
  // Truncates through a fresh descriptor on the path, leaving the append handle as it is.
  auto fd = open_fd(ops_, path, O_WRONLY | O_CLOEXEC, 0666);
  if (!fd.ok()) {
    const std::string msg = "hulvo disk rollback: " + name + " open failed; poisoning segment";
    const std::string e = errno_text(fd.error().code);
    ZEV_LOG_ERROR(kLogCoreHulvoDisk, msg, log_field("error", e), log_field("path", path));
    poison();
    return;
  }
  auto tr = ops_.ftruncate(fd->get(), len);
  if (!tr.ok()) {
    fd->reset();
    const std::string msg = "hulvo disk rollback: " + name + " set_len failed; poisoning segment";
    const std::string e = errno_text(tr.error().code);
    ZEV_LOG_ERROR(kLogCoreHulvoDisk, msg, log_field("error", e), log_field("path", path));
    poison();
    return;
  }
  fd->reset();
  // Stored only once the file has really been cut; on the failure paths above the length stays put
  // and the segment is poisoned instead.
  lengths_[idx(f)].store(len, std::memory_order_release);
}

Status<HulvoError> DiskSegment::write_one(SegmentFile f, ByteSpan data, uint64_t& before) {
  std::unique_lock lock(write_mu_[idx(f)]);
  // The length moves only after the whole write succeeds, so a write that stops partway is cut
  // back to this value.
  before = lengths_[idx(f)].load(std::memory_order_acquire);
  auto w = write_all(ops_, write_fd_[idx(f)].get(), data);
  if (!w.ok()) {
    lock.unlock();
    rollback_file(f, before);
    return err(io_error(w.error()));
  }
  lengths_[idx(f)].store(before + data.size(), std::memory_order_release);
  return {};
}

Status<HulvoError> DiskSegment::write_entry(ByteSpan payload, const IndexEntry& entry, uint64_t ts) {
  if (auto refusal = write_refusal()) return err(std::move(*refusal));
  const uint64_t n = payload.size();
  uint64_t d0 = 0, i0 = 0, s0 = 0;
  ZEV_TRY(write_one(SegmentFile::Dat, payload, d0));
  auto dat_back = [&] {
    uint64_t cur = length(SegmentFile::Dat);
    // Takes off this payload: with 100 bytes after a 30-byte payload, dat returns to 70. A failed
    // write_one has already dealt with its own file, so only the files before it are undone here.
    rollback_file(SegmentFile::Dat, cur >= n ? cur - n : 0);
  };
  uint8_t rec[kIdxRecordSize];
  encode_idx_record(entry, rec);
  if (auto r = write_one(SegmentFile::Idx, ByteSpan(rec, sizeof rec), i0); !r.ok()) {
    dat_back();
    return r;
  }
  uint8_t stamp[kTsRecordSize];
  le::store64(stamp, ts);
  if (auto r = write_one(SegmentFile::Ts, ByteSpan(stamp, sizeof stamp), s0); !r.ok()) {
    rollback_file(SegmentFile::Idx, i0);
    dat_back();
    return r;
  }
  // Noted before the flush signal goes up: a flush it wakes must not find
  // these entries missing and skip.
  note_written(entry.seq + 1);
  account(1, n + kIdxRecordSize + kTsRecordSize);
  return {};
}

Status<HulvoError> DiskSegment::append_entries_at(std::span<const SegmentWrite> entries,
                                                  std::span<const uint64_t> timestamps) {
  if (timestamps.size() != entries.size()) {
    return err(HulvoError::io("append_entries_at: timestamps len (" + std::to_string(timestamps.size()) +
                              ") != entries len (" + std::to_string(entries.size()) + ")"));
  }
  if (auto refusal = write_refusal()) return err(std::move(*refusal));
  Bytes dat, idxb, tsb;
  size_t dat_size = 0;
  for (const auto& e : entries) {
    // Inline entries add nothing to dat but still get an idx and a ts record. Payloads of 10 and
    // 20 bytes plus one inline entry make 30 bytes of dat and three records in each other file.
    if (!e.entry.is_inline()) dat_size += e.payload.size();
  }
  dat.reserve(dat_size);
  idxb.reserve(entries.size() * kIdxRecordSize);
  tsb.reserve(entries.size() * kTsRecordSize);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].entry.is_inline()) dat.insert(dat.end(), entries[i].payload.begin(), entries[i].payload.end());
    append_idx_record(idxb, entries[i].entry);
    append_ts_record(tsb, timestamps[i]);
  }
  // The last entry sets the written mark, so entries must come in rising sequence: 5, 6, 7 gives
  // 8.
  return write_batch(dat, idxb, tsb, entries.size(), entries.empty() ? 0 : entries.back().entry.seq + 1);
}

Status<HulvoError> DiskSegment::append_run(ByteSpan dat, std::span<const IndexEntry> entries, uint64_t ts) {
  if (auto refusal = write_refusal()) return err(std::move(*refusal));
  Bytes idxb, tsb;
  idxb.reserve(entries.size() * kIdxRecordSize);
  tsb.reserve(entries.size() * kTsRecordSize);
  for (const IndexEntry& e : entries) {
    append_idx_record(idxb, e);
    append_ts_record(tsb, ts);
  }
  return write_batch(dat, idxb, tsb, entries.size(), entries.empty() ? 0 : entries.back().seq + 1);
}

Status<HulvoError> DiskSegment::write_batch(ByteSpan dat, ByteSpan idxb, ByteSpan tsb, uint64_t entries,
                                            uint64_t next) {
  uint64_t d0 = 0, i0 = 0, s0 = 0;
  // When dat was not written, d0 is still 0, and rolling back to it would empty the file; hence
  // the guard on both undo paths.
  const bool wrote_dat = !dat.empty();
  if (wrote_dat) ZEV_TRY(write_one(SegmentFile::Dat, dat, d0));
  if (auto r = write_one(SegmentFile::Idx, idxb, i0); !r.ok()) {
    if (wrote_dat) rollback_file(SegmentFile::Dat, d0);
    return r;
  }
  if (auto r = write_one(SegmentFile::Ts, tsb, s0); !r.ok()) {
    rollback_file(SegmentFile::Idx, i0);
    if (wrote_dat) rollback_file(SegmentFile::Dat, d0);
    return r;
  }
  // Raised only when all three files have the batch, and before account can wake a flush that
  // would otherwise see nothing new.
  if (entries) note_written(next);
  account(entries, dat.size() + idxb.size() + tsb.size());
  return {};
}

namespace {
// Adds to a counter, saturating; returns the new value.
uint64_t add_counter(std::atomic<uint64_t>& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the sum is redone on the latest value. After success cur
  // holds the old value, which is why the sum is returned.
  while (!c.compare_exchange_weak(cur, saturating_add(cur, v), std::memory_order_acq_rel)) {
  }
  return saturating_add(cur, v);
}
}  // namespace

void DiskSegment::account(uint64_t entries, uint64_t bytes) {
  if (every_n_ != 0) {
    // A threshold of 0 is off. With every_n_ at 4 and the counter at 3, a batch of 3 reaches 6,
    // resets the counter to 0 and signals once; the excess is not carried over.
    if (add_counter(entry_counter_, entries) >= every_n_) {
      entry_counter_.store(0, std::memory_order_release);
      // Bytes are counted on this path too, since the return below skips the byte check; below the
      // entry threshold, that later check counts them instead.
      if (every_bytes_ != 0 && add_counter(byte_counter_, bytes) >= every_bytes_) {
        byte_counter_.store(0, std::memory_order_release);
      }
      flush_signal_->raise();
      return;
    }
  }
  if (every_bytes_ != 0 && add_counter(byte_counter_, bytes) >= every_bytes_) {
    byte_counter_.store(0, std::memory_order_release);
    flush_signal_->raise();
  }
}

namespace {
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  // Moves the value up only: raising 9 to 7 leaves 9, so callers finishing out of order cannot
  // pull a mark back.
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
  }
}
}  // namespace

void DiskSegment::note_written(uint64_t next) { raise_to(written_next_, next); }

void DiskSegment::mark_durable(uint64_t next) {
  // The written mark goes first so that the durable mark does not run ahead of it.
  raise_to(written_next_, next);
  raise_to(durable_next_, next);
}

Status<HulvoError> DiskSegment::full_flush() {
  // What is written now is what this flush makes durable; later writes may
  // or may not make it.
  const uint64_t covers = written_next();
  // Nothing written since a successful flush covered it: another fsync
  // would only wait on the device again. A failed flush raised nothing, so
  // the next one tries again.
  if (durable_next() >= covers) {
    if (auto latched = latched_flush_error()) return err(std::move(*latched));
    return {};
  }
  for (SegmentFile f : {SegmentFile::Dat, SegmentFile::Idx, SegmentFile::Ts}) {
    // Only one flush lock is held at a time and no write lock, so appends can go on during a sync.
    std::lock_guard lock(flush_mu_[idx(f)]);
    auto r = zev::full_flush(ops_, flush_fd_[idx(f)].get());
    if (!r.ok()) return err(io_error(r.error()));
  }
  // Checked again because another flush may have latched a failure while this one ran; the durable
  // mark then stays where it was.
  if (auto latched = latched_flush_error()) return err(std::move(*latched));
  byte_counter_.store(0, std::memory_order_release);
  raise_to(durable_next_, covers);
  return {};
}

void DiskSegment::latch_flush_error(HulvoError e) {
  std::lock_guard lock(latch_mu_);
  // Later errors are dropped, including the latched one that full_flush hands back to
  // background_flush.
  if (!latched_) latched_ = std::move(e);
  latch_set_.store(true, std::memory_order_release);
}

Status<HulvoError> DiskSegment::background_flush() {
  auto r = full_flush();
  if (!r.ok()) latch_flush_error(r.error());
  return r;
}

SysStatus DiskSegment::switch_generation(uint32_t next_gen, Handles next,
                                         const std::function<SysStatus()>& commit) {
  // Elsewhere in this class a thread holds at most one of these six at a time, so taking them in
  // turn cannot deadlock. The commit callback must not append or flush on this segment, as it
  // would wait on locks its own thread holds.
  std::unique_lock w0(write_mu_[0]), w1(write_mu_[1]), w2(write_mu_[2]);
  std::unique_lock f0(flush_mu_[0]), f1(flush_mu_[1]), f2(flush_mu_[2]);
  // A failed commit returns before anything changes, so the old handles, lengths and generation
  // stay in use.
  if (auto r = commit(); !r.ok()) return r;
  for (size_t i = 0; i < 3; ++i) {
    // Move assignment replaces the old descriptors while no write or sync can be using them.
    write_fd_[i] = std::move(next.write[i]);
    flush_fd_[i] = std::move(next.flush[i]);
    lengths_[i].store(next.length[i], std::memory_order_release);
  }
  generation_.store(next_gen, std::memory_order_release);
  return {};
}

}  // namespace zev
