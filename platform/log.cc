// std::regex inlines std::function code that g++ 12 flags as maybe
// uninitialized under sanitizer builds; the warning is in the library.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/log.h"

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

namespace log_detail {
constinit std::atomic<uint32_t> g_generation{1};
}  // namespace log_detail

namespace {

// ---- text helpers ----

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Control characters, C1 controls and invalid UTF-8 are escaped so that
// outside text can neither forge lines nor drive the terminal.
void append_escaped(fmt::memory_buffer& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      size_t j = i + 1;
      while (j < s.size() && static_cast<uint8_t>(s[j]) >= 0x20 && static_cast<uint8_t>(s[j]) < 0x7f) ++j;
      out.append(s.data() + i, s.data() + j);
      i = j;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n': out.append(std::string_view("\\n")); break;
        case '\r': out.append(std::string_view("\\r")); break;
        case '\t': out.append(std::string_view("\\t")); break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      }
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      ++i;
    } else if (n == 2 && b == 0xC2 && static_cast<uint8_t>(s[i + 1]) < 0xA0) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint8_t>(s[i + 1]));
      i += 2;
    } else {
      out.append(s.data() + i, s.data() + i + n);
      i += n;
    }
  }
}

void append_value(fmt::memory_buffer& out, const LogValue& v) {
  auto it = std::back_inserter(out);
  switch (v.kind()) {
    case LogValue::Kind::text:
      append_escaped(out, v.text());
      break;
    case LogValue::Kind::sint:
      fmt::format_to(it, "{}", v.sint());
      break;
    case LogValue::Kind::uint:
      fmt::format_to(it, "{}", v.uint());
      break;
    case LogValue::Kind::hex:
      fmt::format_to(it, "0x{:x}", v.uint());
      break;
    case LogValue::Kind::boolean:
      out.append(std::string_view(v.boolean() ? "true" : "false"));
      break;
    case LogValue::Kind::real: {
      double d = v.real();
      if (std::isnan(d)) {
        out.append(std::string_view("NaN"));
      } else if (std::isinf(d)) {
        out.append(std::string_view(d > 0 ? "inf" : "-inf"));
      } else {
        size_t start = out.size();
        fmt::format_to(it, "{}", d);
        std::string_view written(out.data() + start, out.size() - start);
        // Keep floats recognisable as floats: 1 is written 1.0.
        if (written.find_first_of(".e") == std::string_view::npos) out.append(std::string_view(".0"));
      }
      break;
    }
  }
}

// ---- spans ----

struct SpanEntry {
  uint64_t id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace

struct LogSpan::Stack {
  std::mutex mu;
  std::vector<SpanEntry> entries;  // outermost first
  uint64_t next_id = 1;
};

namespace {

thread_local std::shared_ptr<LogSpan::Stack> t_spans;

void append_spans(fmt::memory_buffer& out, std::span<const SpanEntry> spans) {
  for (const auto& s : spans) {
    append_escaped(out, s.name);
    if (!s.fields.empty()) {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : s.fields) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back('=');
        out.append(v);  // already escaped when the span was entered
      }
      out.push_back('}');
    }
    out.push_back(':');
  }
}

// Holds the calling thread's span stack still while an event is written.
class SpanView {
 public:
  SpanView() : stack_(t_spans) {
    if (stack_) lock_ = std::unique_lock<std::mutex>(stack_->mu);
  }
  std::span<const SpanEntry> spans() const {
    return stack_ ? std::span<const SpanEntry>(stack_->entries) : std::span<const SpanEntry>();
  }

 private:
  std::shared_ptr<LogSpan::Stack> stack_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

LogSpan::LogSpan(std::string_view name, std::initializer_list<LogField> fields) {
  if (!t_spans) t_spans = std::make_shared<Stack>();
  stack_ = t_spans;
  SpanEntry e;
  e.name = std::string(name);
  for (const auto& f : fields) {
    fmt::memory_buffer buf;
    append_value(buf, f.value);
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
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i].id == id_) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

std::string current_log_spans() {
  SpanView view;
  fmt::memory_buffer buf;
  append_spans(buf, view.spans());
  return fmt::to_string(buf);
}

// ---- levels and values ----

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::off: return "off";
  }
  return "off";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  static constexpr LogLevel kByDigit[] = {LogLevel::off,  LogLevel::error, LogLevel::warn,
                                          LogLevel::info, LogLevel::debug, LogLevel::trace};
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kByDigit[text[0] - '0'];
  for (LogLevel l : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error,
                     LogLevel::off}) {
    if (ascii_case_equal(text, log_level_name(l))) return l;
  }
  return std::nullopt;
}

std::string LogValue::to_string() const {
  fmt::memory_buffer buf;
  append_value(buf, *this);
  return fmt::to_string(buf);
}

// ---- filter ----

struct LogFilter::Impl {
  std::vector<LogDirective> directives;
  std::vector<const LogDirective*> statics;
  struct Dynamic {
    const LogDirective* d;
    std::vector<std::optional<std::regex>> patterns;  // one per field matcher
  };
  std::vector<Dynamic> dynamics;

  static bool target_matches(const LogDirective& d, std::string_view target) {
    return !d.target || target.starts_with(*d.target);
  }
  static size_t specificity(const LogDirective& d) { return d.target ? d.target->size() + 1 : 0; }

  bool static_enabled(std::string_view target, LogLevel level) const {
    const LogDirective* best = nullptr;
    for (const LogDirective* d : statics) {
      if (target_matches(*d, target) && (!best || specificity(*d) >= specificity(*best))) best = d;
    }
    return best && level >= best->level;
  }

  static bool span_matches(const Dynamic& dyn, const SpanEntry& span) {
    const LogDirective& d = *dyn.d;
    if (d.span_name && *d.span_name != span.name) return false;
    for (size_t i = 0; i < d.fields.size(); ++i) {
      const LogFieldMatch& m = d.fields[i];
      bool found = false;
      for (const auto& [k, v] : span.fields) {
        if (k != m.name) continue;
        if (!m.value || v == *m.value ||
            (dyn.patterns[i] && std::regex_match(v, *dyn.patterns[i]))) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  // Each enclosing span takes the most specific span directive it matches;
  // the event passes when any of those allows its level.
  bool dynamic_enabled(std::string_view target, LogLevel level, std::span<const SpanEntry> spans) const {
    if (dynamics.empty()) return false;
    for (const SpanEntry& span : spans) {
      const Dynamic* best = nullptr;
      for (const Dynamic& dyn : dynamics) {
        if (!target_matches(*dyn.d, target) || !span_matches(dyn, span)) continue;
        if (!best || specificity(*dyn.d) > specificity(*best->d) ||
            (specificity(*dyn.d) == specificity(*best->d) && dyn.d->fields.size() >= best->d->fields.size())) {
          best = &dyn;
        }
      }
      if (best && level >= best->d->level) return true;
    }
    return false;
  }

  bool enabled(std::string_view target, LogLevel level, std::span<const SpanEntry> spans) const {
    return static_enabled(target, level) || dynamic_enabled(target, level, spans);
  }

  // Whether some span could let this event through.
  bool maybe_enabled(std::string_view target, LogLevel level) const {
    for (const Dynamic& dyn : dynamics) {
      if (target_matches(*dyn.d, target) && level >= dyn.d->level) return true;
    }
    return false;
  }
};

class LogFilterAccess {
 public:
  static const LogFilter::Impl& impl(const LogFilter& f) { return *f.impl_; }
  static LogFilter make(std::vector<LogDirective> directives) {
    auto impl = std::make_shared<LogFilter::Impl>();
    impl->directives = std::move(directives);
    for (const LogDirective& d : impl->directives) {
      if (!d.in_span) {
        impl->statics.push_back(&d);
        continue;
      }
      LogFilter::Impl::Dynamic dyn{&d, {}};
      for (const LogFieldMatch& m : d.fields) {
        std::optional<std::regex> re;
        if (m.value) {
          try {
            re.emplace(*m.value, std::regex::ECMAScript);
          } catch (const std::regex_error&) {
            // Not a pattern: the value must then match literally.
          }
        }
        dyn.patterns.push_back(std::move(re));
      }
      impl->dynamics.push_back(std::move(dyn));
    }
    return LogFilter(std::shared_ptr<const LogFilter::Impl>(std::move(impl)));
  }
};

namespace {

bool target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || u >= 0x80;
}

bool field_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits on `sep` outside brackets and braces.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == sep && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

Result<LogDirective, std::string> parse_directive(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return err(fmt::format("invalid log directive `{}`: {}", text, why));
  };
  LogDirective d;
  if (auto level = parse_log_level(text)) {
    d.level = *level;
    return d;
  }
  // The level follows the last '=' outside the span part.
  std::string_view lhs = text;
  {
    int depth = 0;
    size_t eq = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      if (c == '=' && depth == 0) eq = i;
    }
    if (eq != std::string_view::npos) {
      std::string_view level_text = text.substr(eq + 1);
      lhs = text.substr(0, eq);
      if (!level_text.empty()) {
        auto level = parse_log_level(level_text);
        if (!level) return fail(fmt::format("unknown level `{}`", level_text));
        d.level = *level;
      }
    }
  }
  size_t bracket = lhs.find('[');
  std::string_view target = lhs.substr(0, bracket);
  if (!target.empty()) {
    for (char c : target) {
      if (!target_char(c)) return fail("a target holds letters, digits and `_ : - .` only");
    }
    d.target = std::string(target);
  }
  if (bracket != std::string_view::npos) {
    std::string_view span = lhs.substr(bracket);
    if (span.size() < 2 || span.back() != ']') return fail("a span part ends with `]` and nothing after it");
    span = span.substr(1, span.size() - 2);
    d.in_span = true;
    size_t brace = span.find('{');
    std::string_view name = span.substr(0, brace);
    if (name.find_first_of("[]{}") != std::string_view::npos) return fail("bad span name");
    if (!name.empty()) d.span_name = std::string(name);
    if (brace != std::string_view::npos) {
      std::string_view fields = span.substr(brace);
      if (fields.size() < 2 || fields.back() != '}') return fail("span fields are written {name=value,...}");
      fields = fields.substr(1, fields.size() - 2);
      for (std::string_view f : split_top(fields, ',')) {
        f = trim(f);
        if (f.empty()) continue;
        LogFieldMatch m;
        size_t eq = f.find('=');
        std::string_view fname = f.substr(0, eq);
        if (fname.empty()) return fail("empty span field name");
        for (char c : fname) {
          if (!field_name_char(c)) return fail(fmt::format("bad span field name `{}`", fname));
        }
        m.name = std::string(fname);
        if (eq != std::string_view::npos) m.value = std::string(f.substr(eq + 1));
        d.fields.push_back(std::move(m));
      }
    }
  }
  if (!d.target && !d.in_span) return fail("no target, span or level");
  return d;
}

}  // namespace

LogFilter::LogFilter() : LogFilter(LogFilterAccess::make({})) {}

Result<LogFilter, std::string> LogFilter::parse(std::string_view text) {
  std::vector<LogDirective> directives;
  for (std::string_view piece : split_top(text, ',')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    ZEV_TRY_ASSIGN(LogDirective d, parse_directive(piece));
    directives.push_back(std::move(d));
  }
  return LogFilterAccess::make(std::move(directives));
}

LogFilter LogFilter::all(LogLevel level) {
  LogDirective d;
  d.level = level;
  return LogFilterAccess::make({d});
}

const std::vector<LogDirective>& LogFilter::directives() const { return impl_->directives; }

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  return impl_->enabled(target, level, {});
}

bool LogFilter::enabled_here(std::string_view target, LogLevel level) const {
  SpanView view;
  return impl_->enabled(target, level, view.spans());
}

std::string LogFilter::to_string() const {
  std::string out;
  for (const LogDirective& d : impl_->directives) {
    if (!out.empty()) out += ',';
    if (!d.target && !d.in_span) {
      out += log_level_name(d.level);
      continue;
    }
    if (d.target) out += *d.target;
    if (d.in_span) {
      out += '[';
      if (d.span_name) out += *d.span_name;
      if (!d.fields.empty()) {
        out += '{';
        for (size_t i = 0; i < d.fields.size(); ++i) {
          if (i) out += ',';
          out += d.fields[i].name;
          if (d.fields[i].value) out += '=' + *d.fields[i].value;
        }
        out += '}';
      }
      out += ']';
    }
    out += '=';
    out += log_level_name(d.level);
  }
  return out;
}

LogLevel level_from_counts(bool quiet, unsigned verbose) {
  switch (verbose) {
    case 0: return quiet ? LogLevel::error : LogLevel::warn;
    case 1: return LogLevel::info;
    case 2: return LogLevel::debug;
    default: return LogLevel::trace;
  }
}

std::string default_filter_text(LogLevel level) {
  return fmt::format("zez={0},zez_sdk={0}", log_level_name(level));
}

LogFilter default_filter(LogLevel level) {
  auto f = LogFilter::parse(default_filter_text(level));
  if (!f.ok()) bug("default log filter does not parse");
  return std::move(f).value();
}

LogFilter log_filter_from_env_value(std::optional<std::string_view> value, LogLevel fallback) {
  if (value && is_utf8(*value)) {
    auto parsed = LogFilter::parse(*value);
    if (parsed.ok()) return std::move(parsed).value();
  }
  return default_filter(fallback);
}

namespace {
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

LogFilter log_filter_from_env(LogLevel fallback) {
  return log_filter_from_env_value(env("ZEZ_ZORI_LOG"), fallback);
}

bool log_color_from_no_color(std::optional<std::string_view> no_color) {
  return !(no_color && !no_color->empty() && is_utf8(*no_color));
}

bool log_color_from_env() { return log_color_from_no_color(env("NO_COLOR")); }

// ---- formatting ----

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_timestamp(fmt::memory_buffer& out, LogTime t) {
  const int64_t us = t.time_since_epoch().count();
  const int64_t secs = floor_div(us, 1'000'000);
  const int64_t frac = us - secs * 1'000'000;
  const int64_t days = floor_div(secs, 86'400);
  const int64_t sod = secs - days * 86'400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  auto it = std::back_inserter(out);
  if (y > 9999) {
    fmt::format_to(it, "+{}", y);
  } else if (y < 0) {
    fmt::format_to(it, "-{:04}", -y);
  } else {
    fmt::format_to(it, "{:04}", y);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", m, d, sod / 3600, sod / 60 % 60, sod % 60,
                 frac);
}

std::string_view level_label(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return " INFO";
    case LogLevel::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "\x1b[35m";
    case LogLevel::debug: return "\x1b[34m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append_line(fmt::memory_buffer& out, LogTime t, LogLevel level, std::span<const SpanEntry> spans,
                 std::string_view spans_text, std::string_view target, std::string_view message,
                 std::span<const LogField> fields, bool color) {
  append_timestamp(out, t);
  out.push_back(' ');
  if (color) out.append(level_colour(level));
  out.append(level_label(level));
  if (color) out.append(kReset);
  out.push_back(' ');
  size_t before = out.size();
  append_spans(out, spans);
  out.append(spans_text);
  if (out.size() != before) out.push_back(' ');
  if (color) out.append(kDim);
  append_escaped(out, target);
  if (color) out.append(kReset);
  out.append(std::string_view(": "));
  append_escaped(out, message);
  bool sep = !message.empty();
  for (const LogField& f : fields) {
    if (sep) out.push_back(' ');
    sep = true;
    out.append(f.name);
    out.push_back('=');
    append_value(out, f.value);
  }
  out.push_back('\n');
}

LogTime now_or(LogClock clock) {
  if (clock) return clock();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string format_log_timestamp(LogTime t) {
  fmt::memory_buffer buf;
  append_timestamp(buf, t);
  return fmt::to_string(buf);
}

std::string format_log_line(LogTime t, LogLevel level, std::string_view spans, std::string_view target,
                            std::string_view message, std::span<const LogField> fields, bool color) {
  fmt::memory_buffer buf;
  append_line(buf, t, level, {}, spans, target, message, fields, color);
  return fmt::to_string(buf);
}

// ---- outputs ----

struct LogCapture::State {
  LogFilter filter;
  LogClock clock = nullptr;
  std::vector<CapturedLog> records;
};

namespace {

class StderrSink final : public LogLineSink {
 public:
  void write_line(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

struct ProcessLog {
  LogFilter filter;
  bool color;
  LogClock clock;
  std::unique_ptr<LogLineSink> sink;
};

struct Registry {
  std::mutex mu;
  std::unique_ptr<ProcessLog> process;
  std::vector<LogCapture::State*> captures;
};

Registry& registry() {
  // Never destroyed: threads and static destructors may log during exit.
  static Registry* r = new Registry;
  return *r;
}

void bump_generation() {
  uint32_t g = log_detail::g_generation.load(std::memory_order_relaxed) + 1;
  if (g >= (1u << 30)) g = 1;  // the site cache keeps 30 bits of it
  log_detail::g_generation.store(g, std::memory_order_release);
}

uint32_t site_state(const Registry& reg, std::string_view target, LogLevel level) {
  uint32_t state = log_detail::kOff;
  auto consider = [&](const LogFilter& f) {
    const auto& impl = LogFilterAccess::impl(f);
    if (impl.static_enabled(target, level)) {
      state = log_detail::kOn;
    } else if (state == log_detail::kOff && impl.maybe_enabled(target, level)) {
      state = log_detail::kMaybe;
    }
  };
  if (reg.process) consider(reg.process->filter);
  for (const auto* c : reg.captures) consider(c->filter);
  return state;
}

void deliver(LogLevel level, std::string_view target, std::string_view message,
             std::span<const LogField> fields) {
  SpanView view;
  const auto spans = view.spans();
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  if (reg.process && LogFilterAccess::impl(reg.process->filter).enabled(target, level, spans)) {
    fmt::memory_buffer buf;
    append_line(buf, now_or(reg.process->clock), level, spans, {}, target, message, fields,
                reg.process->color);
    reg.process->sink->write_line(std::string_view(buf.data(), buf.size()));
  }
  for (auto* c : reg.captures) {
    if (!LogFilterAccess::impl(c->filter).enabled(target, level, spans)) continue;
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

// Library records through the default logger of spdlog.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogLevel level;
    switch (msg.level) {
      case spdlog::level::trace: level = LogLevel::trace; break;
      case spdlog::level::debug: level = LogLevel::debug; break;
      case spdlog::level::info: level = LogLevel::info; break;
      case spdlog::level::warn: level = LogLevel::warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: level = LogLevel::error; break;
      default: return;
    }
    deliver(level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
            std::string_view(msg.payload.data(), msg.payload.size()), {});
  }
  void flush_() override {}
};

void route_library_log() {
  try {
    auto logger = std::make_shared<spdlog::logger>("spdlog", std::make_shared<ForwardSink>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception&) {
    // Library records then keep their own output; ours is unaffected.
  }
}

}  // namespace

bool install_process_log(const LogFilter& filter, bool color) {
  return install_process_log(filter, color, std::make_unique<StderrSink>());
}

bool install_process_log(const LogFilter& filter, bool color, std::unique_ptr<LogLineSink> sink,
                         LogClock clock) {
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> g(reg.mu);
    if (reg.process) return false;
    reg.process = std::make_unique<ProcessLog>(ProcessLog{filter, color, clock, std::move(sink)});
    bump_generation();
  }
  route_library_log();
  return true;
}

bool LogSite::refresh() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  const uint32_t gen = log_detail::g_generation.load(std::memory_order_relaxed);
  const uint32_t state = site_state(reg, target_, level_);
  state_.store((gen << 2) | state, std::memory_order_relaxed);
  return state >= log_detail::kOn;
}

void log_emit_fields(LogSite& site, std::string_view message, std::span<const LogField> fields) {
  deliver(site.level(), site.target(), message, fields);
}

bool log_enabled(LogLevel level, std::string_view target) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  return site_state(reg, target, level) >= log_detail::kOn;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  if (level == LogLevel::off) return;
  deliver(level, target, message, fields);
}

// ---- capture ----

std::optional<std::string> CapturedLog::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

LogCapture::LogCapture() : LogCapture(LogFilter::all(LogLevel::trace)) {}

LogCapture::LogCapture(LogFilter filter, LogClock clock) : state_(std::make_shared<State>()) {
  state_->filter = std::move(filter);
  state_->clock = clock;
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  reg.captures.push_back(state_.get());
  bump_generation();
}

LogCapture::~LogCapture() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  std::erase(reg.captures, state_.get());
  bump_generation();
}

std::vector<CapturedLog> LogCapture::records() const {
  std::lock_guard<std::mutex> g(registry().mu);
  return state_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(registry().mu);
  std::vector<std::string> out;
  for (const auto& r : state_->records) out.push_back(r.line);
  return out;
}

size_t LogCapture::count(std::string_view message) const {
  std::lock_guard<std::mutex> g(registry().mu);
  size_t n = 0;
  for (const auto& r : state_->records) n += r.message == message ? 1 : 0;
  return n;
}

size_t LogCapture::size() const {
  std::lock_guard<std::mutex> g(registry().mu);
  return state_->records.size();
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(registry().mu);
  state_->records.clear();
}

}  // namespace zev
