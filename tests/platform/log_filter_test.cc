/*
 * Parses filter texts and asks the resulting filters whether a target and level pass. The table
 * tests go through enabled(), which is given just a target and a level, while the span test uses
 * enabled_here(), whose answer changes as spans open and close on the current thread. Block scopes
 * therefore matter there: a check after a closing brace no longer sees that block's span.
 */
#include "platform/log_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/log_test_support.h"

namespace zev {
namespace {

using testing::parsed_log_filter;

// Prefixes are compared by characters, not by path segments, so "zez" covers "zez_wire::session".
// With "zez=warn,zez_wire=trace,zez_wire::session=off", the target "zez_wire::codec" matches the
// first two directives and the longer one lets Trace through, while "zez_wire::session" also
// matches the third and is silenced.
TEST(LogFilter, MatchesByPrefixAndMostSpecificWins) {
  using L = LogLevel;
  struct Case {
    const char* filter;
    const char* target;
    LogLevel level;
    bool pass;
  };
  const Case cases[] = {
      // An empty value silences everything.
      {"", "zez_wire::session", L::Error, false},
      {" , ", "zez", L::Error, false},
      // Only the supervisor's events.
      {"redozu=info", "redozu", L::Info, true},
      {"redozu=info", "redozu::task", L::Warn, true},
      {"redozu=info", "redozu", L::Debug, false},
      {"redozu=info", "zez_zori::router", L::Error, false},
      // The default: the program's own targets, nothing else.
      {"zez=warn,zez_sdk=warn", "zez_wire::session", L::Warn, true},
      {"zez=warn,zez_sdk=warn", "zez_sdk", L::Error, true},
      {"zez=warn,zez_sdk=warn", "zez_zori::router", L::Info, false},
      {"zez=warn,zez_sdk=warn", "redozu", L::Error, false},
      {"zez=warn,zez_sdk=warn", "zori.rpc", L::Error, false},
      {"zez=warn,zez_sdk=warn", "spdlog", L::Error, false},
      // A bare level covers every target, libraries included.
      {"debug", "spdlog", L::Debug, true},
      {"debug", "anything", L::Trace, false},
      // Longest matching target wins, whatever the order.
      {"zez=warn,zez_wire=trace,zez_wire::session=off", "zez_wire::session", L::Error, false},
      {"zez=warn,zez_wire=trace,zez_wire::session=off", "zez_wire::codec", L::Trace, true},
      {"zez=warn,zez_wire=trace,zez_wire::session=off", "zez_zori", L::Info, false},
      {"zez_wire=trace,zez=warn", "zez_wire", L::Debug, true},
      {"info,zez=off", "zez_wire", L::Error, false},
      {"info,zez=off", "other", L::Info, true},
      // The same target twice: the later one wins.
      {"zez=info,zez=error", "zez", L::Warn, false},
      {"zez=error,zez=info", "zez", L::Info, true},
      // A target without a level allows everything; level words in any case
      // and digits 0 (off) to 5 (trace).
      {"zez", "zez_x", L::Trace, true},
      {"zez=INFO", "zez_x", L::Info, true},
      {"zez=2", "zez_x", L::Info, false},
      {"zez=2", "zez_x", L::Warn, true},
      {"zez=0", "zez_x", L::Error, false},
      {"zori.rpc=info", "zori.rpc", L::Info, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(parsed_log_filter(c.filter).enabled(c.target, c.level), c.pass);
  }
}

// Parsing is all or nothing: "zez=warn,zez_sdk=loud" starts with a good directive, yet the whole
// text is refused.
TEST(LogFilter, RefusesWhatDoesNotParse) {
  for (const char* bad : {"zez=verbose", "zez=warn,zez_sdk=loud", "=info", "zez wire=info",
                          "zez[span=info", "zez[span]x=info", "zez=info=debug", "zez[s{a b}]=info",
                          "zez/x=info"}) {
    SCOPED_TRACE(bad);
    auto f = LogFilter::parse(bad);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().find("invalid log directive"), std::string::npos) << f.error();
  }
  // Text round trip.
  auto f = parsed_log_filter("zez=warn, redozu , zez[hs{peer=0x1.*,x}]=DEBUG,4");
  // The printed form is normalised: spaces go, level words become lower case, a bare target gets
  // its implied trace, and the digit 4 becomes debug.
  EXPECT_EQ(f.to_string(), "zez=warn,redozu=trace,zez[hs{peer=0x1.*,x}]=debug,debug");
  EXPECT_EQ(parsed_log_filter(f.to_string()).to_string(), f.to_string());
}

TEST(LogFilter, EnvironmentValueAndFallback) {
  struct Case {
    // Unset and empty are different inputs: nullopt gives the default filter, while "" silences
    // everything.
    std::optional<std::string_view> value;
    const char* target;
    LogLevel level;
    bool pass;
  };
  const Case cases[] = {
      {std::nullopt, "zez_wire", LogLevel::Info, true},   // default at info
      {std::nullopt, "redozu", LogLevel::Error, false},
      {"", "zez_wire", LogLevel::Error, false},            // set but empty: silent
      {"redozu=info", "redozu", LogLevel::Info, true},
      {"redozu=info", "zez_wire", LogLevel::Error, false},
      {"zez=nope", "zez_wire", LogLevel::Info, true},      // unparsable: the default
      {"zez=nope", "zez_wire", LogLevel::Debug, false},
      {"\xff=trace", "zez_wire", LogLevel::Debug, false},  // not UTF-8: the default
      {"debug", "spdlog", LogLevel::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
    // Info is the fallback level and shows only where the value is unset or unusable. "zez=nope"
    // passes Info and drops Debug for zez_wire, just as "zez=info" would.
    EXPECT_EQ(log_filter_from_env_value(c.value, LogLevel::Info).enabled(c.target, c.level), c.pass);
  }
  EXPECT_EQ(default_filter_text(LogLevel::Warn), "zez=warn,zez_sdk=warn");
  EXPECT_EQ(default_filter(LogLevel::Trace).to_string(), "zez=trace,zez_sdk=trace");
}

// The quiet flag decides only between Error and Warn at a count of zero. At one and two the level
// is the same with or without it, and large counts stay at Trace instead of running past the last
// level.
TEST(LogFilter, LevelFromQuietAndVerboseCounts) {
  struct Case {
    bool quiet;
    unsigned verbose;
    LogLevel level;
  };
  const Case cases[] = {
      {true, 0, LogLevel::Error}, {false, 0, LogLevel::Warn},  {true, 1, LogLevel::Info},
      {false, 1, LogLevel::Info}, {false, 2, LogLevel::Debug}, {true, 2, LogLevel::Debug},
      {false, 3, LogLevel::Trace}, {false, 5, LogLevel::Trace}, {true, 255, LogLevel::Trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quiet << "/" << c.verbose);
    EXPECT_EQ(level_from_counts(c.quiet, c.verbose), c.level);
  }
}

TEST(LogFilter, SpanDirectivesApplyInsideMatchingSpans) {
  // The second directive needs the target prefix, the span name and the field pattern to match
  // together. The third names neither target nor span, so a span carrying a job field of whatever
  // value is enough.
  LogFilter f = parsed_log_filter("zez=warn,zez_wire[handshake{peer=0x1.*}]=debug,[{job}]=trace");
  auto debug_ok = [&] { return f.enabled_here("zez_wire::session", LogLevel::Debug); };
  EXPECT_FALSE(debug_ok());
  {
    // The pattern is held against the field's printed text: 0x1f prints as "0x1f" and fits 0x1.*,
    // while the 0x2 used further down does not.
    LogSpan s("handshake", {log_field("peer", log_hex(0x1f))});
    EXPECT_TRUE(debug_ok());
    EXPECT_FALSE(f.enabled_here("zez_wire::session", LogLevel::Trace));
    EXPECT_FALSE(f.enabled_here("zez_zori", LogLevel::Debug));  // target must match too
    {
      LogSpan inner("frame");
      EXPECT_TRUE(debug_ok());  // any enclosing span may match
    }
  }
  {
    LogSpan s("handshake", {log_field("peer", log_hex(0x2))});
    EXPECT_FALSE(debug_ok());
  }
  {
    // The field fits here, as .* may match nothing, but the span name differs, so the directive
    // stays off.
    LogSpan s("other", {log_field("peer", log_hex(0x1))});
    EXPECT_FALSE(debug_ok());
  }
  {
    LogSpan s("anything", {log_field("job", 5)});
    EXPECT_TRUE(f.enabled_here("redozu", LogLevel::Trace));
  }
  EXPECT_FALSE(f.enabled_here("redozu", LogLevel::Error));

  // Call sites honour span directives too.
  LogCapture cap(parsed_log_filter("zez_wire[hs]=debug"));
  // The lambda gives one call site that runs before, inside and after the span. A site that kept
  // its first answer would miss the middle call, the only one that should be counted.
  auto site = [] { ZEV_LOG_DEBUG("zez_wire::session", "in or out"); };
  site();
  {
    ZEV_LOG_SPAN("hs");
    site();
  }
  site();
  EXPECT_EQ(cap.count("in or out"), 1u);
}

}  // namespace
}  // namespace zev
