/*
 * Keeps logged events in memory for as long as a capture lives. The constructor puts its state on
 * the registry's list, `deliver` appends a record for each event the filter passes, and the
 * accessors read those records under the same registry lock.
 */
#include "platform/log_capture.h"

#include <mutex>

#include "platform/log_internal.h"

namespace zev {

// With duplicate names the first field wins.
std::optional<std::string> CapturedLog::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

LogCapture::LogCapture() : LogCapture(LogFilter::all(LogLevel::Trace)) {}

LogCapture::LogCapture(LogFilter filter, LogClock clock) : state_(std::make_shared<State>()) {
  state_->filter = std::move(filter);
  state_->clock = clock;
  log_detail::Registry& reg = log_detail::registry();
  std::lock_guard<std::mutex> g(reg.mu);
  reg.captures.push_back(state_.get());
  // Makes call sites that cached "off" ask again, now with this filter included.
  log_detail::bump_generation();
}

LogCapture::~LogCapture() {
  log_detail::Registry& reg = log_detail::registry();
  std::lock_guard<std::mutex> g(reg.mu);
  // The registry holds a bare pointer, so it must be removed under the lock before `state_` is
  // released.
  std::erase(reg.captures, state_.get());
  log_detail::bump_generation();
}

// Returns a copy, since other threads may append as soon as the lock is released.
std::vector<CapturedLog> LogCapture::records() const {
  std::lock_guard<std::mutex> g(log_detail::registry().mu);
  return state_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(log_detail::registry().mu);
  std::vector<std::string> out;
  for (const auto& r : state_->records) out.push_back(r.line);
  return out;
}

size_t LogCapture::count(std::string_view message) const {
  std::lock_guard<std::mutex> g(log_detail::registry().mu);
  size_t n = 0;
  for (const auto& r : state_->records) n += r.message == message ? 1 : 0;
  return n;
}

size_t LogCapture::size() const {
  std::lock_guard<std::mutex> g(log_detail::registry().mu);
  return state_->records.size();
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(log_detail::registry().mu);
  state_->records.clear();
}

}  // namespace zev
