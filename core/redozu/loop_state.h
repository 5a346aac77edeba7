// The state the supervisor loop owns, and the one handler every event goes
// through: observations are folded into the cluster view; administrative
// input is gated by the freeze, verified when a verifier is installed,
// audited, and only then applied. Also keeps the log ring and records
// failures. Runs on the loop's task only; nothing here is locked except the
// shared failure ring.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/redozu/admin_verifier.h"
#include "core/redozu/audit_chain.h"
#include "core/redozu/redozu_handle.h"
#include "core/redozu/supervisor_state.h"

namespace zev {

struct DrainStarted {
  Instant deadline{};
  bool operator==(const DrainStarted&) const = default;
};
struct DrainEnded {
  bool operator==(const DrainEnded&) const = default;
};
using MaintenanceSignal = std::variant<DrainStarted, DrainEnded>;

class MaintenanceObserver {
 public:
  virtual ~MaintenanceObserver() = default;
  virtual void signal(const MaintenanceSignal& s) = 0;
};

// What the loop is built with besides its settings. The chains and the
// aborter are required; the rest is optional.
struct LoopSinks {
  std::shared_ptr<AdminAuditChain> audit_chain = std::make_shared<AcceptingAdminAuditChain>();
  std::shared_ptr<LogChain> log_chain = std::make_shared<AcceptingLogChain>();
  std::shared_ptr<FailureChain> failure_chain;  // absent: failures stay in the ring
  std::shared_ptr<MigrationAborter> aborter = std::make_shared<NoopMigrationAborter>();
  std::shared_ptr<FailureRing> failure_ring;  // absent: failures are logged and dropped
  std::shared_ptr<MaintenanceObserver> observer;
  // Absent: every commit is applied and audited Unverified.
  std::shared_ptr<AdminVerifier> verifier;
};

class LoopState {
 public:
  LoopState(RedoZuConfig config, LoopSinks sinks, const Clock& clock);

  // Every event but Shutdown, in arrival order; Tick once per tick.
  void apply(const RedoZuEvent& event);
  void record_failure(std::string source, std::string reason);

  const RedoZuConfig& config() const { return config_; }
  SupervisorState& state() { return state_; }
  const SupervisorState& state() const { return state_; }
  const std::deque<AdminAuditEntry>& admin_audit() const { return audit_ring_; }
  const std::deque<LogRingEntry>& log_ring() const { return log_ring_; }
  const std::shared_ptr<FailureRing>& failure_ring() const { return sinks_.failure_ring; }

  std::map<DaemonRef, DaemonIntentKind> daemon_intents;
  std::map<DaemonRef, uint64_t> daemon_placements;
  std::map<uint64_t, bool> local_replica_intents;  // true: drop
  std::map<uint64_t, uint32_t> desired_replica_counts;

 private:
  Instant now() const { return state_.now(clock_); }
  bool frozen_for(const AdminEvent& e) const;
  void append_admin_audit(const AdminEvent& event, std::vector<uint64_t> operator_ids, AdminOutcome outcome);
  void apply_accepted(const AdminEvent& event);
  void apply_unsigned(const AdminEvent& event);
  void apply_signed_admin(const SignedAdminCommit& c);
  void apply_signed_ice(const SignedIceCommit& c);
  void append_log(const LogLine& line);
  void dispatch_migration_abort(const AdminEvent& event);
  void notify_maintenance_observer();
  // A signed commit already applied within the verifier's max age.
  bool replayed(uint64_t operator_id, uint64_t issued_at_ms, const ByteArray<32>& digest);

  RedoZuConfig config_;
  LoopSinks sinks_;
  const Clock& clock_;
  SupervisorState state_;
  std::deque<AdminAuditEntry> audit_ring_;
  uint64_t admin_audit_seq_ = 0;
  std::deque<LogRingEntry> log_ring_;
  uint64_t log_seq_ = 0;
  uint8_t last_notified_kind_ = 0;
  // (operator, issued_at_ms, digest of the signed bytes) of applied commits.
  std::set<std::tuple<uint64_t, uint64_t, ByteArray<32>>> seen_;
};

}  // namespace zev
