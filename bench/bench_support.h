// Helpers the benchmark programs share.
#pragma once

#include <memory>

#include "platform/runtime.h"

namespace zev {

// A runtime with `workers` threads; aborts when it cannot be made.
std::unique_ptr<Runtime> bench_runtime(unsigned workers = 4);

}  // namespace zev
