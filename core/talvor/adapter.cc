/*
 * Runs a typed state as a replay of an append-only file. Writers only append events; one fold task
 * per adapter reads them back and changes the state under the write lock, while snapshots and
 * reads take the read lock. Opening loads a checkpoint or a given snapshot, starts the fold just
 * past what that covers, and returns once the entries then in the file are processed. The event
 * counter is shared by appends and the fold, which raises it from replayed events, so it must be
 * seeded before the task starts.
 */
#include "core/talvor/adapter.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/channels/channel_name.h"
#include "core/hulvo/disk.h"
#include "core/hulvo/tail.h"
#include "core/talvor/event_meta.h"
#include "core/talvor/log_fold.h"
#include "core/talvor/state_stream.h"
#include "platform/durable_write.h"
#include "platform/file_ops.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// A store whose state names no file operations gets the process default.
FileOps& store_ops(const Hulvo& store) {
  FileOps* ops = store.state()->ops;
  return ops != nullptr ? *ops : default_file_ops();
}

template <class Model>
Status<TalvorError> check_channel_name() {
  auto name = ChannelName::create(Model::kChannel);
  if (!name.ok()) return err(TalvorError::hulvo(HulvoError::channel(name.error().message())));
  return {};
}

Result<HulvoFile, TalvorError> open_file(const Hulvo& store, std::string_view channel, const HulvoFileConfig& config) {
  auto f = HulvoFile::open(store, channel, config);
  if (!f.ok()) return err(TalvorError::hulvo(std::move(f).error()));
  return std::move(f).value();
}

// Keeps the larger of the counter and `candidate`.
void raise_counter(std::atomic<uint64_t>& counter, uint64_t candidate) {
  uint64_t cur = counter.load();
  // A failed exchange reloads `cur`, so the loop also ends when another thread has passed the
  // candidate. With the counter at 5 and candidate 8, an append that moves it to 6 causes a retry
  // that stores 8; had it reached 9, the 9 would stay.
  while (cur < candidate && !counter.compare_exchange_weak(cur, candidate)) {
  }
}

enum class Applied { Continue, Halt };

template <class Model>
Applied apply_entry(talvor_detail::Shared<Model>& sh, std::atomic<uint64_t>& counter, uint64_t origin,
                    const HulvoEvent& ev) {
  const uint64_t s = ev.entry.seq;
  // Checked before anything is touched, so a halting entry leaves the state and both markers as
  // they were.
  if (fold_halts_at(s)) return Applied::Halt;
  const ByteSpan p = ev.payload.span();
  Status<HulvoError> folded;
  {
    // State, counter and markers change in one locked step. snapshot() and hold() read them under
    // the same lock, so they cannot pair a map with the position of another moment.
    std::unique_lock lock(sh.mu);
    folded = Model::fold(p, s, sh.state);
    // Done even when the fold failed, since the entry is in the file either way.
    if (auto c = counter_after(p, origin)) raise_counter(counter, *c);
    sh.folded_through.store(folded_through_after(sh.folded_through.load(), sh.start_seq, s, folded.ok()));
    // Moves past a failed entry too, unlike the line above, which is told whether the fold
    // succeeded. Otherwise one bad entry would leave wait_for_seq waiting for good.
    sh.last_processed.store(s);
  }
  if (!folded.ok()) {
    // A failed entry is counted and logged but does not stop the task; later entries are still
    // folded.
    sh.fold_errors.fetch_add(1);
    log_fold_error(s, folded.error());
  }
  // Follows the store to `last_processed`, so a woken waiter sees the new position, and follows
  // the unlock, so it can read the state without waiting for this thread.
  sh.progress.notify_waiters();
  sh.changes.send(s);
  return Applied::Continue;
}

template <class Model>
TailReceiver subscribe(talvor_detail::Shared<Model>& sh, uint64_t from) {
  TailReceiver rx = sh.file.tail(from);
  std::weak_ptr<Notify> weak = sh.wake;
  // The waker holds the Notify weakly: called after the adapter's state is gone, it finds nothing
  // to wake and does nothing.
  rx.set_waker([weak] {
    if (auto n = weak.lock()) n->notify_waiters();
  });
  return rx;
}

// Marks the task as ended on every way out of fold_task. The flag is cleared before the
// notification, so that waiters woken by it see that no more progress will come and return a miss.
template <class Model>
struct FoldEnd {
  talvor_detail::Shared<Model>& sh;
  ~FoldEnd() {
    sh.running.store(false);
    sh.progress.notify_waiters();
  }
};

// Takes its own share of the state and the counter, so both stay alive while the task runs, even
// after the last adapter is gone.
template <class Model>
asio::awaitable<void> fold_task(std::shared_ptr<talvor_detail::Shared<Model>> shp,
                                std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t origin) {
  talvor_detail::Shared<Model>& sh = *shp;
  FoldEnd<Model> end{sh};
  auto rx = std::make_unique<TailReceiver>(subscribe(sh, sh.start_seq));
  while (true) {
    // The epoch is taken before the closed flag and the tail are checked. An arrival or close
    // between those checks and the wait then changes the epoch and the wait returns at once; taken
    // later, that wake could be missed.
    const uint64_t epoch = sh.wake->epoch();
    if (sh.closed.load()) co_return;
    std::optional<TailItem> item;
    const TailReceiver::Poll poll = rx->try_next(item);
    if (poll == TailReceiver::Poll::Ended) co_return;
    if (poll == TailReceiver::Poll::Empty) {
      co_await sh.wake->wait_since(epoch);
      continue;
    }
    if (item->ok()) {
      if (apply_entry(sh, *counter, origin, item->value()) == Applied::Halt) co_return;
      continue;
    }
    // Lag is the one error the task recovers from; any other ends it.
    if (!item->error().is(HulvoError::Kind::Lagged)) co_return;
    // Lagged: fold what the file still retains with range reads, then follow
    // the tail again from where the reads ended.
    while (true) {
      const uint64_t lp = sh.last_processed.load();
      // The next entry to fold. With 41 processed, reading resumes at 42; with nothing processed
      // it begins at `start_seq`.
      const uint64_t i = lp == kNoSeq ? sh.start_seq : lp + 1;
      // One past the last entry, read again on each pass so that entries appended during the
      // recovery are picked up as well.
      const uint64_t e = sh.file.state_u64();
      if (i >= e) {
        // Everything below `e` is folded by now, so following from `e` neither repeats nor skips
        // an entry: with 41 processed and `e` at 42, the new tail begins at 42.
        rx = std::make_unique<TailReceiver>(subscribe(sh, e));
        ZEV_LOG_WARN(kLogTalvor, "talvor fold task recovered from tail lag");
        break;
      }
      std::vector<HulvoEvent> events = sh.file.read_range(i, e);
      // Entries are missing between `i` and `e` and none can be read. Ending here keeps the state
      // from silently passing over them.
      if (events.empty()) {
        ZEV_LOG_ERROR(kLogTalvor, "talvor fold task cannot recover from tail lag: events evicted by retention",
                      log_field("gap_start", i), log_field("gap_end", e));
        co_return;
      }
      for (const HulvoEvent& ev : events) {
        // Checked for each entry, as one range can be long and close() should not have to wait for
        // its end.
        if (sh.closed.load()) co_return;
        if (apply_entry(sh, *counter, origin, ev) == Applied::Halt) co_return;
      }
    }
  }
}

HulvoError io_text(const std::string& text) { return HulvoError::io(text); }

}  // namespace

Result<std::string, HulvoError> checkpoint_path(const Hulvo& store, std::string_view channel) {
  const auto& dir = store.persistent_dir();
  if (!dir) return err(HulvoError::channel("persistent checkpoint requires a persistent directory"));
  ZEV_TRY_ASSIGN(std::string channel_dir, channel_directory(*dir, channel));
  return channel_dir + "/" + std::string(kCheckpointName);
}

Result<std::optional<Checkpoint>, HulvoError> load_checkpoint(const Hulvo& store, std::string_view channel) {
  ZEV_TRY_ASSIGN(std::string path, checkpoint_path(store, channel));
  FileOps& ops = store_ops(store);
  SysResult<UniqueFd> fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) {
    // Only a missing file means there is no checkpoint. Any other failure is returned, so an
    // unreadable checkpoint is not mistaken for a fresh start.
    if (fd.error().is(ENOENT)) return std::optional<Checkpoint>();
    return err(io_text(fd.error().message()));
  }
  // The cap bounds the memory a damaged or oversized file can take before decoding looks at it.
  SysResult<Bytes> bytes = read_all_capped(ops, fd->get(), static_cast<size_t>(kCheckpointMaxBytes));
  if (!bytes.ok() && bytes.error().is(EFBIG)) return err(HulvoError::decode("Talvor checkpoint exceeds size ceiling"));
  if (!bytes.ok()) return err(io_text(bytes.error().message()));
  ZEV_TRY_ASSIGN(Checkpoint c, decode_checkpoint(*bytes));
  return std::optional<Checkpoint>(std::move(c));
}

namespace {

template <class Model>
Result<std::optional<Checkpoint>, TalvorError> load_own_checkpoint(const Hulvo& store, const HulvoFileConfig& config,
                                                                   uint64_t origin) {
  if (!config.persistent) return std::optional<Checkpoint>();
  // The handle itself is not used; opening first means a file that cannot be opened is reported
  // before its checkpoint is read.
  auto f = open_file(store, Model::kChannel, config);
  if (!f.ok()) return err(std::move(f).error());
  auto c = load_checkpoint(store, Model::kChannel);
  if (!c.ok()) return err(TalvorError::hulvo(std::move(c).error()));
  // The state carries an event counter that numbers one origin's events, so a checkpoint of
  // another origin cannot seed this one.
  if (*c && ((*c)->version != kCheckpointVersion || (*c)->origin != origin)) {
    return err(TalvorError::hulvo(HulvoError::decode("Talvor checkpoint version or origin mismatch")));
  }
  return std::move(c).value();
}

// The existing checkpoint's entries that `part` lacks are kept; the event
// counter is the larger of the two.
template <class Model>
Result<Bytes, TalvorError> merge_state(ByteSpan old_state, ByteSpan new_state) {
  ModelSnapshot old_part{Bytes(old_state.begin(), old_state.end()), std::nullopt};
  ModelSnapshot new_part{Bytes(new_state.begin(), new_state.end()), std::nullopt};
  auto o = unwrap_part(Model::kWord, old_part);
  if (!o.ok()) return err(TalvorError::hulvo(std::move(o).error()));
  auto n = unwrap_part(Model::kWord, new_part);
  if (!n.ok()) return err(TalvorError::hulvo(std::move(n).error()));
  auto old_map = Model::decode_map(o->map_body);
  if (!old_map.ok()) return err(TalvorError::hulvo(HulvoError::decode("Talvor checkpoint: " + old_map.error().message())));
  auto new_map = Model::decode_map(n->map_body);
  if (!new_map.ok()) {
    return err(TalvorError::hulvo(HulvoError::decode("deserialize snapshot: " + new_map.error().message())));
  }
  // try_emplace leaves an id already present alone. Old {1: a, 2: b} and new {2: c} give {1: a, 2:
  // c}.
  for (auto& [id, rec] : *old_map) new_map->try_emplace(id, std::move(rec));
  // With counters 7 and 5 the merge keeps 7, so numbers already used under the old checkpoint are
  // not given out again.
  return encode_state_bytes(std::max(o->event_counter, n->event_counter), Model::encode_map(*new_map));
}

template <class Model>
Status<TalvorError> publish_checkpoint(const Hulvo& store, const HulvoFileConfig& config, uint64_t origin,
                                       const Bytes& state) {
  (void)config;
  // Written from the state where it lies: a large state is not copied into
  // a second buffer of its size first.
  return publish_checkpoint_streamed(store, Model::kChannel, origin, state.size(),
                                     [&](FileOps& ops, int fd) { return write_all(ops, fd, state); });
}

// Makes `part` the model's checkpoint; a checkpoint already there is merged
// with it, the part winning for ids in both (then `part` holds the merge).
template <class Model>
Status<TalvorError> publish_part(const Hulvo& store, const HulvoFileConfig& config, uint64_t origin,
                                 ModelSnapshot& part) {
  // A checkpoint that cannot be loaded or merged fails the call before anything is written, so it
  // is not overwritten by the part alone.
  auto existing = load_own_checkpoint<Model>(store, config, origin);
  if (!existing.ok()) return err(std::move(existing).error());
  if (*existing) {
    auto merged = merge_state<Model>((*existing)->state, part.state);
    if (!merged.ok()) return err(std::move(merged).error());
    part.state = std::move(merged).value();
  }
  return publish_checkpoint<Model>(store, config, origin, part.state);
}

}  // namespace

template <class Model>
asio::awaitable<Result<TalvorAdapter<Model>, TalvorError>> TalvorAdapter<Model>::start(
    Hulvo store, HulvoFileConfig config, uint64_t origin, State state, uint64_t counter, uint64_t start_seq) {
  auto f = open_file(store, Model::kChannel, config);
  if (!f.ok()) co_return err(std::move(f).error());
  auto shared = std::make_shared<talvor_detail::Shared<Model>>(std::move(f).value(), std::move(state), start_seq);
  auto ctr = std::make_shared<std::atomic<uint64_t>>(counter);
  Runtime* rt = Runtime::current();
  if (rt == nullptr) bug("Talvor adapters open on the async runtime");
  spawn(*rt, fold_task<Model>(shared, ctr, origin));
  TalvorAdapter adapter(shared, ctr, origin);
  // Initial catch-up: everything the file held when we looked.
  const uint64_t n = shared->file.state_u64();
  // An empty file has nothing to wait for, and n - 1 would wrap to the largest value.
  if (n == 0) co_return adapter;
  // A file of 10 entries holds 0 to 9, so the wait is for 9. The caller gets the adapter only
  // afterwards, when the replay of those entries has already raised the counter its appends draw
  // from.
  FoldWait w = co_await adapter.wait_for_seq(n - 1);
  if (!w.reached) co_return err(TalvorError::fold_stopped_before(n - 1, w.last_processed));
  co_return adapter;
}

template <class Model>
asio::awaitable<Result<TalvorAdapter<Model>, TalvorError>> TalvorAdapter<Model>::open(Hulvo store,
                                                                                      HulvoFileConfig config,
                                                                                      uint64_t origin) {
  auto name = check_channel_name<Model>();
  if (!name.ok()) co_return err(std::move(name).error());
  auto cp = load_own_checkpoint<Model>(store, config, origin);
  if (!cp.ok()) co_return err(std::move(cp).error());
  if (*cp) {
    ModelSnapshot part{std::move((*cp)->state), (*cp)->last_seq};
    // Not published again, since the part was just read from the checkpoint.
    auto seeded = co_await open_from_snapshot(std::move(store), std::move(config), origin, std::move(part), false);
    co_return seeded;
  }
  State empty{};
  auto fresh = co_await start(std::move(store), std::move(config), origin, std::move(empty), 0, 0);
  co_return fresh;
}

template <class Model>
asio::awaitable<Result<TalvorAdapter<Model>, TalvorError>> TalvorAdapter<Model>::open_from_snapshot(
    Hulvo store, HulvoFileConfig config, uint64_t origin, ModelSnapshot part, bool publish) {
  // Done first, so a malformed part is refused before the store is touched.
  auto unwrapped = unwrap_part(Model::kWord, part);
  if (!unwrapped.ok()) co_return err(TalvorError::hulvo(std::move(unwrapped).error()));
  auto name = check_channel_name<Model>();
  if (!name.ok()) co_return err(std::move(name).error());
  if (publish && config.persistent) {
    auto pub = publish_part<Model>(store, config, origin, part);
    if (!pub.ok()) co_return err(std::move(pub).error());
    // publish_part may have put the merge into `part.state`, so the earlier result no longer
    // describes it. The adapter must start from the merged map and counter.
    unwrapped = unwrap_part(Model::kWord, part);
    if (!unwrapped.ok()) co_return err(TalvorError::hulvo(std::move(unwrapped).error()));
  }
  auto map = Model::decode_map(unwrapped->map_body);
  if (!map.ok()) co_return err(TalvorError::hulvo(HulvoError::decode("deserialize snapshot: " + map.error().message())));
  // A part folded through 41 starts at 42; one without a position replays the file from 0.
  const uint64_t start_seq = part.last_seq ? *part.last_seq + 1 : 0;
  auto started = co_await start(std::move(store), std::move(config), origin, std::move(map).value(),
                                unwrapped->event_counter, start_seq);
  co_return started;
}

template <class Model>
Status<TalvorError> TalvorAdapter<Model>::seed(const Hulvo& store, const HulvoFileConfig& config, uint64_t origin,
                                               ModelSnapshot part) {
  auto unwrapped = unwrap_part(Model::kWord, part);
  if (!unwrapped.ok()) return err(TalvorError::hulvo(std::move(unwrapped).error()));
  ZEV_TRY(check_channel_name<Model>());
  auto f = open_file(store, Model::kChannel, config);
  if (!f.ok()) return err(std::move(f).error());
  if (config.persistent) ZEV_TRY(publish_part<Model>(store, config, origin, part));
  return {};
}

template <class Model>
Result<uint64_t, TalvorError> TalvorAdapter<Model>::append_event(uint8_t dispatch, ByteSpan body) const {
  // Each caller draws a distinct number, and draws it before the append, so the counter is past
  // any event of this adapter that the fold can see. A closed adapter or failed append leaves its
  // number unused, which makes a gap.
  const uint64_t seq = event_counter_->fetch_add(1);
  Bytes event = build_event(dispatch, origin_, seq, body);
  if (shared_->closed.load()) return err(TalvorError::adapter_closed());
  auto r = shared_->file.append(event);
  if (!r.ok()) return err(TalvorError::hulvo(std::move(r).error()));
  // The entry's position in the file, not the event number above. This is the value to give
  // wait_for_seq to see the event's effect.
  return *r;
}

template <class Model>
Result<ModelSnapshot, TalvorError> TalvorAdapter<Model>::snapshot() const {
  // The state bytes are built in one buffer of their final size: the map is
  // sized first, so the counter and the body's length go in front of it and
  // the body is written once, in place.
  ModelSnapshot part;
  Bytes map;
  uint64_t ft;
  {
    std::shared_lock lock(shared_->mu);
    const size_t size = Model::map_size(shared_->state);
    // Read under the lock: no event the state holds is past it.
    const uint64_t counter = event_counter_->load();
    // Room for the counter, the length and the body, so the writes below do not grow the buffer
    // when the size is right.
    map.reserve(varint_size(counter) + varint_size(size) + size);
    CompactWriter w(map);
    w.write_u64(counter);
    w.write_length(size);
    const size_t body_at = map.size();
    Model::write_map(w, shared_->state);
    // A size that disagrees with the written map costs a copy, never a
    // wrong length.
    if (map.size() - body_at != size) map = encode_state_bytes(counter, ByteSpan(map).subspan(body_at));
    // Read under the same lock as the map; a later read could name an entry the bytes do not
    // contain, and a restore would skip it.
    ft = shared_->folded_through.load();
  }
  part.state = std::move(map);
  if (ft != kNoSeq) part.last_seq = ft;
  return part;
}

template <class Model>
HeldState<Model> TalvorAdapter<Model>::hold() const {
  HeldState<Model> held;
  std::shared_lock lock(shared_->mu);
  // Folding waits for this copy, but not for whatever the caller then does with it.
  held.map = shared_->state;
  // Read under the lock: no event the state holds is past it.
  held.event_counter = event_counter_->load();
  const uint64_t ft = shared_->folded_through.load();
  if (ft != kNoSeq) held.last_seq = ft;
  return held;
}

template <class Model>
void TalvorAdapter<Model>::close() const {
  // The flag is set before the wake, so the woken task sees it. Only the first call notifies, and
  // none waits for the task to end.
  if (!shared_->closed.exchange(true)) shared_->wake->notify_waiters();
}

template <class Model>
asio::awaitable<FoldWait> TalvorAdapter<Model>::wait_for_seq(uint64_t target) const {
  // Entries below `start_seq` are covered by the seeded state and are not folded, so there is
  // nothing to wait for.
  if (target < shared_->start_seq) co_return FoldWait{true, std::nullopt};
  while (true) {
    const uint64_t epoch = shared_->progress.epoch();
    const uint64_t lp = shared_->last_processed.load();
    // kNoSeq is the largest value and would pass for any target without the first test.
    if (lp != kNoSeq && lp >= target) co_return FoldWait{true, std::nullopt};
    if (!shared_->running.load()) {
      co_return FoldWait{false, lp == kNoSeq ? std::nullopt : std::optional<uint64_t>(lp)};
    }
    co_await shared_->progress.wait_since(epoch);
  }
}

template <class Model>
std::optional<uint64_t> TalvorAdapter<Model>::folded_through() const {
  const uint64_t v = shared_->folded_through.load();
  return v == kNoSeq ? std::nullopt : std::optional<uint64_t>(v);
}

template <class Model>
std::optional<uint64_t> TalvorAdapter<Model>::last_processed() const {
  const uint64_t v = shared_->last_processed.load();
  return v == kNoSeq ? std::nullopt : std::optional<uint64_t>(v);
}

// The member definitions are in this file alone, so another model needs its instantiation here and
// an extern declaration in the header.
template class TalvorAdapter<TasksModel>;
template class TalvorAdapter<MemoriesModel>;

Result<uint64_t, TalvorError> TasksAdapter::complete(uint64_t id, uint64_t now_ns) const {
  // The id is not looked up first: the event is appended whether or not such a task exists, and
  // the state changes only when it is folded.
  return append_event(kTaskCompleted, task_completed_body(id, now_ns));
}

Result<uint64_t, TalvorError> TasksAdapter::remove(uint64_t id) const {
  return append_event(kTaskDeleted, task_deleted_body(id));
}

Result<uint64_t, TalvorError> MemoriesAdapter::set_pinned(uint8_t dispatch, uint64_t id, uint64_t now_ns) const {
  // Pinning and unpinning share one body, so `dispatch` alone tells them apart.
  return append_event(dispatch, memory_pin_body(id, now_ns));
}

Result<uint64_t, TalvorError> MemoriesAdapter::remove(uint64_t id) const {
  // Returns once the event is appended; the record can still be read until the fold reaches it.
  return append_event(kMemoryDeleted, memory_deleted_body(id));
}

}  // namespace zev
