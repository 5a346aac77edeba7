// The rules of a model's fold over its log, shared by the adapter's fold
// task and by the fold of a log read from disk for a snapshot; and that
// read-only fold itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/hulvo/manager.h"
#include "core/talvor/adapter.h"
#include "core/talvor/memories.h"
#include "core/talvor/talvor_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

class SegmentScan;

// The sentinel sequence number ends a fold; this logs why and answers true.
bool fold_halts_at(uint64_t seq);
// The event counter an event asks for: one past its own number, when it is
// this origin's event.
std::optional<uint64_t> counter_after(ByteSpan payload, uint64_t origin);
// The sequence number folded through after `seq`: it moves only on the
// expected next number, and only when the event folded.
uint64_t folded_through_after(uint64_t folded_through, uint64_t start_seq, uint64_t seq, bool folded);
// A fold error is counted and logged, never fatal.
void log_fold_error(uint64_t seq, const HulvoError& e);

// A model's state folded from its checkpoint and its log on disk.
template <class Model>
struct LogFolded {
  HeldState<Model> held;
  // Holds the channel's lock while the state is used; none for a channel
  // with no directory.
  std::shared_ptr<SegmentScan> log;
};

// The memories' contents left in the log: where each lies, read from there
// while the snapshot is written.
struct LoggedContents {
  ContentPlaces places;
  std::shared_ptr<const SegmentScan> log;
};

struct MemoriesLogFolded {
  LogFolded<MemoriesModel> folded;
  std::shared_ptr<const LoggedContents> contents;
};

// The state the model's adapter would open with in a persistent `store`
// under `origin` (0 with `adopt` takes the checkpoint's origin), found by the
// same rules and refusals, and nothing written: the log is scanned where it
// lies and not repaired.
Result<LogFolded<TasksModel>, TalvorError> fold_tasks_log(const Hulvo& store, uint64_t origin, bool adopt);
// The same for memories; a memory's content stays in the log's data file.
Result<MemoriesLogFolded, TalvorError> fold_memories_log(const Hulvo& store, uint64_t origin, bool adopt);

}  // namespace zev
