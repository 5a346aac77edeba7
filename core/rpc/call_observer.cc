/*
 * Turns a finished call's report into a record stamped with wall time and passes it to the
 * observer, returning before any clock read when there is none.
 */
#include "core/rpc/call_observer.h"

#include <chrono>

namespace zev {

void report_rpc_call(const RpcCallObserverSlot& slot, const Clock& clock, uint64_t node_value,
                     std::string_view service, RpcCallReport report) {
  const auto observer = slot.load();
  if (!observer || !*observer) return;
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  RpcCallRecord record;
  record.service = std::string(service);
  record.outcome = std::move(report.outcome);
  record.node_value = node_value;
  record.target = report.target;
  // A negative count would wrap to a huge unsigned value, so -5 is reported as 0.
  record.reported_at_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  record.elapsed_ms = report.elapsed_ms;
  record.request_bytes = report.request_bytes;
  record.response_bytes = report.response_bytes;
  (*observer)->on_call(record);
}

}  // namespace zev
