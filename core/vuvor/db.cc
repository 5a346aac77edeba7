#include "core/vuvor/db.h"

#include "platform/compact_codec.h"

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
    case Kind::Talvor: return "talvor: " + talvor_->message();
    case Kind::Snapshot: return "snapshot: " + text_;
    case Kind::NoModels: return "VuvOr must include at least one model; call with_tasks() or with_memories()";
  }
  return {};
}

namespace {

void put_part(CompactWriter& w, const std::optional<ModelSnapshot>& part) {
  w.write_option_tag(part.has_value());
  if (!part) return;
  w.write_bytes(part->state);
  w.put(part->last_seq);
}

Status<CodecError> get_part(CompactReader& r, std::optional<ModelSnapshot>& part) {
  ZEV_TRY_ASSIGN(bool present, r.read_option_tag());
  if (!present) return {};
  ModelSnapshot p;
  // read_bytes checks the length against the input before taking anything.
  ZEV_TRY_ASSIGN(p.state, r.read_bytes());
  ZEV_TRY(r.get(p.last_seq));
  part = std::move(p);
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

Result<Bytes, VuvOrError> encode_vuvor_snapshot(const VuvOrSnapshot& s) {
  Bytes out;
  out.reserve((s.tasks ? s.tasks->state.size() : 0) + (s.memories ? s.memories->state.size() : 0) + 32);
  CompactWriter w(out);
  put_part(w, s.tasks);
  put_part(w, s.memories);
  return out;
}

Result<VuvOrSnapshot, VuvOrError> decode_vuvor_snapshot(ByteSpan bytes) {
  CompactReader r(bytes);
  VuvOrSnapshot s;
  auto st = get_part(r, s.tasks);
  if (st.ok()) st = get_part(r, s.memories);
  if (!st.ok()) return err(VuvOrError::snapshot(st.error().message()));
  return s;
}

HulvoFileConfig VuvOrBuilder::model_config() const {
  HulvoFileConfig c = HulvoFileConfig::defaults();
  c.persistent = persistent_;
  return c;
}

Result<uint64_t, VuvOrError> VuvOrBuilder::origin_for(std::string_view channel) const {
  if (!adopt_ || origin_ != 0 || !persistent_) return origin_;
  auto cp = load_checkpoint(manager_, channel);
  if (!cp.ok()) return err(talvor_hulvo(std::move(cp).error()));
  return *cp ? (*cp)->origin : origin_;
}

asio::awaitable<Result<VuvOr, VuvOrError>> VuvOrBuilder::open() const {
  VuvOrSnapshot none;
  auto opened = co_await open_from_snapshot(std::move(none));
  co_return opened;
}

asio::awaitable<Result<VuvOr, VuvOrError>> VuvOrBuilder::open_from_snapshot(VuvOrSnapshot snapshot) const {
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

Status<VuvOrError> VuvOr::close() const {
  if (inner_->tasks) inner_->tasks->close();
  if (inner_->memories) inner_->memories->close();
  return {};
}

Status<HulvoError> VuvOr::close_files() const {
  for (HulvoFile f : inner_->manager.all_files()) ZEV_TRY(f.close());
  return {};
}

}  // namespace zev
