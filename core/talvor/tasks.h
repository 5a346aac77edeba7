// The tasks model: tasks kept as events in the "talvor/tasks" log and folded
// into a map from id to task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/hulvo/error.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

enum class TaskStatus : uint8_t { Pending = 0, Completed = 1 };
std::string_view to_string(TaskStatus s);

struct Task {
  uint64_t id = 0;
  std::string title;
  TaskStatus status = TaskStatus::Pending;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;

  friend bool operator==(const Task&, const Task&) = default;
};

using TasksState = std::unordered_map<uint64_t, Task>;

// Dispatch codes of the tasks log.
inline constexpr uint8_t kTaskCreated = 1;
inline constexpr uint8_t kTaskRenamed = 2;
inline constexpr uint8_t kTaskCompleted = 3;
inline constexpr uint8_t kTaskDeleted = 4;

// Event bodies, compact encoding, fields in order:
//   task_created   id varint, title string, created_ns varint
//   task_renamed   id varint, title string, now_ns varint
//   task_completed id varint, now_ns varint
//   task_deleted   id varint
Bytes task_created_body(uint64_t id, std::string_view title, uint64_t created_ns);
Bytes task_renamed_body(uint64_t id, std::string_view title, uint64_t now_ns);
Bytes task_completed_body(uint64_t id, uint64_t now_ns);
Bytes task_deleted_body(uint64_t id);

// Applies one entry of the log (payload and its sequence number there).
// A refused entry (short, bad checksum, undecodable body) changes nothing
// and comes back as a Decode error; unknown dispatch codes are skipped.
Status<HulvoError> tasks_fold(ByteSpan payload, uint64_t seq, TasksState& state);

// The map body of the state bytes: a varint count, then per task
//   key varint, id varint, title string, status byte (0 Pending,
//   1 Completed), created_ns varint, updated_ns varint.
Bytes encode_tasks_map(const TasksState& state);
// The same, appended to `w`; tasks_map_size is its length in bytes, so that
// a caller can size its buffer once.
void write_tasks_map(CompactWriter& w, const TasksState& state);
// One entry of the map body (after the count), as write_tasks_map writes it.
void write_tasks_entry(CompactWriter& w, uint64_t key, const Task& t);
size_t tasks_map_size(const TasksState& state);
// Bytes after the last entry are ignored; a later duplicate key wins.
Result<TasksState, CodecError> decode_tasks_map(ByteSpan body);
// The checks of decode_tasks_map, with its refusals, keeping nothing.
Status<CodecError> check_tasks_map(ByteSpan body);

}  // namespace zev
