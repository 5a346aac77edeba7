// A scratch directory of a benchmark's own.
#pragma once

#include <string>
#include <string_view>

namespace zev {

// Made under /tmp (or /var/tmp, on disk, for stores larger than memory
// should hold) and removed with its owner. A benchmark program ends by
// quick_exit, which runs no static destructors: the directories still alive
// then (those kept to the end of the run in statics) are removed by an
// at_quick_exit handler instead of being left behind.
struct BenchScratch {
  std::string dir;

  explicit BenchScratch(std::string_view name, bool on_disk = false);
  ~BenchScratch();
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
};

}  // namespace zev
