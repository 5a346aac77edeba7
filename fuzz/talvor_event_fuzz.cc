// Folding log entries from outside: the input is a list of entries (each a
// u16 length and its bytes), the first byte choosing the model. Every entry
// is verified and folded or refused; a refused entry changes nothing, and
// the folded maps keep every record under its own id.
#include "core/talvor/memories.h"
#include "core/talvor/tasks.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool memories = in.u8() & 1;
  TasksState tasks;
  MemoriesState mems;
  uint64_t seq = 0;
  while (in.left() > 0) {
    const ByteSpan entry = in.part();
    if (memories) {
      const auto before = mems.size();
      std::vector<std::pair<uint64_t, Memory>> snapshot;
      for (const auto& [k, m] : mems) snapshot.emplace_back(k, *m);
      if (!memories_fold(entry, seq, mems).ok()) {
        if (mems.size() != before) std::abort();
        for (const auto& [k, m] : snapshot) {
          if (!(*mems.at(k) == m)) std::abort();
        }
      }
    } else {
      const TasksState before = tasks;
      if (!tasks_fold(entry, seq, tasks).ok() && !(tasks == before)) std::abort();
    }
    ++seq;
  }
  for (const auto& [k, t] : tasks) {
    if (k != t.id) std::abort();
  }
  for (const auto& [k, m] : mems) {
    if (k != m->id) std::abort();
  }
  return 0;
}
