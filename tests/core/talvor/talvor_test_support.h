// Event builders for the Talvor fold tests.
#pragma once

#include <string>
#include <vector>

#include "core/talvor/event_meta.h"
#include "core/talvor/memories.h"
#include "core/talvor/tasks.h"

namespace zev::talvor_test {

// The body goes to build_event as given, so a test can pass cut or malformed bytes under a real
// dispatch value. Origin and seq default to zero because tasks_fold takes its sequence number as a
// separate argument.
inline Bytes ev(uint8_t dispatch, const Bytes& body, uint64_t origin = 0, uint64_t seq = 0) {
  return build_event(dispatch, origin, seq, body);
}
inline Bytes created(uint64_t id, const std::string& title, uint64_t ns) {
  return ev(kTaskCreated, task_created_body(id, title, ns));
}
inline Bytes renamed(uint64_t id, const std::string& title, uint64_t ns) {
  return ev(kTaskRenamed, task_renamed_body(id, title, ns));
}
inline Bytes completed(uint64_t id, uint64_t ns) { return ev(kTaskCompleted, task_completed_body(id, ns)); }
inline Bytes task_deleted(uint64_t id) { return ev(kTaskDeleted, task_deleted_body(id)); }

inline Bytes stored(uint64_t id, const std::string& content, std::vector<std::string> tags, const std::string& source,
                    uint64_t ns) {
  return ev(kMemoryStored, memory_stored_body(id, content, tags, source, ns));
}
// Carries the full new tag list and a time but no content or source, unlike stored().
inline Bytes retagged(uint64_t id, std::vector<std::string> tags, uint64_t ns) {
  return ev(kMemoryRetagged, memory_retagged_body(id, tags, ns));
}
// Pin and unpin share one body, an id and a time, so the dispatch byte alone tells them apart.
inline Bytes pinned(uint64_t id, uint64_t ns) { return ev(kMemoryPinned, memory_pin_body(id, ns)); }
inline Bytes unpinned(uint64_t id, uint64_t ns) { return ev(kMemoryUnpinned, memory_pin_body(id, ns)); }
inline Bytes memory_deleted(uint64_t id) { return ev(kMemoryDeleted, memory_deleted_body(id)); }

}  // namespace zev::talvor_test
