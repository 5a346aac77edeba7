// An optional observer of finished calls, one record per call. The slot is
// replaced atomically and read without a lock; a call keeps the observer it
// loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/identity/entity.h"
#include "platform/atomic_cell.h"
#include "platform/clock.h"

namespace zev {

struct RpcCallOutcome {
  enum class Kind : uint8_t { Ok, Timeout, Cancelled, Error };
  Kind kind = Kind::Ok;
  std::string error;  // Error only

  friend bool operator==(const RpcCallOutcome&, const RpcCallOutcome&) = default;
};

struct RpcCallRecord {
  std::string service;
  RpcCallOutcome outcome;
  uint64_t node_value = 0;
  NodeId target = 0;
  uint64_t reported_at_ms = 0;  // wall clock; 0 before the epoch
  uint32_t elapsed_ms = 0;
  uint32_t request_bytes = 0;
  uint32_t response_bytes = 0;  // 0 when there was no response
  bool flag = false;
};

class RpcCallObserver {
 public:
  virtual ~RpcCallObserver() = default;
  virtual void on_call(const RpcCallRecord& record) = 0;
};

struct RpcCallReport {
  NodeId target = 0;
  uint32_t elapsed_ms = 0;
  RpcCallOutcome outcome;
  uint32_t request_bytes = 0;
  uint32_t response_bytes = 0;
};

// The node's slot; holds nullptr while nobody observes.
using RpcCallObserverSlot = AtomicCell<std::shared_ptr<RpcCallObserver>>;

// Hands the observer in `slot`, if any, one record on the calling task.
void report_rpc_call(const RpcCallObserverSlot& slot, const Clock& clock,
                     uint64_t node_value, std::string_view service, RpcCallReport report);

}  // namespace zev
