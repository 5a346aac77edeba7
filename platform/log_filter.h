// Which events the log keeps, from a text of directives.
//
// Directives (comma-separated, whitespace around each is ignored):
//   level                      every target
//   target[=level]             targets beginning with `target` (no level: trace)
//   target[span{f=v,g}]=level  as above, but only inside an enclosing span
//                              named `span` whose field f formats as v (or
//                              fully matches v as a regular expression) and
//                              which has a field g; the span name, the fields
//                              and the target are each optional
// Levels: trace, debug, info, warn, error, off (any case) or 0 (off) to
// 5 (trace). Targets are text of letters, digits and `_ : - .`. Among
// span-free directives the most specific (longest) matching target wins, a
// later one winning a tie; an event none matches is dropped. A span directive
// additionally lets an event through when it is inside a matching span and
// the level allows it. An empty text is a valid filter that drops everything.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_field.h"
#include "platform/result.h"

namespace zev {

struct LogFieldMatch {
  std::string name;
  std::optional<std::string> value;  // absent: the field only has to exist
};

struct LogDirective {
  std::optional<std::string> target;
  bool in_span = false;                  // a [...] part was given
  std::optional<std::string> span_name;  // absent: any span
  std::vector<LogFieldMatch> fields;
  LogLevel level = LogLevel::Trace;
};

class LogFilter {
 public:
  // No directives: every event is dropped.
  LogFilter();

  // Error text names the first directive that does not parse.
  static Result<LogFilter, std::string> parse(std::string_view text);
  // A single bare level.
  static LogFilter all(LogLevel level);

  const std::vector<LogDirective>& directives() const;

  // Outside every span.
  bool enabled(std::string_view target, LogLevel level) const;
  // Inside the spans the calling thread has entered.
  bool enabled_here(std::string_view target, LogLevel level) const;

  // Directives as text, parseable again.
  std::string to_string() const;

  struct Impl;

 private:
  explicit LogFilter(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend class LogFilterAccess;
  std::shared_ptr<const Impl> impl_;
};

// -q/-v to a level: verbose 0 gives error with quiet, warn without; 1 info,
// 2 debug, 3 and more trace (quiet counts only without -v).
LogLevel level_from_counts(bool quiet, unsigned verbose);
// "zez=<level>,zez_sdk=<level>".
std::string default_filter_text(LogLevel level);
LogFilter default_filter(LogLevel level);
// The filter for a raw ZEZ_ZORI_LOG value: used when present, UTF-8 and
// parseable; otherwise the default filter for `fallback` (silently).
LogFilter log_filter_from_env_value(std::optional<std::string_view> value, LogLevel fallback);
LogFilter log_filter_from_env(LogLevel fallback);

}  // namespace zev
