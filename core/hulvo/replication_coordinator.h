// One replicated channel's role holder: applies role moves by the table,
// keeps the chain tag advertised while this node holds the channel (retrying
// a failed advertisement on every tick), raises the advertised watermark and
// reports role changes.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/hulvo/config.h"
#include "core/hulvo/replica_role.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/adapter_error.h"

namespace zev {

// Where the node announces that it holds a channel's chain.
class TagSink {
 public:
  virtual ~TagSink() = default;
  virtual asio::awaitable<Status<AdapterError>> advertise(uint64_t origin, uint64_t watermark) = 0;
  virtual asio::awaitable<Status<AdapterError>> withdraw(uint64_t origin) = 0;
};

// A sink that announces nothing and always succeeds: for channels whose
// holders are fixed by configuration.
class SilentTagSink final : public TagSink {
 public:
  asio::awaitable<Status<AdapterError>> advertise(uint64_t, uint64_t) override;
  asio::awaitable<Status<AdapterError>> withdraw(uint64_t) override;
};

struct CoordinatorError {
  enum class Kind : uint8_t { Transition, TagSink };
  Kind kind = Kind::Transition;
  TransitionError transition;  // Transition
  AdapterError sink = AdapterError::shutdown();  // TagSink: the role changed anyway

  // "Transition(InvalidPair { ... })", "TagSink(...)".
  std::string debug() const;
  std::string message() const { return debug(); }
};

// Role-change event codes.
enum class RoleChange : uint64_t { ToReplica = 0, ToIdle = 1, ToLeader = 2, LeaderToReplica = 3, LeaderToIdle = 4 };

struct RoleChangeEvent {
  RoleChange kind;
  uint64_t origin = 0;
  Instant at;
};

// Counters shared with the store's replication statistics.
struct ReplicationCounters {
  std::atomic<uint64_t> leader_promotions{0};
  std::atomic<uint64_t> missed_heartbeat_transitions{0};
  std::atomic<uint64_t> withdraw_failures{0};
  std::atomic<uint64_t> bytes_served{0};
  std::atomic<uint64_t> disk_pressure_events{0};
  std::atomic<uint64_t> skip_aheads{0};
  std::atomic<uint64_t> apply_flush_failures{0};
  std::atomic<uint64_t> dropped_inbound{0};
  std::atomic<uint64_t> requests_sent{0};
  std::atomic<uint64_t> chunks_applied{0};
  std::atomic<uint64_t> runs_flushed{0};  // flushes of applied runs (persistent replicas)
  std::atomic<uint64_t> lost_parts{0};    // runs cut short by a missing response part
};

class ReplicationCoordinator {
 public:
  ReplicationCoordinator(uint64_t origin, std::shared_ptr<TagSink> sink, Clock& clock,
                         std::shared_ptr<ReplicationCounters> counters, std::string channel,
                         ReplicationConfig config);

  // The move, or (Idle to Idle on ChannelClose) the no-op; a refusal changes
  // nothing; a sink failure leaves the new role in place and marks the
  // advertisement for retry.
  asio::awaitable<Result<RoleTransition, CoordinatorError>> transition_to(ReplicaRole to,
                                                                          ReplicationSignal signal);
  // Repeats a failed advertise or withdraw to match the current role.
  asio::awaitable<void> retry_advertisement();
  // At most three retries, 50 ms apart, then a warning.
  asio::awaitable<void> withdraw_at_exit();

  ReplicaRole role() const;
  void raise_watermark(uint64_t seq);
  uint64_t watermark() const { return watermark_.load(std::memory_order_acquire); }
  bool sink_dirty() const { return sink_dirty_.load(std::memory_order_acquire); }
  uint64_t origin() const { return origin_; }
  const ReplicationCounters& counters() const { return *counters_; }
  void set_observer(std::function<void(const RoleChangeEvent&)> observer);

 private:
  // Under the operation lock.
  asio::awaitable<Status<AdapterError>> advertise_or_withdraw(ReplicaRole role);

  const uint64_t origin_;
  std::shared_ptr<TagSink> sink_;
  Clock& clock_;
  std::shared_ptr<ReplicationCounters> counters_;
  const std::string channel_;
  const ReplicationConfig config_;
  mutable std::mutex role_mu_;
  ReplicaRole role_ = ReplicaRole::Idle;
  std::atomic<bool> sink_dirty_{false};
  std::atomic<uint64_t> watermark_{0};
  AsyncMutex op_mu_;
  mutable std::shared_mutex observer_mu_;
  std::function<void(const RoleChangeEvent&)> observer_;
};

}  // namespace zev
