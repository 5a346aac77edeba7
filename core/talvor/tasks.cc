/*
 * Encodes the task events, folds them back into the map of tasks, and converts that map to and
 * from its state bytes. An event body made here comes back through tasks_fold, which verifies the
 * payload, decodes it in full and then changes the map. The map's size, writer, decoder and
 * checker all follow one field order, so a change to an entry's layout has to be made in each of
 * them, and in check_tasks_entry, together.
 */
#include "core/talvor/tasks.h"

#include "core/talvor/event_meta.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/state_stream.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
// Maps reserve room for at most 1 MiB of entries up front.
constexpr size_t kReserveTasks = 16384;

}  // namespace

std::string_view to_string(TaskStatus s) { return s == TaskStatus::Completed ? "Completed" : "Pending"; }

Bytes task_created_body(uint64_t id, std::string_view title, uint64_t created_ns) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  w.write_string(title);
  w.write_u64(created_ns);
  return out;
}

// Shares the layout of a created body, which is why tasks_fold decodes both codes in one branch;
// giving one of them another field means splitting that branch.
Bytes task_renamed_body(uint64_t id, std::string_view title, uint64_t now_ns) {
  return task_created_body(id, title, now_ns);
}

Bytes task_completed_body(uint64_t id, uint64_t now_ns) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  w.write_u64(now_ns);
  return out;
}

Bytes task_deleted_body(uint64_t id) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  return out;
}

Status<HulvoError> tasks_fold(ByteSpan payload, uint64_t seq, TasksState& state) {
  ZEV_TRY_ASSIGN(VerifiedEvent ev, verify_event("tasks", seq, payload));
  CompactReader r(ev.body);
  // Every field is decoded before anything is applied.
  switch (ev.meta.dispatch) {
    case kTaskCreated:
    case kTaskRenamed: {
      auto id = r.read_u64();
      if (!id.ok()) return err(body_error(id.error()));
      auto title = r.read_string();
      if (!title.ok()) return err(body_error(title.error()));
      auto ns = r.read_u64();
      if (!ns.ok()) return err(body_error(ns.error()));
      // A creation replaces whatever stands under the id, so a repeated one resets the status to
      // Pending and both times to its own. A rename of an absent id changes nothing and still
      // succeeds.
      if (ev.meta.dispatch == kTaskCreated) {
        state[*id] = Task{*id, std::move(*title), TaskStatus::Pending, *ns, *ns};
      } else if (auto it = state.find(*id); it != state.end()) {
        it->second.title = std::move(*title);
        it->second.updated_ns = *ns;
      }
      return {};
    }
    case kTaskCompleted: {
      auto id = r.read_u64();
      if (!id.ok()) return err(body_error(id.error()));
      auto ns = r.read_u64();
      if (!ns.ok()) return err(body_error(ns.error()));
      // Completing an absent id succeeds without adding an entry, since the event carries no title
      // to build a task from.
      if (auto it = state.find(*id); it != state.end()) {
        it->second.status = TaskStatus::Completed;
        it->second.updated_ns = *ns;
      }
      return {};
    }
    case kTaskDeleted: {
      auto id = r.read_u64();
      if (!id.ok()) return err(body_error(id.error()));
      state.erase(*id);
      return {};
    }
    default:
      ZEV_LOG_DEBUG(kLogTalvorTasks, "tasks fold: ignoring unknown dispatch", log_field("dispatch", ev.meta.dispatch),
                    log_field("seq", seq));
      return {};
  }
}

// Must count exactly what write_tasks_map writes; the lone 1 is the status byte. One task with key
// and id 1, title "abc" and times 5 and 6 takes 1 + 1 + 1 + 3 + 1 + 1 + 1 = 9 bytes, plus 1 for
// the count, so 10.
size_t tasks_map_size(const TasksState& state) {
  size_t n = varint_size(state.size());
  for (const auto& [key, t] : state) {
    n += varint_size(key) + varint_size(t.id) + varint_size(t.title.size()) + t.title.size() + 1 +
         varint_size(t.created_ns) + varint_size(t.updated_ns);
  }
  return n;
}

void write_tasks_entry(CompactWriter& w, uint64_t key, const Task& t) {
  w.write_u64(key);
  w.write_u64(t.id);
  w.write_string(t.title);
  w.write_u8(static_cast<uint8_t>(t.status));
  w.write_u64(t.created_ns);
  w.write_u64(t.updated_ns);
}

void write_tasks_map(CompactWriter& w, const TasksState& state) {
  w.write_length(state.size());
  for (const auto& [key, t] : state) write_tasks_entry(w, key, t);
}

Bytes encode_tasks_map(const TasksState& state) {
  Bytes out;
  out.reserve(tasks_map_size(state));
  CompactWriter w(out);
  write_tasks_map(w, state);
  return out;
}

Result<TasksState, CodecError> decode_tasks_map(ByteSpan body) {
  CompactReader r(body);
  ZEV_TRY_ASSIGN(size_t n, r.read_length("count"));
  TasksState state;
  // The count comes from the input, so it only hints at the size: a claimed billion entries
  // reserves room for 16384, and the map grows further only as entries really decode.
  state.reserve(std::min(n, kReserveTasks));
  for (size_t i = 0; i < n; ++i) {
    ZEV_TRY_ASSIGN(uint64_t key, r.read_u64("key"));
    Task t;
    ZEV_TRY_ASSIGN(t.id, r.read_u64("id"));
    ZEV_TRY_ASSIGN(t.title, r.read_string("title"));
    ZEV_TRY_ASSIGN(uint32_t status, r.read_variant("status"));
    // Checked before the cast, so that a TaskStatus holds one of its two named values; 2 is
    // refused here.
    if (status > 1) return err(CompactReader::error(CodecErrorKind::Deserialize, "status"));
    t.status = static_cast<TaskStatus>(status);
    ZEV_TRY_ASSIGN(t.created_ns, r.read_u64("created_ns"));
    ZEV_TRY_ASSIGN(t.updated_ns, r.read_u64("updated_ns"));
    state[key] = std::move(t);
  }
  return state;
}

Status<CodecError> check_tasks_map(ByteSpan body) {
  CompactReader r(body);
  ZEV_TRY_ASSIGN(size_t n, r.read_length("count"));
  // Each call leaves the reader at the start of the next entry, and the first refusal ends the
  // check.
  for (size_t i = 0; i < n; ++i) ZEV_TRY(check_tasks_entry(r));
  return {};
}

}  // namespace zev
