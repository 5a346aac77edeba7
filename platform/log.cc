/*
 * Decides which events are logged and writes them to the process log and to the live captures, and
 * keeps the span stack of each thread that the filters consult. A call site first checks its
 * cached answer; when the generation has moved on, `refresh` recomputes it from the filters under
 * the registry lock. An event that may pass then goes to `deliver`, which asks each filter again
 * with the thread's real spans.
 */
#include "platform/log.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/log_internal.h"

namespace zev {

namespace log_detail {
// Starts at 1 because a fresh site's state is 0, which reads as generation 0: the first call at a
// site therefore always misses its cache and refreshes.
constinit std::atomic<uint32_t> g_generation{1};
}  // namespace log_detail

using log_detail::SpanEntry;

// ---- spans ----

namespace {

// Null until the thread enters its first span. Ownership is shared with the spans, so one
// destroyed on another thread still finds this stack after its own thread has ended.
thread_local std::shared_ptr<LogSpan::Stack> t_spans;

}  // namespace

namespace log_detail {

SpanView::SpanView() : stack_(t_spans) {
  // Held for the life of the view, so what `spans()` returns may be used only while the view
  // exists.
  if (stack_) lock_ = std::unique_lock<std::mutex>(stack_->mu);
}

std::span<const SpanEntry> SpanView::spans() const {
  return stack_ ? std::span<const SpanEntry>(stack_->entries) : std::span<const SpanEntry>();
}

}  // namespace log_detail

LogSpan::LogSpan(std::string_view name, std::initializer_list<LogField> fields) {
  if (!t_spans) t_spans = std::make_shared<Stack>();
  stack_ = t_spans;
  SpanEntry e;
  e.name = std::string(name);
  for (const auto& f : fields) {
    fmt::memory_buffer buf;
    // Values are stored in their written form, escapes included, and that text is what span
    // filters compare with later.
    log_detail::append_value(buf, f.value);
    e.fields.emplace_back(std::string(f.name), fmt::to_string(buf));
  }
  std::lock_guard<std::mutex> g(stack_->mu);
  e.id = id_ = stack_->next_id++;
  stack_->entries.push_back(std::move(e));
}

LogSpan::~LogSpan() {
  // Usually the innermost; a span kept across a suspension may not be.
  std::lock_guard<std::mutex> g(stack_->mu);
  auto& v = stack_->entries;
  // Searches by id from the top, where the entry usually is. `i-- > 0` tests before it decrements,
  // so index 0 is visited and the unsigned counter ends the loop without being used.
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i].id == id_) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

std::string current_log_spans() {
  log_detail::SpanView view;
  fmt::memory_buffer buf;
  log_detail::append_spans(buf, view.spans());
  return fmt::to_string(buf);
}

// ---- outputs ----

namespace log_detail {

Registry& registry() {
  // Never destroyed: threads and static destructors may log during exit.
  static Registry* r = new Registry;
  return *r;
}

void bump_generation() {
  uint32_t g = g_generation.load(std::memory_order_relaxed) + 1;
  // Wraps to 1 and not 0, since 0 would match sites that have never been computed.
  if (g >= (1u << 30)) g = 1;  // the site cache keeps 30 bits of it
  g_generation.store(g, std::memory_order_release);
}

void deliver(LogLevel level, std::string_view target, std::string_view message,
             std::span<const LogField> fields) {
  // Lock order is span stack first, registry second; code that holds the registry lock must not
  // open a SpanView. The sink runs under both locks, so it must not log.
  SpanView view;
  const auto spans = view.spans();
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  if (reg.process && filter_enabled(reg.process->filter, target, level, spans)) {
    fmt::memory_buffer buf;
    append_line(buf, now_or(reg.process->clock), level, spans, {}, target, message, fields,
                reg.process->color);
    reg.process->sink->write_line(std::string_view(buf.data(), buf.size()));
  }
  for (auto* c : reg.captures) {
    if (!filter_enabled(c->filter, target, level, spans)) continue;
    CapturedLog rec;
    rec.level = level;
    rec.target = std::string(target);
    fmt::memory_buffer sbuf;
    append_spans(sbuf, spans);
    rec.spans = fmt::to_string(sbuf);
    rec.message = std::string(message);
    for (const LogField& f : fields) rec.fields.emplace_back(std::string(f.name), f.value.to_string());
    fmt::memory_buffer lbuf;
    append_line(lbuf, now_or(c->clock), level, spans, {}, target, message, fields, false);
    rec.line.assign(lbuf.data(), lbuf.size() - 1);
    c->records.push_back(std::move(rec));
  }
}

}  // namespace log_detail

// ---- call sites ----

namespace {

// Takes the strongest answer of all outputs: on beats maybe, maybe beats off. If the process
// filter says maybe and a capture says on, the result is on, in either order.
uint32_t site_state(const log_detail::Registry& reg, std::string_view target, LogLevel level) {
  uint32_t state = log_detail::kOff;
  auto consider = [&](const LogFilter& f) {
    if (log_detail::filter_enabled_outside_spans(f, target, level)) {
      state = log_detail::kOn;
    } else if (state == log_detail::kOff && log_detail::filter_maybe_enabled_in_spans(f, target, level)) {
      state = log_detail::kMaybe;
    }
  };
  if (reg.process) consider(reg.process->filter);
  for (const auto* c : reg.captures) consider(c->filter);
  return state;
}

}  // namespace

bool LogSite::refresh() {
  log_detail::Registry& reg = log_detail::registry();
  std::lock_guard<std::mutex> g(reg.mu);
  const uint32_t gen = log_detail::g_generation.load(std::memory_order_relaxed);
  const uint32_t state = site_state(reg, target_, level_);
  // One word holds answer and generation, so a reader never sees a mismatched pair: generation 5
  // with kOn is stored as 5 * 4 + 2 = 22.
  state_.store((gen << 2) | state, std::memory_order_relaxed);
  // kMaybe counts as enabled here; `deliver` settles it once the spans are known.
  return state >= log_detail::kOn;
}

void log_emit_fields(LogSite& site, std::string_view message, std::span<const LogField> fields) {
  log_detail::deliver(site.level(), site.target(), message, fields);
}

bool log_enabled(LogLevel level, std::string_view target) {
  log_detail::Registry& reg = log_detail::registry();
  std::lock_guard<std::mutex> g(reg.mu);
  return site_state(reg, target, level) >= log_detail::kOn;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  // Off is the highest level, so it would pass every `level >=` test, even that of an `off`
  // directive.
  if (level == LogLevel::Off) return;
  log_detail::deliver(level, target, message, fields);
}

}  // namespace zev
