/*
 * Creates a uniquely named directory for each object and keeps its path in a process-wide set
 * while the object lives. The destructor deletes the directory and takes the path out of the set.
 * Whatever is still in the set at quick_exit is deleted by the handler.
 */
#include "bench/bench_scratch.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

namespace zev {

namespace {

struct LiveScratch {
  std::mutex mutex;
  std::set<std::string> dirs;
};

// Never destroyed: the exit handler may run after other statics are gone.
LiveScratch& live() {
  static auto* l = new LiveScratch;
  return *l;
}

void remove_live_scratch() {
  LiveScratch& l = live();
  std::lock_guard lock(l.mutex);
  for (const std::string& d : l.dirs) {
    // Passing an error_code keeps a failed removal from throwing, so the loop goes on to the next
    // directory.
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  l.dirs.clear();
}

}  // namespace

BenchScratch::BenchScratch(std::string_view name, bool on_disk)
    : BenchScratch(name, ScratchUnder{on_disk ? "/var/tmp" : "/tmp"}) {}

BenchScratch::BenchScratch(std::string_view name, ScratchUnder where) {
  // The static's initializer registers the handler once per process, with the first directory
  // made.
  static const bool kRegistered = std::at_quick_exit(remove_live_scratch) == 0;
  (void)kRegistered;
  std::string tmpl = std::string(where.parent) + "/zev-" + std::string(name) + "-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir = std::move(tmpl);
  LiveScratch& l = live();
  std::lock_guard lock(l.mutex);
  l.dirs.insert(dir);
}

BenchScratch::~BenchScratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  LiveScratch& l = live();
  std::lock_guard lock(l.mutex);
  l.dirs.erase(dir);
}

}  // namespace zev
