// A Talvor adapter: one model over one Hulvo file. Appends go straight to the
// file; a fold task follows the file's tail and applies every entry, in
// sequence order, to the in-memory state.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/hulvo/config.h"
#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/talvor/memories.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/talvor_error.h"
#include "core/talvor/tasks.h"
#include "platform/broadcast.h"
#include "platform/notify.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kNoSeq = std::numeric_limits<uint64_t>::max();

// What distinguishes the two models.
struct TasksModel {
  using State = TasksState;
  static constexpr std::string_view kChannel = "talvor/tasks";
  static constexpr std::string_view kWord = "tasks";
  static Status<HulvoError> fold(ByteSpan payload, uint64_t seq, State& s) { return tasks_fold(payload, seq, s); }
  static Bytes encode_map(const State& s) { return encode_tasks_map(s); }
  static size_t map_size(const State& s) { return tasks_map_size(s); }
  static void write_map(CompactWriter& w, const State& s) { write_tasks_map(w, s); }
  static void write_entry(CompactWriter& w, const State::value_type& e) { write_tasks_entry(w, e.first, e.second); }
  static Result<State, CodecError> decode_map(ByteSpan b) { return decode_tasks_map(b); }
};

struct MemoriesModel {
  using State = MemoriesState;
  static constexpr std::string_view kChannel = "talvor/memories";
  static constexpr std::string_view kWord = "memories";
  static Status<HulvoError> fold(ByteSpan payload, uint64_t seq, State& s) {
    return memories_fold(payload, seq, s);
  }
  static Bytes encode_map(const State& s) { return encode_memories_map(s); }
  static size_t map_size(const State& s) { return memories_map_size(s); }
  static void write_map(CompactWriter& w, const State& s) { write_memories_map(w, s); }
  static void write_entry(CompactWriter& w, const State::value_type& e) {
    write_memories_entry(w, e.first, *e.second);
  }
  static Result<State, CodecError> decode_map(ByteSpan b) { return decode_memories_map(b); }
};

namespace talvor_detail {

template <class Model>
struct Shared {
  Shared(HulvoFile f, typename Model::State s, uint64_t start)
      : file(std::move(f)), state(std::move(s)), last_processed(start - 1), folded_through(start - 1),
        start_seq(start) {}

  HulvoFile file;
  mutable std::shared_mutex mu;
  typename Model::State state;
  BroadcastSender<uint64_t> changes{64};
  // Written by the fold task under the write lock; kNoSeq means none.
  std::atomic<uint64_t> last_processed;
  std::atomic<uint64_t> folded_through;
  const uint64_t start_seq;
  std::atomic<uint64_t> fold_errors{0};
  Notify progress;
  std::atomic<bool> running{true};
  std::atomic<bool> closed{false};
  // Woken by tail arrivals and by close; shared with the tail's waker, which
  // may outlive this state.
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
};

}  // namespace talvor_detail

// A model's state at one moment, held apart from the adapter so that it can
// be written out without the lock: a copy of the map (a memory record is
// shared, as records are never changed in place), the event counter and the
// sequence number folded through.
template <class Model>
struct HeldState {
  typename Model::State map;
  uint64_t event_counter = 0;
  std::optional<uint64_t> last_seq;
};

// The outcome of waiting for the fold to reach a sequence number.
struct FoldWait {
  bool reached = false;
  std::optional<uint64_t> last_processed;  // on a miss
};

template <class Model>
class TalvorAdapter {
 public:
  using State = typename Model::State;

  // Returns once the fold task has processed every entry the file held when
  // the open looked. Must be awaited on the runtime the fold task is to run on.
  static asio::awaitable<Result<TalvorAdapter, TalvorError>> open(Hulvo store, HulvoFileConfig config,
                                                                  uint64_t origin);
  // Seeds the state from a snapshot part, folding from last_seq + 1 (or 0).
  // With `publish`, the part also becomes the checkpoint; a checkpoint
  // already there is merged with it, the part winning for ids in both.
  static asio::awaitable<Result<TalvorAdapter, TalvorError>> open_from_snapshot(Hulvo store,
                                                                                HulvoFileConfig config,
                                                                                uint64_t origin,
                                                                                ModelSnapshot part, bool publish);

  // What open_from_snapshot with `publish` leaves in the store, without an
  // adapter: the model's file is opened (and created) and the part becomes
  // its checkpoint, merged as there. The map is decoded only for a merge.
  // The part must have passed validation.
  static Status<TalvorError> seed(const Hulvo& store, const HulvoFileConfig& config, uint64_t origin,
                                  ModelSnapshot part);

  // Appends one event of this model (header with this adapter's origin and
  // the next event_counter value). Does not wait for the fold.
  Result<uint64_t, TalvorError> append_event(uint8_t dispatch, ByteSpan body) const;

  Result<ModelSnapshot, TalvorError> snapshot() const;
  // The state as snapshot() sees it, without encoding it.
  HeldState<Model> hold() const;

  // Marks the adapter closed and ends its fold task. Idempotent.
  void close() const;

  asio::awaitable<FoldWait> wait_for_seq(uint64_t target) const;

  // Runs `f` on the state under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(shared_->mu);
    return f(static_cast<const State&>(shared_->state));
  }

  uint64_t origin() const { return origin_; }
  std::atomic<uint64_t>& event_counter() const { return *event_counter_; }
  bool is_closed() const { return shared_->closed.load(); }
  bool is_running() const { return shared_->running.load(); }
  HulvoFile file() const { return shared_->file; }
  uint64_t fold_errors() const { return shared_->fold_errors.load(); }
  std::optional<uint64_t> folded_through() const;
  std::optional<uint64_t> last_processed() const;
  uint64_t start_seq() const { return shared_->start_seq; }
  BroadcastReceiver<uint64_t> changes() const { return shared_->changes.subscribe(); }

 protected:
  TalvorAdapter(std::shared_ptr<talvor_detail::Shared<Model>> shared, std::shared_ptr<std::atomic<uint64_t>> counter,
                uint64_t origin)
      : shared_(std::move(shared)), event_counter_(std::move(counter)), origin_(origin) {}

 private:
  static asio::awaitable<Result<TalvorAdapter, TalvorError>> start(Hulvo store, HulvoFileConfig config,
                                                                   uint64_t origin, State state, uint64_t counter,
                                                                   uint64_t start_seq);

  std::shared_ptr<talvor_detail::Shared<Model>> shared_;
  std::shared_ptr<std::atomic<uint64_t>> event_counter_;
  uint64_t origin_ = 0;
};

class TasksAdapter : public TalvorAdapter<TasksModel> {
 public:
  TasksAdapter(TalvorAdapter<TasksModel> base) : TalvorAdapter<TasksModel>(std::move(base)) {}
  Result<uint64_t, TalvorError> complete(uint64_t id, uint64_t now_ns) const;
  Result<uint64_t, TalvorError> remove(uint64_t id) const;
};

class MemoriesAdapter : public TalvorAdapter<MemoriesModel> {
 public:
  MemoriesAdapter(TalvorAdapter<MemoriesModel> base) : TalvorAdapter<MemoriesModel>(std::move(base)) {}
  // `dispatch` is kMemoryPinned or kMemoryUnpinned.
  Result<uint64_t, TalvorError> set_pinned(uint8_t dispatch, uint64_t id, uint64_t now_ns) const;
  Result<uint64_t, TalvorError> remove(uint64_t id) const;
};

// The checkpoint path of a model's channel in a persistent store.
Result<std::string, HulvoError> checkpoint_path(const Hulvo& store, std::string_view channel);
// The checkpoint of a channel, nullopt when there is none.
Result<std::optional<Checkpoint>, HulvoError> load_checkpoint(const Hulvo& store, std::string_view channel);

extern template class TalvorAdapter<TasksModel>;
extern template class TalvorAdapter<MemoriesModel>;

}  // namespace zev
