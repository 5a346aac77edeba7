/*
 * Restores a snapshot in stages: locating walks the two optional parts, tasks then memories, and
 * yields an offset, a size and a last_seq for each; checking and seeding then go back to the
 * source with those places. The source must therefore give the same bytes at the same offsets
 * throughout. PartSource sits between the source and the streamed check, turning part offsets into
 * file offsets and errors into the type the check expects. Each stage stops at its first failure,
 * and seeding does not undo a tasks part already in place when memories fails.
 */
#include "core/vuvor/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/talvor/state_stream.h"
#include "platform/compact_codec.h"

namespace zev {

namespace {

// The longest head the file form has: a presence byte and a 10-byte varint.
constexpr size_t kHeadWindow = 11;

VuvOrError decode_error(const CodecError& e) { return VuvOrError::snapshot(e.message()); }

VuvOrError talvor_hulvo_failure(HulvoError e) { return VuvOrError::talvor(TalvorError::hulvo(std::move(e))); }

// The part's state bytes as a source of their own. A failure of the file's
// source is kept to be answered as it was given.
struct PartSource {
  // The lambda holds references to both arguments and a pointer to this object, so the place and
  // the source must outlive it.
  PartSource(const VuvOrPartPlace& place, const VuvOrSnapshotSource& source)
      : fn([&place, &source, this](uint64_t at, MutableByteSpan out, size_t& given) -> Status<HulvoError> {
          // The reader counts from the start of the part: with place.at 12, its offset 0 reads
          // byte 12 of the file.
          Status<VuvOrError> st = source(place.at + at, out, given);
          if (st.ok()) return {};
          // Saved before the conversion below, which carries over nothing but the text.
          failed = std::move(st).error();
          return err(HulvoError::io(failed->message()));
        }) {}
  // A copy's fn would still write into the first object's `failed`, so copying is ruled out, and
  // moving with it.
  PartSource(const PartSource&) = delete;
  PartSource& operator=(const PartSource&) = delete;

  // The outcome of a check over this source: the source's own failure first.
  Status<VuvOrError> outcome(Status<HulvoError> st) const {
    if (failed) return err(*failed);
    if (!st.ok()) return err(talvor_hulvo_failure(std::move(st).error()));
    return {};
  }

  std::optional<VuvOrError> failed;
  StateSource fn;
};

// Seeds one model by one of two ways: with no checkpoint on disk the bytes are streamed into a new
// one, otherwise the builder merges the part from memory.
template <class Model>
Status<VuvOrError> seed_part(const Hulvo& manager, const std::string& path, uint64_t origin,
                             const VuvOrPartPlace& place, const VuvOrSnapshotSource& source, size_t piece) {
  HulvoFileConfig config = HulvoFileConfig::defaults();
  config.persistent = true;
  auto file = HulvoFile::open(manager, Model::kChannel, config);
  if (!file.ok()) return err(talvor_hulvo_failure(std::move(file).error()));
  auto cp = checkpoint_path(manager, Model::kChannel);
  if (!cp.ok()) return err(talvor_hulvo_failure(std::move(cp).error()));
  FileOps* own = manager.state()->ops;
  FileOps& ops = own != nullptr ? *own : default_file_ops();
  SysResult<FileStat> there = ops.stat(*cp);
  // ENOENT alone proves there is no checkpoint. Any other stat failure, such as denied permission,
  // also takes the merging way rather than publishing over something that may exist.
  if (there.ok() || !there.error().is(ENOENT)) {
    // A merge decodes both maps: the part is read whole and seeded as before.
    ZEV_TRY_ASSIGN(ModelSnapshot part, read_vuvor_part(place, source));
    VuvOrSnapshot one;
    VuvOrBuilder b(manager, path);
    b.origin(origin).persistent(true);
    // Just this model's part is set in `one`, so the builder is asked for the same single model.
    if constexpr (std::is_same_v<Model, TasksModel>) {
      one.tasks = std::move(part);
      b.with_tasks();
    } else {
      one.memories = std::move(part);
      b.with_memories();
    }
    return b.seed(std::move(one));
  }
  PartSource from(place, source);
  // The fill callback can answer nothing but a SysStatus, so the fuller errors are kept out here
  // and picked up after publishing.
  std::optional<HulvoError> refused;
  std::optional<SysError> write_failed;
  const DurableFill copy = [&](FileOps& fops, int fd) -> SysStatus {
    const StatePieceSink sink = [&](ByteSpan bytes) -> SysStatus {
      SysStatus w = write_all(fops, fd, bytes);
      if (!w.ok()) write_failed = w.error();
      return w;
    };
    Status<HulvoError> st = check_streamed_part(Model::kWord, place.size, place.last_seq, from.fn, &sink, piece);
    // A failed write also ends the check, so it is answered first, with its own errno instead of
    // the check's account of it.
    if (write_failed) return err(*write_failed);
    if (!st.ok()) {
      refused = std::move(st).error();
      // EIO merely makes the publishing give up; the caller gets `refused` instead.
      return err(SysError{"read", {}, EIO});
    }
    return {};
  };
  auto published = publish_checkpoint_streamed(manager, Model::kChannel, origin, place.size, copy);
  // A failing source can fill `refused` as well, so its own error must be looked at first, and the
  // publishing status last, since it may hold just the EIO from above.
  if (from.failed) return err(*from.failed);
  if (refused) return err(talvor_hulvo_failure(std::move(*refused)));
  if (!published.ok()) return err(VuvOrError::talvor(std::move(published).error()));
  return {};
}

}  // namespace

// An absent part moves `at` past its tag and leaves `part` as it was. On failure `at` may already
// stand past the head, so it should not be used to go on.
Status<VuvOrError> locate_vuvor_part(uint64_t size, const VuvOrSnapshotSource& source, uint64_t& at,
                                     std::optional<VuvOrPartPlace>& part, Bytes* state) {
  auto window = [&](std::array<uint8_t, kHeadWindow>& buf, size_t& given) -> Status<VuvOrError> {
    given = 0;
    // The inner min keeps the subtraction from wrapping when `at` is past the end. With size 100
    // and `at` 95 the window asks for 5 bytes, with `at` 120 for none.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - std::min(at, size)));
    return source(at, MutableByteSpan(buf.data(), want), given);
  };
  std::array<uint8_t, kHeadWindow> buf{};
  size_t given = 0;
  ZEV_TRY(window(buf, given));
  CompactReader head(ByteSpan(buf.data(), given));
  auto present = head.read_option_tag();
  if (!present.ok()) return err(decode_error(present.error()));
  if (!*present) {
    at += head.position();
    return {};
  }
  auto length = head.read_length();
  if (!length.ok()) return err(decode_error(length.error()));
  at += head.position();
  // Compared by subtraction because `at + *length` could overflow on a huge length. With size 50
  // and `at` 10, a length of 41 is refused here.
  if (*length > size - at) return err(decode_error(CompactReader::error(CodecErrorKind::EndOfBuffer, {})));
  VuvOrPartPlace p;
  p.at = at;
  p.size = *length;
  if (state != nullptr) {
    // Resized after the length check, so a false length cannot ask for more memory than the file's
    // size.
    state->resize(p.size);
    size_t got = 0;
    ZEV_TRY(source(at, MutableByteSpan(*state), got));
    if (got != state->size()) return err(decode_error(CompactReader::error(CodecErrorKind::EndOfBuffer, {})));
  }
  at += p.size;
  ZEV_TRY(window(buf, given));
  CompactReader tail(ByteSpan(buf.data(), given));
  auto st = tail.get(p.last_seq);
  if (!st.ok()) return err(decode_error(st.error()));
  at += tail.position();
  // Assigned once the tail has decoded, so a failed call never leaves a half-filled place.
  part = p;
  return {};
}

Result<VuvOrSnapshotPlaces, VuvOrError> locate_vuvor_snapshot(uint64_t size, const VuvOrSnapshotSource& source) {
  VuvOrSnapshotPlaces p;
  // Shared by both calls: the memories head is read where the tasks tail ended.
  uint64_t at = 0;
  ZEV_TRY(locate_vuvor_part(size, source, at, p.tasks, nullptr));
  ZEV_TRY(locate_vuvor_part(size, source, at, p.memories, nullptr));
  return p;
}

// Allocates place.size bytes with no bound of its own, so the place should come from the locating
// step. A short read is answered as end of buffer.
Result<ModelSnapshot, VuvOrError> read_vuvor_part(const VuvOrPartPlace& place, const VuvOrSnapshotSource& source) {
  ModelSnapshot p;
  p.state.resize(place.size);
  size_t got = 0;
  ZEV_TRY(source(place.at, MutableByteSpan(p.state), got));
  if (got != p.state.size()) return err(decode_error(CompactReader::error(CodecErrorKind::EndOfBuffer, {})));
  p.last_seq = place.last_seq;
  return p;
}

Status<VuvOrError> check_vuvor_snapshot(const VuvOrSnapshotPlaces& places, const VuvOrSnapshotSource& source,
                                        size_t piece) {
  if (places.tasks) {
    PartSource from(*places.tasks, source);
    // The null sink makes this a check alone: bytes are read and verified but written nowhere.
    ZEV_TRY(from.outcome(check_streamed_part(TasksModel::kWord, places.tasks->size, places.tasks->last_seq, from.fn,
                                             nullptr, piece)));
  }
  if (places.memories) {
    PartSource from(*places.memories, source);
    ZEV_TRY(from.outcome(check_streamed_part(MemoriesModel::kWord, places.memories->size,
                                             places.memories->last_seq, from.fn, nullptr, piece)));
  }
  return {};
}

Status<VuvOrError> seed_vuvor_store(const Hulvo& manager, const std::string& path, uint64_t origin,
                                    const VuvOrSnapshotPlaces& places, const VuvOrSnapshotSource& source,
                                    size_t piece) {
  if (places.tasks) ZEV_TRY(seed_part<TasksModel>(manager, path, origin, *places.tasks, source, piece));
  if (places.memories) ZEV_TRY(seed_part<MemoriesModel>(manager, path, origin, *places.memories, source, piece));
  return {};
}

}  // namespace zev
