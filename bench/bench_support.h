// Helpers the benchmark programs share.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/runtime.h"

namespace zev {

// A runtime with `workers` threads; aborts when it cannot be made.
std::unique_ptr<Runtime> bench_runtime(unsigned workers = 4);

// Per-iteration latencies of one run, reported as the counters p50_us and
// p99_us beside the benchmark's mean.
class LatencySamples {
 public:
  void add(std::chrono::steady_clock::duration d) { samples_.push_back(d); }
  void report(benchmark::State& state);

 private:
  std::vector<std::chrono::steady_clock::duration> samples_;
};

}  // namespace zev
