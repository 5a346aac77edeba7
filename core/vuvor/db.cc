/*
 * Opens, seeds and snapshots the tasks and memories models of one store, and converts snapshots to
 * and from their file form. The builder turns its settings into adapters kept in one shared Inner,
 * which copies of the VuvOr handle have in common. The file form is written by two routes that
 * must agree byte for byte: from encoded state bytes through VuvOrSnapshotPieces, or from held
 * maps through VuvOrSnapshotWriter, which computes its lengths first. Reading goes part by part
 * through locate_vuvor_part. Tasks come before memories throughout, and in the file that order is
 * part of the format.
 */
#include "core/vuvor/db.h"

#include <algorithm>
#include <cstring>

#include "core/talvor/log_fold.h"
#include "core/hulvo/segment_scan.h"
#include "core/vuvor/restore.h"
#include "platform/compact_codec.h"
#include "platform/panic.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

VuvOrError VuvOrError::talvor(TalvorError e) {
  VuvOrError v(Kind::Talvor);
  v.talvor_ = std::move(e);
  return v;
}

VuvOrError VuvOrError::snapshot(std::string text) {
  VuvOrError v(Kind::Snapshot);
  v.text_ = std::move(text);
  return v;
}

VuvOrError VuvOrError::no_models() { return VuvOrError(Kind::NoModels); }

std::string VuvOrError::message() const {
  switch (kind_) {
    // The texts nest: a closed adapter reads "talvor: adapter closed".
    case Kind::Talvor: return "talvor: " + talvor_->message();
    case Kind::Snapshot: return "snapshot: " + text_;
    case Kind::NoModels: return "VuvOr must include at least one model; call with_tasks() or with_memories()";
  }
  return {};
}

namespace {

// The length of a part's state bytes: the counter, then the map body as a
// byte string.
uint64_t state_size(uint64_t event_counter, size_t map_size) {
  // With counter 5 and a map body of 10 bytes this is 1 + 1 + 10 = 12. The last_seq option lies
  // outside this length.
  return varint_size(event_counter) + varint_size(map_size) + map_size;
}

// The unused parameters match the memories overload, so that write_held_part can make the same
// call for either model.
SysStatus write_entry(CompactWriter& w, Bytes&, const TasksState::value_type& e, const LoggedContents*) {
  TasksModel::write_entry(w, e);
  return {};
}

// A memory whose content was left in the log has it read from there straight
// into the buffer.
SysStatus write_entry(CompactWriter& w, Bytes& buf, const MemoriesState::value_type& e,
                      const LoggedContents* contents) {
  // Stays null when the content is in the record itself, which then takes the ordinary path.
  const ContentPlace* place = nullptr;
  if (contents != nullptr) {
    if (auto it = contents->places.find(e.first); it != contents->places.end()) place = &it->second;
  }
  if (place == nullptr) {
    MemoriesModel::write_entry(w, e);
    return {};
  }
  write_memories_entry_head(w, e.first, *e.second);
  w.write_length(static_cast<size_t>(place->len));
  // The writer appends to this same buffer, so growing it by hand puts the content right after the
  // length just written. The data pointer is taken after the resize, which may move the bytes.
  const size_t at = buf.size();
  buf.resize(at + static_cast<size_t>(place->len));
  ZEV_TRY(contents->log->read_dat(place->at, MutableByteSpan(buf.data() + at, static_cast<size_t>(place->len))));
  write_memories_entry_tail(w, *e.second);
  return {};
}

size_t held_map_size(const TasksState& s, const LoggedContents*) { return TasksModel::map_size(s); }

size_t held_map_size(const MemoriesState& s, const LoggedContents* contents) {
  // Counts each record as it is held, then corrects those whose content lies in the log. For a
  // place of 40 bytes and an empty record the correction is 1 + 40 - 1 - 0 = 40.
  size_t n = MemoriesModel::map_size(s);
  if (contents == nullptr) return n;
  for (const auto& [key, m] : s) {
    auto it = contents->places.find(key);
    if (it == contents->places.end()) continue;
    // The record's content is empty: the place's content stands for it.
    n += varint_size(it->second.len) + static_cast<size_t>(it->second.len) - varint_size(m->content.size()) -
         m->content.size();
  }
  return n;
}

// Writes one part of the file form through `buf`, handing it to `sink`
// whenever it holds `chunk` bytes.
template <class Model>
SysStatus write_held_part(const std::optional<HeldState<Model>>& part, size_t map_size, Bytes& buf, size_t chunk,
                          const LoggedContents* contents, const VuvOrSnapshotSink& sink) {
  CompactWriter w(buf);
  w.write_option_tag(part.has_value());
  if (!part) return {};
  w.write_length(state_size(part->event_counter, map_size));
  w.write_u64(part->event_counter);
  w.write_length(map_size);
  uint64_t map_bytes = 0;
  // The buffer may already hold the end of the previous part and this part's head, which don't
  // count towards the map body. If the map starts at byte 8 and the buffer is flushed at 100
  // bytes, 92 are added; after the flush counting starts from 0.
  size_t map_from = buf.size();
  w.write_length(part->map.size());
  for (const auto& entry : part->map) {
    ZEV_TRY(write_entry(w, buf, entry, contents));
    if (buf.size() >= chunk) {
      map_bytes += buf.size() - map_from;
      map_from = 0;
      // The buffer is reused once the sink returns, so a sink that needs the bytes later has to
      // copy them.
      ZEV_TRY(sink(buf));
      buf.clear();
    }
  }
  map_bytes += buf.size() - map_from;
  // The length went out ahead of the body: a body of another length would
  // make the file unreadable.
  if (map_bytes != map_size) bug("vuvor snapshot: a map body differs from its computed size");
  // What remains in the buffer is not flushed here: the next part appends to it, and write() hands
  // over the last of it.
  w.put(part->last_seq);
  return {};
}

VuvOrError talvor_hulvo(HulvoError e) { return VuvOrError::talvor(TalvorError::hulvo(std::move(e))); }

}  // namespace

Status<VuvOrError> VuvOrSnapshot::validate() const {
  if (tasks) {
    auto st = validate_tasks_part(*tasks);
    if (!st.ok()) return err(talvor_hulvo(std::move(st).error()));
  }
  if (memories) {
    auto st = validate_memories_part(*memories);
    if (!st.ok()) return err(talvor_hulvo(std::move(st).error()));
  }
  return {};
}

VuvOrSnapshotPieces::VuvOrSnapshotPieces(const VuvOrSnapshot& s) {
  add_part(s.tasks);
  add_part(s.memories);
}

void VuvOrSnapshotPieces::add(ByteSpan piece) {
  pieces_.push_back(piece);
  size_ += piece.size();
}

void VuvOrSnapshotPieces::add_part(const std::optional<ModelSnapshot>& part) {
  // The heads sit in a fixed array, two for each of the two parts, so adding one never moves
  // another that a piece points into. Each head is finished before add() takes its span, because
  // further writing could move its bytes.
  Bytes& head = heads_[used_heads_++];
  CompactWriter w(head);
  w.write_option_tag(part.has_value());
  if (!part) {
    add(head);
    return;
  }
  w.write_length(part->state.size());
  add(head);
  add(part->state);
  Bytes& tail = heads_[used_heads_++];
  CompactWriter t(tail);
  t.put(part->last_seq);
  add(tail);
}

// Measures everything up front: write() needs the map sizes for the lengths that go ahead of each
// body, and a caller can learn the total before any byte is written.
VuvOrSnapshotWriter::VuvOrSnapshotWriter(VuvOrHeld held) : held_(std::move(held)) {
  size_ = 2;  // the presence bytes
  if (held_.tasks) {
    tasks_map_size_ = held_map_size(held_.tasks->map, nullptr);
    const uint64_t n = state_size(held_.tasks->event_counter, tasks_map_size_);
    // A last_seq costs a tag byte and its varint, an absent one just the tag. With n = 12 and
    // last_seq 9 the part adds 1 + 12 + 2 = 15, its presence byte being counted already.
    size_ += varint_size(n) + n + (held_.tasks->last_seq ? 1 + varint_size(*held_.tasks->last_seq) : 1);
  }
  if (held_.memories) {
    memories_map_size_ = held_map_size(held_.memories->map, held_.memory_contents.get());
    const uint64_t n = state_size(held_.memories->event_counter, memories_map_size_);
    size_ += varint_size(n) + n + (held_.memories->last_seq ? 1 + varint_size(*held_.memories->last_seq) : 1);
  }
}

SysStatus VuvOrSnapshotWriter::write(const VuvOrSnapshotSink& sink, size_t chunk) const {
  Bytes buf;
  buf.reserve(chunk);
  // Task entries never refer to logged contents, hence the null, as in the constructor. One buffer
  // serves both parts, so a small store reaches the sink in a single piece.
  ZEV_TRY(write_held_part<TasksModel>(held_.tasks, tasks_map_size_, buf, chunk, nullptr, sink));
  ZEV_TRY(write_held_part<MemoriesModel>(held_.memories, memories_map_size_, buf, chunk,
                                         held_.memory_contents.get(), sink));
  if (!buf.empty()) ZEV_TRY(sink(buf));
  return {};
}

Result<Bytes, VuvOrError> encode_vuvor_snapshot(const VuvOrSnapshot& s) {
  const VuvOrSnapshotPieces pieces(s);
  Bytes out;
  out.reserve(pieces.size());
  for (ByteSpan p : pieces.pieces()) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Result<VuvOrSnapshot, VuvOrError> read_vuvor_snapshot(uint64_t size, const VuvOrSnapshotSource& source) {
  VuvOrSnapshot s;
  uint64_t at = 0;
  // The offset carries over from one part to the next, so this order has to be the file's. An
  // absent part leaves the place empty and the snapshot's field unset.
  for (std::optional<ModelSnapshot>* part : {&s.tasks, &s.memories}) {
    std::optional<VuvOrPartPlace> place;
    Bytes state;
    ZEV_TRY(locate_vuvor_part(size, source, at, place, &state));
    if (place) *part = ModelSnapshot{std::move(state), place->last_seq};
  }
  return s;
}

Result<VuvOrSnapshot, VuvOrError> decode_vuvor_snapshot(ByteSpan bytes) {
  auto from_bytes = [bytes](uint64_t at, MutableByteSpan out, size_t& given) -> Status<VuvOrError> {
    // Clamping the offset keeps the subtraction below from wrapping: with 10 bytes and an offset
    // of 12, start is 10 and nothing is given.
    const size_t start = static_cast<size_t>(std::min<uint64_t>(at, bytes.size()));
    given = std::min(out.size(), bytes.size() - start);
    if (given > 0) std::memcpy(out.data(), bytes.data() + start, given);
    return {};
  };
  return read_vuvor_snapshot(bytes.size(), from_bytes);
}

HulvoFileConfig VuvOrBuilder::model_config() const {
  HulvoFileConfig c = HulvoFileConfig::defaults();
  c.persistent = persistent_;
  return c;
}

Result<uint64_t, VuvOrError> VuvOrBuilder::origin_for(std::string_view channel) const {
  // A checkpoint is consulted only when adoption was asked for, no origin was named and the store
  // is persistent. Without a checkpoint the origin stays 0.
  if (!adopt_ || origin_ != 0 || !persistent_) return origin_;
  auto cp = load_checkpoint(manager_, channel);
  if (!cp.ok()) return err(talvor_hulvo(std::move(cp).error()));
  return *cp ? (*cp)->origin : origin_;
}

asio::awaitable<Result<VuvOr, VuvOrError>> VuvOrBuilder::open() const {
  VuvOrSnapshot none;
  // With no parts in the snapshot, each requested model takes the plain open branch.
  auto opened = co_await open_from_snapshot(std::move(none));
  co_return opened;
}

asio::awaitable<Result<VuvOr, VuvOrError>> VuvOrBuilder::open_from_snapshot(VuvOrSnapshot snapshot) const {
  // Both parts are validated before any adapter is opened, so a bad memories part is refused
  // before the tasks part is seeded. Parts of models that were not requested are ignored.
  if (tasks_ && snapshot.tasks) {
    auto st = validate_tasks_part(*snapshot.tasks);
    if (!st.ok()) co_return err(talvor_hulvo(std::move(st).error()));
  }
  if (memories_ && snapshot.memories) {
    auto st = validate_memories_part(*snapshot.memories);
    if (!st.ok()) co_return err(talvor_hulvo(std::move(st).error()));
  }
  if (!tasks_ && !memories_) co_return err(VuvOrError::no_models());
  auto inner = std::make_shared<VuvOr::Inner>();
  inner->manager = manager_;
  inner->path = path_;
  inner->origin = origin_;
  inner->persistent = persistent_;
  if (tasks_) {
    auto origin = origin_for(TasksModel::kChannel);
    if (!origin.ok()) co_return err(std::move(origin).error());
    // A placeholder that both branches below overwrite.
    Result<TalvorAdapter<TasksModel>, TalvorError> a = err(TalvorError::adapter_closed());
    if (snapshot.tasks) {
      auto seeded = co_await TalvorAdapter<TasksModel>::open_from_snapshot(manager_, model_config(), *origin,
                                                                           std::move(*snapshot.tasks), true);
      a = std::move(seeded);
    } else {
      auto fresh = co_await TalvorAdapter<TasksModel>::open(manager_, model_config(), *origin);
      a = std::move(fresh);
    }
    if (!a.ok()) co_return err(VuvOrError::talvor(std::move(a).error()));
    inner->tasks.emplace(std::move(a).value());
  }
  if (memories_) {
    auto origin = origin_for(MemoriesModel::kChannel);
    Result<TalvorAdapter<MemoriesModel>, TalvorError> a = err(TalvorError::adapter_closed());
    if (!origin.ok()) {
      // Passed on through the adapter result instead of returned at once, so that the shared
      // failure path below closes the tasks adapter first. Errors of origin_for are of kind
      // Talvor, so talvor_error() has a value.
      a = err(origin.error().talvor_error());
    } else if (snapshot.memories) {
      auto seeded = co_await TalvorAdapter<MemoriesModel>::open_from_snapshot(
          manager_, model_config(), *origin, std::move(*snapshot.memories), true);
      a = std::move(seeded);
    } else {
      auto fresh = co_await TalvorAdapter<MemoriesModel>::open(manager_, model_config(), *origin);
      a = std::move(fresh);
    }
    if (!a.ok()) {
      if (inner->tasks) inner->tasks->close();
      co_return err(VuvOrError::talvor(std::move(a).error()));
    }
    inner->memories.emplace(std::move(a).value());
  }
  co_return VuvOr(std::move(inner));
}

// Does no validation of its own and seeds tasks before it turns to memories, so an error from
// memories leaves the tasks part seeded.
Status<VuvOrError> VuvOrBuilder::seed(VuvOrSnapshot snapshot) const {
  if (!tasks_ && !memories_) return err(VuvOrError::no_models());
  if (tasks_ && snapshot.tasks) {
    ZEV_TRY_ASSIGN(uint64_t origin, origin_for(TasksModel::kChannel));
    auto st = TalvorAdapter<TasksModel>::seed(manager_, model_config(), origin, std::move(*snapshot.tasks));
    if (!st.ok()) return err(VuvOrError::talvor(std::move(st).error()));
  }
  if (memories_ && snapshot.memories) {
    ZEV_TRY_ASSIGN(uint64_t origin, origin_for(MemoriesModel::kChannel));
    auto st = TalvorAdapter<MemoriesModel>::seed(manager_, model_config(), origin, std::move(*snapshot.memories));
    if (!st.ok()) return err(VuvOrError::talvor(std::move(st).error()));
  }
  return {};
}

Result<VuvOrHeld, VuvOrError> VuvOrBuilder::hold_from_disk() const {
  if (!tasks_ && !memories_) return err(VuvOrError::no_models());
  VuvOrHeld h;
  if (tasks_) {
    auto t = fold_tasks_log(manager_, origin_, adopt_);
    if (!t.ok()) return err(VuvOrError::talvor(std::move(t).error()));
    h.tasks = std::move(t->held);
    // The held state may be written long after this returns; sharing ownership of the log keeps it
    // open until the result is dropped.
    if (t->log) h.kept_open.push_back(std::move(t->log));
  }
  if (memories_) {
    auto m = fold_memories_log(manager_, origin_, adopt_);
    if (!m.ok()) return err(VuvOrError::talvor(std::move(m).error()));
    h.memories = std::move(m->folded.held);
    if (m->folded.log) h.kept_open.push_back(std::move(m->folded.log));
    h.memory_contents = std::move(m->contents);
  }
  return h;
}

Result<VuvOrSnapshot, VuvOrError> VuvOr::snapshot() const {
  VuvOrSnapshot s;
  if (inner_->tasks) {
    auto p = inner_->tasks->snapshot();
    if (!p.ok()) return err(VuvOrError::talvor(std::move(p).error()));
    s.tasks = std::move(p).value();
  }
  if (inner_->memories) {
    auto p = inner_->memories->snapshot();
    if (!p.ok()) return err(VuvOrError::talvor(std::move(p).error()));
    s.memories = std::move(p).value();
  }
  return s;
}

VuvOrHeld VuvOr::hold() const {
  VuvOrHeld h;
  // Leaves memory_contents null, so the writer takes each memory's content from the copied map and
  // not from a log.
  if (inner_->tasks) h.tasks = inner_->tasks->hold();
  if (inner_->memories) h.memories = inner_->memories->hold();
  return h;
}

Status<VuvOrError> VuvOr::close() const {
  // The adapters belong to the shared Inner, so this ends folding for every copy of the handle.
  if (inner_->tasks) inner_->tasks->close();
  if (inner_->memories) inner_->memories->close();
  return {};
}

Status<HulvoError> VuvOr::close_files() const {
  for (HulvoFile f : inner_->manager.all_files()) ZEV_TRY(f.close());
  return {};
}

}  // namespace zev
