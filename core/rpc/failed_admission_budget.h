// A node-wide token budget of failed org admissions per calling peer: a peer
// that keeps failing admission is throttled before admission does any work.
// Failures charge a token; whole seconds refill them up to the burst.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

// The node's `admission_rate_limit` setting; every value must be non-zero.
struct AdmissionRateLimitConfig {
  uint64_t max_entries = 4096;                // peers tracked at once
  uint32_t max_entries_per_caller = 64;       // tokens of a new or fully refilled peer
  uint32_t max_entries_per_external_org = 8;  // tokens added per whole elapsed second
};

struct AdmissionRateLimitError {
  std::string field;  // the value that is 0

  // "invalid admission rate-limit config: {field} must be > 0"
  std::string message() const;
  friend bool operator==(const AdmissionRateLimitError&, const AdmissionRateLimitError&) = default;
};

Status<AdmissionRateLimitError> check_admission_rate_limit(const AdmissionRateLimitConfig& c);

class FailedAdmissionBudget {
 public:
  static Result<std::shared_ptr<FailedAdmissionBudget>, AdmissionRateLimitError> create(
      AdmissionRateLimitConfig config);

  // Charges one failure to `peer`, tracking it first (at max_peers, the
  // least recently seen peer makes room).
  void record_failed_admission(NodeId peer, Instant now);
  // Admission's check: true, counted as throttled, when the peer's refilled
  // entry has no token left. An untracked peer is not throttled.
  bool check_throttled(NodeId peer, Instant now);

  uint64_t throttled_count() const;
  std::optional<uint32_t> tokens(NodeId peer) const;
  size_t tracked() const;

  explicit FailedAdmissionBudget(AdmissionRateLimitConfig config) : config_(config) {}

 private:
  struct Entry {
    Instant last_refill;
    Instant last_seen;
    uint32_t tokens = 0;
  };
  void refill(Entry& e, Instant now) const;

  const AdmissionRateLimitConfig config_;
  mutable std::mutex mu_;
  std::unordered_map<NodeId, Entry> peers_;
  uint64_t throttled_ = 0;
};

}  // namespace zev
