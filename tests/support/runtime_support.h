// A runtime for tests, and a bounded wait for other threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/runtime.h"

namespace zev::testing {

std::unique_ptr<Runtime> make_runtime(unsigned workers = 4, RuntimeOptions options = {});

// Polls (every millisecond) until `pred` holds or `limit` of real time passed; a
// handshake with other threads, not a wait for time-driven behaviour. The
// limit only bounds a failing test: a loaded machine can stall a thread for
// seconds.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// How many tasks sleep on `clock` once they have all gone to sleep: the
// count has stopped changing for half a second (real time; the tasks run on
// other threads). A heuristic: where the awaited count is known, prefer
// ManualClock::wait_for_sleepers.
size_t settled_sleepers(const ManualClock& clock);

}  // namespace zev::testing
