// A scratch directory of a benchmark's own.
#pragma once

#include <string>
#include <string_view>

namespace zev {

// A parent directory of one's choice for a scratch directory.
struct ScratchUnder {
  std::string_view parent;
};

// Made under /tmp (or /var/tmp, on disk, for stores larger than memory
// should hold) and removed with its owner. A benchmark program ends by
// quick_exit, which runs no static destructors: the directories still alive
// then (those kept to the end of the run in statics) are removed by an
// at_quick_exit handler instead of being left behind.
struct BenchScratch {
  std::string dir;

  explicit BenchScratch(std::string_view name, bool on_disk = false);
  // Under `where.parent` instead (/dev/shm, say, to leave the disk out).
  BenchScratch(std::string_view name, ScratchUnder where);
  ~BenchScratch();
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
};

}  // namespace zev
