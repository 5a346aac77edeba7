// Giving a runtime worker up for a moment from a long run of work.
#pragma once

#include <asio/awaitable.hpp>

namespace zev {

// Gives the calling worker to what is already queued on its runtime, then
// goes on where it left off. A long run of work calls it now and then so
// other tasks are not kept waiting. Unlike a post, it wakes no idle worker
// to carry the caller on: each wake cost that worker a context switch and
// the caller's thread the futex call, and the caller moved threads for
// nothing. Calling it outside a runtime's worker is a bug.
asio::awaitable<void> yield_to_queued();

}  // namespace zev
