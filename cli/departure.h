// Leaving the mesh a running joined device belongs to: its departure is
// stamped into every membership it holds before the node stops, and its
// channel subscriptions are dropped at their publishers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace zev {

struct SubnetRelations;

// The join's departure as it stands after the job: newly marked or as an
// earlier run recorded it.
struct RecordedDeparture {
  bool newly_left = false;
  uint64_t left_at = 0;
};

// Marks every standalone subnet membership not yet left, then every channel
// one, then the join, as left at `now`, each written before the next is
// touched; the first failure ends the job with its text (what was written
// stays written). Nothing: the join is gone (the node is stopping).
Result<std::optional<RecordedDeparture>, std::string> record_departure(SubnetRelations& relations, uint64_t now);

// The `leave` operation: {"channel_unsubscribed", "incarnation", "left":
// true, "left_at", "newly_left"} or {"error": …}. Every subscribed channel
// relation is unsubscribed at once, all under one `unsubscribe_limit`.
std::string leave_operation(SubnetRelations& relations, const std::string& incarnation,
                            std::chrono::milliseconds unsubscribe_limit = std::chrono::seconds(3));

// The `channel_leave` operation: leaves the one active channel relation
// named by the request's `channel` (any, when it names none), recording the
// departure first; a subscribed relation is unsubscribed within
// `unsubscribe_limit`, a publishing one loses its publish credential.
std::string channel_leave_operation(SubnetRelations& relations, const std::string& request,
                                    std::chrono::milliseconds unsubscribe_limit = std::chrono::seconds(3));

}  // namespace zev
