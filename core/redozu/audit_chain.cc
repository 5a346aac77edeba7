/*
 * Records failures and words the errors of the sinks. A failure gets its number from an atomic
 * counter, is offered to the durable chain if there is one, then joins a bounded ring that readers
 * copy under a mutex.
 */
#include "core/redozu/audit_chain.h"

#include "platform/log.h"
#include "platform/panic.h"

namespace zev {

uint64_t wall_clock_ms(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

std::string ChainError::message() const {
  switch (sink) {
    case Sink::AdminAudit: return "admin-audit-chain append failed: " + cause;
    case Sink::Log: return "log-chain append failed: " + cause;
    case Sink::Failure: return "failure-chain append failed: " + cause;
    case Sink::MigrationAbort: return "migration-abort dispatcher failed: " + cause;
  }
  // Every named sink has returned above; this covers a value outside the enum.
  return cause;
}

uint64_t FailureRing::next_seq() {
  uint64_t cur = seq_.load(std::memory_order_relaxed);
  // A compare-exchange loop lets the maximum be tested before each increment, which a plain
  // fetch-and-add could not do. A failed exchange reloads cur, so the test runs again on the fresh
  // value.
  do {
    if (cur == UINT64_MAX) bug("failure_seq overflowed u64 — runaway producer or counter corruption");
  } while (!seq_.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
  return cur + 1;
}

void FailureRing::push(FailureRecord record) {
  std::lock_guard lock(mu_);
  if (ring_.size() >= kFailureRingCapacity) ring_.pop_front();
  ring_.push_back(std::move(record));
  // Changed under the same lock as the ring, so records_and_pushes returns a count that matches
  // its records.
  ++pushes_;
}

uint64_t FailureRing::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

std::pair<std::vector<FailureRecord>, uint64_t> FailureRing::records_and_pushes() const {
  std::lock_guard lock(mu_);
  return {std::vector<FailureRecord>(ring_.begin(), ring_.end()), pushes_};
}

std::vector<FailureRecord> FailureRing::records() const {
  std::lock_guard lock(mu_);
  return {ring_.begin(), ring_.end()};
}

void record_failure(FailureRing& ring, FailureChain* chain, const Clock& clock, std::string source,
                    std::string reason) {
  const uint64_t at_ms = wall_clock_ms(clock);
  FailureRecord record{ring.next_seq(), std::move(source), std::move(reason), at_ms};
  if (chain) {
    if (auto appended = chain->append(record); !appended) {
      ZEV_LOG_WARN("redozu", "failure-chain append failed — record kept on in-memory ring only",
                   log_field("seq", record.seq), log_field("error", appended.error().message()));
    }
  }
  // Must follow the append, because the move empties the record that the chain and the warning
  // still read.
  ring.push(std::move(record));
}

std::vector<FailureRecord> FailureRing::records_after(uint64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<FailureRecord> out;
  // Numbers are drawn before the ring's lock is taken, so two callers may push 6 ahead of 5.
  // Testing each record does not depend on their order.
  for (const FailureRecord& r : ring_) {
    if (r.seq > after) out.push_back(r);
  }
  return out;
}

}  // namespace zev
