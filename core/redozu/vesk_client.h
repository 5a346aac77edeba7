// The operator's handle on a supervisor: submits administrative events,
// previews and commits emergency (ICE) actions, and follows the audit, log
// and failure rings. It reaches the supervisor only through its event queue
// and its published snapshot. Built without an operator policy (as the
// command line does) it queues every event unsigned.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/operator_signature.h"
#include "core/redozu/blast_radius.h"
#include "core/redozu/redozu_handle.h"
#include "core/redozu/redozu_snapshot.h"
#include "core/redozu/signed_commit.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

// The receipt's event kind: "drain", "enter_maintenance", ...,
// "clear_avoid_list" for the ordinary events, "freeze_cluster", ...,
// "kill_migration" for the ICE ones.
std::string_view vesk_event_kind(const AdminEvent& event);

struct VeskReceipt {
  std::string event_kind;
  uint64_t commit_id = 0;  // 1 for a client's first successful submission
  uint64_t operator_id = 0;
  uint64_t submitted_at_ms = 0;
  bool operator==(const VeskReceipt&) const = default;
};

struct VeskError {
  std::string code;  // "loop_closed", "queue_full", "provenance_unavailable", or an IceRejection kind
  std::string text;

  static VeskError from(const SubmitError& e);
  static VeskError from(const IceRejection& r);
  const std::string& message() const { return text; }
  bool operator==(const VeskError&) const = default;
};

struct VeskSettings {
  // Present: commits are signed and ICE signatures checked before they are
  // queued.
  std::optional<OperatorRegistry> operator_policy;
  uint64_t ice_threshold = 1;
  Duration tail_interval = std::chrono::milliseconds(100);
};

// Entries of one ring newer than the last one yielded and passing a filter,
// read from the latest snapshot once per interval.
template <class T>
class RingTail {
 public:
  using Extract = std::function<const std::vector<T>&(const RedoZuSnapshot&)>;
  using Filter = std::function<bool(const T&)>;

  RingTail(std::shared_ptr<SnapshotCell> snapshots, Clock& clock, Duration interval, uint64_t after, Extract extract,
           Filter filter)
      : snapshots_(std::move(snapshots)),
        clock_(clock),
        interval_(std::max<Duration>(interval, std::chrono::milliseconds(1))),
        after_(after),
        extract_(std::move(extract)),
        filter_(std::move(filter)) {}

  Duration interval() const { return interval_; }
  // What the latest snapshot holds beyond what was yielded; never waits.
  std::vector<T> poll() {
    const std::shared_ptr<const RedoZuSnapshot> snap = snapshots_->latest.load();
    std::vector<T> out;
    for (const T& entry : extract_(*snap)) {
      if (entry.seq <= after_) continue;
      after_ = entry.seq;
      if (filter_(entry)) out.push_back(entry);
    }
    return out;
  }
  // One interval on the clock, then a poll.
  asio::awaitable<std::vector<T>> next() {
    co_await clock_.sleep(interval_);
    co_return poll();
  }

 private:
  std::shared_ptr<SnapshotCell> snapshots_;
  Clock& clock_;
  Duration interval_;
  uint64_t after_;
  Extract extract_;
  Filter filter_;
};

struct LogTailFilter {
  std::optional<uint64_t> daemon_id;
  std::optional<uint64_t> node_id;
  LogLevel min_level = LogLevel::Trace;
};

struct AuditTailFilter {
  std::optional<uint64_t> operator_id;
  std::optional<uint64_t> since_ms;  // on committed_at_ms, inclusive
  std::optional<uint64_t> until_ms;  // inclusive
  bool ice_only = false;
};

class VeskClient {
 public:
  VeskClient(EntityKeypairHandle keypair, RedoZuHandle handle, std::shared_ptr<SnapshotCell> snapshots, Clock& clock,
             VeskSettings settings = {});

  uint64_t operator_id() const { return operator_id_; }
  const VeskSettings& settings() const { return settings_; }

  // Queues the event (signed when there is a policy); waits while the queue
  // is full. The receipt says only that it was queued.
  asio::awaitable<Result<VeskReceipt, VeskError>> submit_signed(AdminEvent event, std::string event_kind);
  // What the action would touch, from the latest snapshot.
  Result<BlastRadius, VeskError> ice_preview(const IceActionProposal& proposal) const;
  // The preview's radius is hashed here; `signatures` include the local
  // operator's own.
  asio::awaitable<Result<VeskReceipt, VeskError>> commit_ice(IceActionProposal proposal, BlastRadius radius,
                                                             uint64_t issued_at_ms,
                                                             std::vector<OperatorSignature> signatures);

  RingTail<AdminAuditEntry> tail_audit(std::optional<uint64_t> after, AuditTailFilter filter) const;
  RingTail<LogRingEntry> tail_logs(std::optional<uint64_t> after, LogTailFilter filter) const;
  RingTail<FailureRecord> tail_failures(std::optional<uint64_t> after) const;

  // Test seam: the provenance key a failed random source leaves.
  void clear_provenance_key_for_testing() { provenance_key_.fill(0); }

 private:
  asio::awaitable<Result<VeskReceipt, VeskError>> queue(RedoZuEvent event, std::string event_kind);

  EntityKeypairHandle keypair_;
  uint64_t operator_id_;
  RedoZuHandle handle_;
  std::shared_ptr<SnapshotCell> snapshots_;
  Clock& clock_;
  VeskSettings settings_;
  std::shared_ptr<std::atomic<uint64_t>> commit_counter_ = std::make_shared<std::atomic<uint64_t>>(0);
  ByteArray<32> provenance_key_{};
};

}  // namespace zev
