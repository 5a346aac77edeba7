// std::regex inlines std::function code that g++ 12 flags as maybe
// uninitialized under sanitizer builds; the warning is in the library.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/log_filter.h"

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

#include "platform/log_internal.h"
#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

using log_detail::SpanEntry;

namespace {

// Narrows the view without copying; a piece of blanks only becomes empty, which the callers skip.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace


// A filter ready for matching. `directives` owns the entries; `statics` (no span part) and
// `dynamics` (with one) point into it, so the vector must not change once they are filled.
struct LogFilter::Impl {
  std::vector<LogDirective> directives;
  std::vector<const LogDirective*> statics;
  struct Dynamic {
    const LogDirective* d;
    // Runs parallel to `d->fields`; an entry is empty when the matcher has no value or its value
    // is not a valid pattern.
    std::vector<std::optional<std::regex>> patterns;  // one per field matcher
  };
  std::vector<Dynamic> dynamics;

  // A plain prefix test without regard to `::`, so `zez` covers `zez_zori::router` too. No target
  // matches everything.
  static bool target_matches(const LogDirective& d, std::string_view target) {
    return !d.target || target.starts_with(*d.target);
  }
  // The extra 1 ranks a directive with a target above one without: none gives 0, `zez` gives 4.
  static size_t specificity(const LogDirective& d) { return d.target ? d.target->size() + 1 : 0; }

  // The longest matching target alone decides, and on a tie the later directive wins. With
  // `warn,zez=debug,zez::net=error`, a debug event from `zez::net::tcp` meets ranks 0, 4 and 9;
  // the last one applies and drops it, though `zez=debug` would have passed it. Without a match
  // the event is dropped.
  bool static_enabled(std::string_view target, LogLevel level) const {
    const LogDirective* best = nullptr;
    for (const LogDirective* d : statics) {
      if (target_matches(*d, target) && (!best || specificity(*d) >= specificity(*best))) best = d;
    }
    return best && level >= best->level;
  }

  // The name, if given, must be equal, and each field matcher must be met by some field of this
  // same span. A matcher without a value only asks that the field exists.
  static bool span_matches(const Dynamic& dyn, const SpanEntry& span) {
    const LogDirective& d = *dyn.d;
    if (d.span_name && *d.span_name != span.name) return false;
    for (size_t i = 0; i < d.fields.size(); ++i) {
      const LogFieldMatch& m = d.fields[i];
      bool found = false;
      for (const auto& [k, v] : span.fields) {
        // Goes on after a field that fails, so with duplicate names any one of them can satisfy
        // the matcher.
        if (k != m.name) continue;
        // Literal equality comes first and is the only test for a value that is no valid pattern.
        // `regex_match` needs the whole value to fit: `1` does not match "12", `1.*` does.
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
        // Ranks by target length, then by number of field matchers, then by position: with equal
        // targets, `[conn{peer=7}]` beats `[conn]` wherever it stands, and of two equals the later
        // one is taken.
        if (!best || specificity(*dyn.d) > specificity(*best->d) ||
            (specificity(*dyn.d) == specificity(*best->d) && dyn.d->fields.size() >= best->d->fields.size())) {
          best = &dyn;
        }
      }
      if (best && level >= best->d->level) return true;
    }
    return false;
  }

  // Either side is enough, so a span directive can only add events: `zez=info,zez[conn]=error`
  // still passes info events inside `conn`.
  bool enabled(std::string_view target, LogLevel level, std::span<const SpanEntry> spans) const {
    return static_enabled(target, level) || dynamic_enabled(target, level, spans);
  }

  // Whether some span could let this event through.
  bool maybe_enabled(std::string_view target, LogLevel level) const {
    // Leaves span names and fields out, because the call-site cache has no spans to look at. It
    // may say yes to an event that is dropped later, but never no to one that a span would let
    // through.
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
    // The pointers are taken only now that the vector has reached its final place inside `impl`;
    // handing on the shared_ptr afterwards does not move the entries.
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
            // Compiled once per filter and not for each event. A value such as `(` throws and
            // leaves `re` empty.
            re.emplace(*m.value, std::regex::ECMAScript);
          } catch (const std::regex_error&) {
            // Not a pattern: the value must then match literally.
          }
        }
        // Pushed even when empty, to keep the indexes in step with `d.fields`.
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
  // Bytes from 0x80 up are let through undecoded, so targets may hold non-ASCII letters.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || u >= 0x80;
}

bool field_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits on `sep` outside brackets and braces.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
  // Brackets and braces share one depth counter, so `zez[conn{a=1,b=2}]=debug,warn` splits into
  // two pieces at the last comma. A stray closer is ignored, while an unclosed opener keeps the
  // rest in one piece. Empty input gives one empty piece.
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
  // Tried on the whole text first, so `warn` or `3` is always a level and never a target.
  if (auto level = parse_log_level(text)) {
    d.level = *level;
    return d;
  }
  // The level follows the last '=' outside the span part.
  std::string_view lhs = text;
  {
    // Skips the `=` signs inside the span part: `zez[conn{peer=7}]=debug` splits into
    // `zez[conn{peer=7}]` and `debug`.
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
      // With `zez=`, as with no `=` at all, the level stays at LogDirective's default.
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
    // The size test also keeps `size() - 2` below from wrapping around on a lone `[`.
    if (span.size() < 2 || span.back() != ']') return fail("a span part ends with `]` and nothing after it");
    span = span.substr(1, span.size() - 2);
    d.in_span = true;
    size_t brace = span.find('{');
    std::string_view name = span.substr(0, brace);
    if (name.find_first_of("[]{}") != std::string_view::npos) return fail("bad span name");
    // An empty name, as in `[{peer=7}]`, stays unset and so matches spans of every name.
    if (!name.empty()) d.span_name = std::string(name);
    if (brace != std::string_view::npos) {
      std::string_view fields = span.substr(brace);
      if (fields.size() < 2 || fields.back() != '}') return fail("span fields are written {name=value,...}");
      fields = fields.substr(1, fields.size() - 2);
      // Splitting by depth keeps a comma inside a pattern such as `id=a{2,3}` in its value.
      for (std::string_view f : split_top(fields, ',')) {
        f = trim(f);
        if (f.empty()) continue;
        LogFieldMatch m;
        // The first `=` ends the name, so the value may contain more of them: `q=a=b` asks for
        // field `q` with value `a=b`.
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
  // Catches input such as `=debug`, which has a level but nothing to apply it to.
  if (!d.target && !d.in_span) return fail("no target, span or level");
  return d;
}

}  // namespace

// Without directives nothing matches, so this filter passes no event.
LogFilter::LogFilter() : LogFilter(LogFilterAccess::make({})) {}

// Blank pieces are skipped, so a trailing comma is harmless, but one bad directive refuses the
// whole text.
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
  // With no spans given, only directives without a span part can pass the event.
  return impl_->enabled(target, level, {});
}

bool LogFilter::enabled_here(std::string_view target, LogLevel level) const {
  // Must stay alive across the call below, since it holds the lock on the spans being read.
  log_detail::SpanView view;
  return impl_->enabled(target, level, view.spans());
}

// Writes the directives in their order and in the grammar `parse` reads. The level is spelled out
// even where the input left it to the default.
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

// `quiet` matters only when `verbose` is 0; three or more give Trace.
LogLevel level_from_counts(bool quiet, unsigned verbose) {
  switch (verbose) {
    case 0: return quiet ? LogLevel::Error : LogLevel::Warn;
    case 1: return LogLevel::Info;
    case 2: return LogLevel::Debug;
    default: return LogLevel::Trace;
  }
}

std::string default_filter_text(LogLevel level) {
  return fmt::format("zez={0},zez_sdk={0}", log_level_name(level));
}

LogFilter default_filter(LogLevel level) {
  auto f = LogFilter::parse(default_filter_text(level));
  // The text is built from a level name and not from user input, so a failure here is a
  // programming error.
  if (!f.ok()) bug("default log filter does not parse");
  return std::move(f).value();
}

LogFilter log_filter_from_env_value(std::optional<std::string_view> value, LogLevel fallback) {
  // A value that is missing, not UTF-8 or does not parse leads to the default filter without any
  // message.
  if (value && is_utf8(*value)) {
    auto parsed = LogFilter::parse(*value);
    if (parsed.ok()) return std::move(parsed).value();
  }
  return default_filter(fallback);
}

LogFilter log_filter_from_env(LogLevel fallback) {
  const char* value = std::getenv("ZEZ_ZORI_LOG");
  // `getenv` returns null for an unset variable, which must become nullopt before a string_view is
  // made from it.
  return log_filter_from_env_value(value ? std::optional<std::string_view>(value) : std::nullopt, fallback);
}

namespace log_detail {

bool filter_enabled(const LogFilter& filter, std::string_view target, LogLevel level,
                    std::span<const SpanEntry> spans) {
  return LogFilterAccess::impl(filter).enabled(target, level, spans);
}

// Lets `site_state` cache a firm "on": what passes here passes whatever spans are open.
bool filter_enabled_outside_spans(const LogFilter& filter, std::string_view target, LogLevel level) {
  return LogFilterAccess::impl(filter).static_enabled(target, level);
}

bool filter_maybe_enabled_in_spans(const LogFilter& filter, std::string_view target, LogLevel level) {
  return LogFilterAccess::impl(filter).maybe_enabled(target, level);
}

}  // namespace log_detail

}  // namespace zev
