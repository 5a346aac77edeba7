#include "bench/bench_support.h"

#include <algorithm>

#include "platform/panic.h"

namespace zev {

std::unique_ptr<Runtime> bench_runtime(unsigned workers) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = workers});
  if (!rt.ok()) bug("bench runtime: " + rt.error());
  return std::move(rt).value();
}

void LatencySamples::report(benchmark::State& state) {
  if (samples_.empty()) return;
  std::sort(samples_.begin(), samples_.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(samples_.size() - 1) + 0.5);
    return std::chrono::duration<double, std::micro>(samples_[i]).count();
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace zev
