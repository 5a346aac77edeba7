// The exact-expiry sweep of the scoped discovery store: one task per node
// that sleeps until the earliest offer lapses (at the wall-clock second of
// its expiry) or the store changes, and tombstones what lapsed.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace zev {

class NodeOrgState;
class ShutdownSignal;

// Whole unix seconds; 0 before the epoch.
uint64_t scoped_unix_secs(WallTime t);

// One expiry pass at `now` as a writer of the store (publisher mutex, then
// the store's; the change generation published afterwards). Returns the
// number of records tombstoned.
uint64_t run_scoped_expiry_pass(NodeOrgState& org, uint64_t now);

// Runs until shutdown. A pass that tombstoned records logs
// "scoped discovery: exact-expiry swept" at debug level.
asio::awaitable<void> scoped_expiry_sweep_task(std::shared_ptr<NodeOrgState> org,
                                               std::shared_ptr<ShutdownSignal> shutdown,
                                               Clock& clock);

}  // namespace zev
