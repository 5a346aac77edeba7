// Process entry and the async main: parse, read back, settle logging, apply
// the --timeout rules, run the command once and turn its result into the
// exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/grammar/parser.h"

namespace zev {

class Runtime;

// The program's runtime, built on first use: a command that needs none never
// pays for its worker threads.
class LazyRuntime {
 public:
  LazyRuntime();
  ~LazyRuntime();  // stops the runtime when it was built
  LazyRuntime(const LazyRuntime&) = delete;
  LazyRuntime& operator=(const LazyRuntime&) = delete;

  // Builds it when needed; a runtime the system refuses ends the process.
  // `workers` counts only for the first call (0: one per hardware thread).
  Runtime& get(unsigned workers = 0);
  bool started() const { return rt_ != nullptr; }
  // Drops the tasks still pending and joins the threads.
  void stop();

 private:
  std::unique_ptr<Runtime> rt_;
};

// Everything that happens between the arguments and the exit byte; only a
// command that awaits runtime work (or bounds itself with --timeout) starts
// `rt`.
uint8_t async_main(const std::vector<std::string>& argv, const grammar::EnvLookup& env, LazyRuntime& rt);

// The program entry proper: runs async_main, stops the runtime if one was
// started and returns the exit byte.
int run_main(int argc, char** argv);

}  // namespace zev
