// What the supervisor records about its decisions: the admin-audit, log and
// failure records, the durable sinks ("chains") they are appended to, and the
// shared failure ring. The sinks are interfaces; the command line installs the
// Accepting* ones, which keep nothing, because a temporary supervisor writes
// nothing to disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/redozu/admin_event.h"
#include "platform/clock.h"
#include "platform/log_field.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kAdminAuditRingCapacity = 256;
inline constexpr size_t kLogRingCapacity = 2048;
inline constexpr size_t kFailureRingCapacity = 256;

// Wall-clock milliseconds since the Unix epoch; 0 before it.
uint64_t wall_clock_ms(const Clock& clock);

enum class AdminOutcomeKind : uint8_t { Accepted, Rejected, Unverified };

struct AdminOutcome {
  AdminOutcomeKind kind = AdminOutcomeKind::Unverified;
  std::string rejection_kind;  // Rejected only: "freeze_in_effect", an IceRejection kind, ...
  std::string message;         // Rejected only

  static AdminOutcome accepted() { return {AdminOutcomeKind::Accepted, {}, {}}; }
  static AdminOutcome unverified() { return {AdminOutcomeKind::Unverified, {}, {}}; }
  static AdminOutcome rejected(std::string kind, std::string message) {
    return {AdminOutcomeKind::Rejected, std::move(kind), std::move(message)};
  }
  bool operator==(const AdminOutcome&) const = default;
};

struct AdminAuditEntry {
  uint64_t seq = 0;
  uint64_t committed_at_ms = 0;
  AdminEvent event;
  std::vector<uint64_t> operator_ids;
  AdminOutcome outcome;
  bool chain_pending = false;
  bool operator==(const AdminAuditEntry&) const = default;
};

struct LogRingEntry {
  uint64_t seq = 0;
  uint64_t ts_ms = 0;
  LogLevel level = LogLevel::Info;
  std::optional<uint64_t> daemon_id;
  std::optional<uint64_t> node_id;
  std::string message;
  bool chain_pending = false;
  bool operator==(const LogRingEntry&) const = default;
};

struct FailureRecord {
  uint64_t seq = 0;
  std::string source;
  std::string reason;
  uint64_t recorded_at_ms = 0;
  bool operator==(const FailureRecord&) const = default;
};

// The failure of a sink or of the migration aborter; `cause` is the sink's own
// words.
struct ChainError {
  enum class Sink : uint8_t { AdminAudit, Log, Failure, MigrationAbort };
  Sink sink = Sink::AdminAudit;
  std::string cause;

  // "admin-audit-chain append failed: {cause}", "log-chain ...", "failure-chain
  // ...", "migration-abort dispatcher failed: {cause}".
  std::string message() const;
};

class AdminAuditChain {
 public:
  virtual ~AdminAuditChain() = default;
  virtual Status<ChainError> append(const AdminAuditEntry& entry) = 0;
};

class LogChain {
 public:
  virtual ~LogChain() = default;
  virtual Status<ChainError> append(const LogRingEntry& entry) = 0;
};

class FailureChain {
 public:
  virtual ~FailureChain() = default;
  virtual Status<ChainError> append(const FailureRecord& record) = 0;
};

class MigrationAborter {
 public:
  virtual ~MigrationAborter() = default;
  virtual Status<ChainError> abort(uint64_t migration) = 0;
  // True for the aborter that does nothing.
  virtual bool is_noop() const = 0;
};

class AcceptingAdminAuditChain final : public AdminAuditChain {
 public:
  Status<ChainError> append(const AdminAuditEntry&) override { return {}; }
};
class AcceptingLogChain final : public LogChain {
 public:
  Status<ChainError> append(const LogRingEntry&) override { return {}; }
};
class AcceptingFailureChain final : public FailureChain {
 public:
  Status<ChainError> append(const FailureRecord&) override { return {}; }
};
class NoopMigrationAborter final : public MigrationAborter {
 public:
  Status<ChainError> abort(uint64_t) override { return {}; }
  bool is_noop() const override { return true; }
};

// The newest failure records, shared by the loop and the executor, with the
// sequence counter both draw from.
class FailureRing {
 public:
  // The next sequence number (the first is 1); aborts rather than wrap.
  uint64_t next_seq();
  // Drops the oldest record when full.
  void push(FailureRecord record);
  std::vector<FailureRecord> records() const;
  // How many records were ever pushed: unchanged, so are the records.
  uint64_t pushes() const;
  std::pair<std::vector<FailureRecord>, uint64_t> records_and_pushes() const;
  // Records with a sequence number above `after`, oldest first.
  std::vector<FailureRecord> records_after(uint64_t after) const;

 private:
  std::atomic<uint64_t> seq_{0};
  mutable std::mutex mu_;
  std::deque<FailureRecord> ring_;
  uint64_t pushes_ = 0;
};

// The one way a failure is recorded, by the loop and the executor alike: the
// next sequence number, the chain when there is one (a failed append is
// logged and the record kept), then the ring.
void record_failure(FailureRing& ring, FailureChain* chain, const Clock& clock, std::string source,
                    std::string reason);

}  // namespace zev
