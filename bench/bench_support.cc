#include "bench/bench_support.h"

#include "platform/panic.h"

namespace zev {

std::unique_ptr<Runtime> bench_runtime(unsigned workers) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = workers});
  if (!rt.ok()) bug("bench runtime: " + rt.error());
  return std::move(rt).value();
}

}  // namespace zev
