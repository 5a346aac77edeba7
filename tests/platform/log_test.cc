#include "platform/log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <limits>
#include <thread>

namespace zev {
namespace {

using std::chrono::microseconds;

// 2024-05-01T10:00:00.000001Z
LogTime fixed_clock() { return LogTime(microseconds(1714557600000001)); }

LogFilter parsed(std::string_view text) {
  auto f = LogFilter::parse(text);
  EXPECT_TRUE(f.ok()) << text << ": " << (f.ok() ? "" : f.error());
  return f.ok() ? std::move(f).value() : LogFilter();
}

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
      {"", "zez_wire::session", L::error, false},
      {" , ", "zez", L::error, false},
      // Only the supervisor's events.
      {"redozu=info", "redozu", L::info, true},
      {"redozu=info", "redozu::task", L::warn, true},
      {"redozu=info", "redozu", L::debug, false},
      {"redozu=info", "zez_zori::router", L::error, false},
      // The default: the program's own targets, nothing else.
      {"zez=warn,zez_sdk=warn", "zez_wire::session", L::warn, true},
      {"zez=warn,zez_sdk=warn", "zez_sdk", L::error, true},
      {"zez=warn,zez_sdk=warn", "zez_zori::router", L::info, false},
      {"zez=warn,zez_sdk=warn", "redozu", L::error, false},
      {"zez=warn,zez_sdk=warn", "zori.rpc", L::error, false},
      {"zez=warn,zez_sdk=warn", "spdlog", L::error, false},
      // A bare level covers every target, libraries included.
      {"debug", "spdlog", L::debug, true},
      {"debug", "anything", L::trace, false},
      // Longest matching target wins, whatever the order.
      {"zez=warn,zez_wire=trace,zez_wire::session=off", "zez_wire::session", L::error, false},
      {"zez=warn,zez_wire=trace,zez_wire::session=off", "zez_wire::codec", L::trace, true},
      {"zez=warn,zez_wire=trace,zez_wire::session=off", "zez_zori", L::info, false},
      {"zez_wire=trace,zez=warn", "zez_wire", L::debug, true},
      {"info,zez=off", "zez_wire", L::error, false},
      {"info,zez=off", "other", L::info, true},
      // The same target twice: the later one wins.
      {"zez=info,zez=error", "zez", L::warn, false},
      {"zez=error,zez=info", "zez", L::info, true},
      // A target without a level allows everything; level words in any case
      // and digits 0 (off) to 5 (trace).
      {"zez", "zez_x", L::trace, true},
      {"zez=INFO", "zez_x", L::info, true},
      {"zez=2", "zez_x", L::info, false},
      {"zez=2", "zez_x", L::warn, true},
      {"zez=0", "zez_x", L::error, false},
      {"zori.rpc=info", "zori.rpc", L::info, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(parsed(c.filter).enabled(c.target, c.level), c.pass);
  }
}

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
  auto f = parsed("zez=warn, redozu , zez[hs{peer=0x1.*,x}]=DEBUG,4");
  EXPECT_EQ(f.to_string(), "zez=warn,redozu=trace,zez[hs{peer=0x1.*,x}]=debug,debug");
  EXPECT_EQ(parsed(f.to_string()).to_string(), f.to_string());
}

TEST(LogFilter, EnvironmentValueAndFallback) {
  struct Case {
    std::optional<std::string_view> value;
    const char* target;
    LogLevel level;
    bool pass;
  };
  const Case cases[] = {
      {std::nullopt, "zez_wire", LogLevel::info, true},   // default at info
      {std::nullopt, "redozu", LogLevel::error, false},
      {"", "zez_wire", LogLevel::error, false},            // set but empty: silent
      {"redozu=info", "redozu", LogLevel::info, true},
      {"redozu=info", "zez_wire", LogLevel::error, false},
      {"zez=nope", "zez_wire", LogLevel::info, true},      // unparsable: the default
      {"zez=nope", "zez_wire", LogLevel::debug, false},
      {"\xff=trace", "zez_wire", LogLevel::debug, false},  // not UTF-8: the default
      {"debug", "spdlog", LogLevel::debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
    EXPECT_EQ(log_filter_from_env_value(c.value, LogLevel::info).enabled(c.target, c.level), c.pass);
  }
  EXPECT_EQ(default_filter_text(LogLevel::warn), "zez=warn,zez_sdk=warn");
  EXPECT_EQ(default_filter(LogLevel::trace).to_string(), "zez=trace,zez_sdk=trace");
}

TEST(LogFilter, LevelFromQuietAndVerboseCounts) {
  struct Case {
    bool quiet;
    unsigned verbose;
    LogLevel level;
  };
  const Case cases[] = {
      {true, 0, LogLevel::error}, {false, 0, LogLevel::warn},  {true, 1, LogLevel::info},
      {false, 1, LogLevel::info}, {false, 2, LogLevel::debug}, {true, 2, LogLevel::debug},
      {false, 3, LogLevel::trace}, {false, 5, LogLevel::trace}, {true, 255, LogLevel::trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quiet << "/" << c.verbose);
    EXPECT_EQ(level_from_counts(c.quiet, c.verbose), c.level);
  }
}

TEST(LogColour, OnUnlessNoColorHoldsNonEmptyUtf8) {
  EXPECT_TRUE(log_color_from_no_color(std::nullopt));
  EXPECT_TRUE(log_color_from_no_color(""));
  EXPECT_FALSE(log_color_from_no_color("1"));
  EXPECT_FALSE(log_color_from_no_color("\xc3\xa9"));
  EXPECT_TRUE(log_color_from_no_color("\xff"));
}

TEST(LogFormat, TimestampEdges) {
  struct Case {
    int64_t us;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {1714557600000001, "2024-05-01T10:00:00.000001Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800000000, "+10000-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_timestamp(LogTime(microseconds(c.us))), c.text);
  }
}

TEST(LogFormat, ExactLinePlainAndColoured) {
  const std::string channel = "a b";
  const LogField fields[] = {
      log_field("peer", log_hex(0xabc)),   log_field("zero", log_hex(0)),
      log_field("seq", UINT64_MAX),        log_field("delta", int64_t{-5}),
      log_field("ok", true),               log_field("ratio", 0.5),
      log_field("whole", 2.0),             log_field("channel", channel),
  };
  EXPECT_EQ(format_log_line(fixed_clock(), LogLevel::warn, "", "zez_zori::router",
                            "route repair: dropped stale route", fields, false),
            "2024-05-01T10:00:00.000001Z  WARN zez_zori::router: route repair: dropped stale route "
            "peer=0xabc zero=0x0 seq=18446744073709551615 delta=-5 ok=true ratio=0.5 whole=2.0 "
            "channel=a b\n");
  // Levels are five characters, right-aligned.
  EXPECT_EQ(format_log_line(fixed_clock(), LogLevel::trace, "", "t", "m", {}, false),
            "2024-05-01T10:00:00.000001Z TRACE t: m\n");
  EXPECT_EQ(format_log_line(fixed_clock(), LogLevel::info, "", "t", "m", {}, false),
            "2024-05-01T10:00:00.000001Z  INFO t: m\n");
  // Spans go before the target; fields follow directly when there is no message.
  const LogField one[] = {log_field("n", 1)};
  EXPECT_EQ(format_log_line(fixed_clock(), LogLevel::error, "conn{peer=0x1}:hs:", "redozu", "", one, false),
            "2024-05-01T10:00:00.000001Z ERROR conn{peer=0x1}:hs: redozu: n=1\n");
  // Colour wraps the level and the target only.
  EXPECT_EQ(format_log_line(fixed_clock(), LogLevel::error, "", "redozu", "boom", {}, true),
            "2024-05-01T10:00:00.000001Z \x1b[31mERROR\x1b[0m \x1b[2mredozu\x1b[0m: boom\n");
}

TEST(LogFormat, OutsideTextCannotForgeLinesOrDriveTheTerminal) {
  const LogField f[] = {log_field("name", "x\ny\x1b[31m\t\xff\xc2\x9b\xc3\xa9")};
  EXPECT_EQ(format_log_line(fixed_clock(), LogLevel::info, "", "t", "bad\r\nline", f, false),
            "2024-05-01T10:00:00.000001Z  INFO t: bad\\r\\nline name=x\\ny\\x1b[31m\\t\\xff\\u{9b}\xc3\xa9\n");
}

TEST(LogValue, FormsOfValues) {
  EXPECT_EQ(LogValue(int8_t{-3}).to_string(), "-3");
  EXPECT_EQ(LogValue(uint16_t{7}).to_string(), "7");
  EXPECT_EQ(LogValue(std::numeric_limits<int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(LogValue(log_hex(UINT64_MAX)).to_string(), "0xffffffffffffffff");
  EXPECT_EQ(LogValue(std::numeric_limits<double>::quiet_NaN()).to_string(), "NaN");
  EXPECT_EQ(LogValue(-std::numeric_limits<double>::infinity()).to_string(), "-inf");
  EXPECT_EQ(LogValue(1e21).to_string(), "1e+21");
  EXPECT_EQ(LogValue(false).to_string(), "false");
  EXPECT_EQ(LogValue("text").to_string(), "text");
}

// One call site, reached from several tests.
int g_evaluations = 0;
int counted(int v) {
  ++g_evaluations;
  return v;
}
void debug_site(int v) { ZEV_LOG_DEBUG("zez_wire::session", "session debug", log_field("v", counted(v))); }

TEST(LogCapture, CollectsExactLinesWithAFixedClock) {
  LogCapture cap(LogFilter::all(LogLevel::trace), fixed_clock);
  ZEV_LOG_WARN("zez_zori::router", "route repair: dropped stale route", log_field("peer", log_hex(0x1f)));
  ZEV_LOG_INFO("redozu", "tick");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024-05-01T10:00:00.000001Z  WARN zez_zori::router: route repair: dropped stale route peer=0x1f");
  EXPECT_EQ(lines[1], "2024-05-01T10:00:00.000001Z  INFO redozu: tick");
  auto recs = cap.records();
  EXPECT_EQ(recs[0].level, LogLevel::warn);
  EXPECT_EQ(recs[0].target, "zez_zori::router");
  EXPECT_EQ(recs[0].field("peer"), "0x1f");
  EXPECT_EQ(recs[0].field("missing"), std::nullopt);
  EXPECT_EQ(cap.count("tick"), 1u);
  cap.clear();
  EXPECT_EQ(cap.size(), 0u);
}

TEST(LogCapture, FilteredCallsEvaluateNothingAndSitesFollowFilterChanges) {
  g_evaluations = 0;
  debug_site(1);  // nothing installed: dropped
  EXPECT_EQ(g_evaluations, 0);
  {
    LogCapture info_only(parsed("zez=info"));
    debug_site(2);
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_EQ(info_only.size(), 0u);
    {
      LogCapture all;
      debug_site(3);  // the same site now passes
      EXPECT_EQ(g_evaluations, 1);
      EXPECT_EQ(all.count("session debug"), 1u);
      EXPECT_EQ(info_only.size(), 0u);  // each capture keeps its own filter
    }
    debug_site(4);  // and is dropped again once that capture is gone
    EXPECT_EQ(g_evaluations, 1);
  }
  // Run-time targets go through the same filters.
  LogCapture cap(parsed("dyn=info"));
  EXPECT_TRUE(log_enabled(LogLevel::info, "dyn::x"));
  EXPECT_FALSE(log_enabled(LogLevel::debug, "dyn::x"));
  std::string target = "dyn::" + std::to_string(7);
  const LogField f[] = {log_field("k", 1)};
  log_event(LogLevel::info, target, "runtime target", f);
  log_event(LogLevel::debug, target, "too verbose");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap.records()[0].target, "dyn::7");
}

TEST(LogCapture, ThreadsLoggingWhileCapturesComeAndGo) {
  constexpr int kThreads = 4, kEach = 500;
  LogCapture whole(parsed("zez_wire=info"));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        ZEV_LOG_INFO("zez_wire::session", "concurrent", log_field("thread", t), log_field("i", i));
      }
    });
  }
  go = true;
  for (int i = 0; i < 50; ++i) LogCapture transient;  // changes the filter generation under the loggers
  for (auto& th : threads) th.join();
  EXPECT_EQ(whole.count("concurrent"), static_cast<size_t>(kThreads * kEach));
}

TEST(LogSpan, NestedPerThreadOutermostFirst) {
  LogCapture cap(LogFilter::all(LogLevel::trace), fixed_clock);
  {
    ZEV_LOG_SPAN("conn", log_field("peer", log_hex(0xab)), log_field("dir", "in"));
    {
      ZEV_LOG_SPAN("handshake");
      EXPECT_EQ(current_log_spans(), "conn{peer=0xab dir=in}:handshake:");
      ZEV_LOG_INFO("zez_wire::session", "msg1 accepted", log_field("len", 32));
    }
    ZEV_LOG_INFO("zez_wire::session", "after");
    // Other threads do not see this thread's spans.
    std::thread([&] { ZEV_LOG_INFO("zez_wire::session", "elsewhere"); }).join();
  }
  ZEV_LOG_INFO("zez_wire::session", "outside");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "2024-05-01T10:00:00.000001Z  INFO conn{peer=0xab dir=in}:handshake: zez_wire::session: msg1 accepted len=32");
  EXPECT_EQ(lines[1], "2024-05-01T10:00:00.000001Z  INFO conn{peer=0xab dir=in}: zez_wire::session: after");
  EXPECT_EQ(lines[2], "2024-05-01T10:00:00.000001Z  INFO zez_wire::session: elsewhere");
  EXPECT_EQ(lines[3], "2024-05-01T10:00:00.000001Z  INFO zez_wire::session: outside");
  EXPECT_EQ(cap.records()[0].spans, "conn{peer=0xab dir=in}:handshake:");
}

TEST(LogSpan, EndingOutOfOrderOrOnAnotherThread) {
  auto outer = std::make_unique<LogSpan>("outer");
  auto inner = std::make_unique<LogSpan>("inner");
  outer.reset();  // a span kept across a suspension can end first
  EXPECT_EQ(current_log_spans(), "inner:");
  std::thread([&] { inner.reset(); }).join();
  EXPECT_EQ(current_log_spans(), "");
}

TEST(LogSpan, SpanDirectivesApplyInsideMatchingSpans) {
  LogFilter f = parsed("zez=warn,zez_wire[handshake{peer=0x1.*}]=debug,[{job}]=trace");
  auto debug_ok = [&] { return f.enabled_here("zez_wire::session", LogLevel::debug); };
  EXPECT_FALSE(debug_ok());
  {
    LogSpan s("handshake", {log_field("peer", log_hex(0x1f))});
    EXPECT_TRUE(debug_ok());
    EXPECT_FALSE(f.enabled_here("zez_wire::session", LogLevel::trace));
    EXPECT_FALSE(f.enabled_here("zez_zori", LogLevel::debug));  // target must match too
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
    LogSpan s("other", {log_field("peer", log_hex(0x1))});
    EXPECT_FALSE(debug_ok());
  }
  {
    LogSpan s("anything", {log_field("job", 5)});
    EXPECT_TRUE(f.enabled_here("redozu", LogLevel::trace));
  }
  EXPECT_FALSE(f.enabled_here("redozu", LogLevel::error));

  // Call sites honour span directives too.
  LogCapture cap(parsed("zez_wire[hs]=debug"));
  auto site = [] { ZEV_LOG_DEBUG("zez_wire::session", "in or out"); };
  site();
  {
    ZEV_LOG_SPAN("hs");
    site();
  }
  site();
  EXPECT_EQ(cap.count("in or out"), 1u);
}

TEST(LogRate, OnceAndEveryNth) {
  LogCapture cap;
  for (int i = 0; i < 200; ++i) {
    ZEV_LOG_ONCE(LogLevel::warn, "zez_zori", "policy: unregistered channel allowed");
  }
  EXPECT_EQ(cap.count("policy: unregistered channel allowed"), 1u);

  LogEveryN every;
  for (int i = 0; i < 130; ++i) {
    if (every.tick()) {
      ZEV_LOG_WARN("zez_wire::stream", "retransmit window full", log_field("untracked_evictions", every.count()));
    }
  }
  auto recs = cap.records();
  std::vector<std::string> counts;
  for (const auto& r : recs) {
    if (auto v = r.field("untracked_evictions")) counts.push_back(*v);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "64", "128"}));
  EXPECT_EQ(every.count(), 130u);

  LogOnce once;
  EXPECT_TRUE(once.first());
  EXPECT_FALSE(once.first());
  EXPECT_TRUE(once.done());
  for (auto [n, hit] : std::vector<std::pair<uint64_t, bool>>{{0, false}, {1, true}, {2, false}, {63, false},
                                                              {64, true}, {65, false}, {128, true}}) {
    EXPECT_EQ(LogEveryN::hits(n, 64), hit) << n;
  }
}

// The process log is installed once per process, so each case runs in a child.
class VectorSink : public LogLineSink {
 public:
  explicit VectorSink(std::vector<std::string>* out) : out_(out) {}
  void write_line(std::string_view line) override { out_->emplace_back(line); }

 private:
  std::vector<std::string>* out_;
};

[[noreturn]] void exit_if_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got == want) std::exit(0);
  for (const auto& l : got) std::fprintf(stderr, "got: %s", l.c_str());
  std::exit(1);
}

void child_logs_to_stderr() {
  install_process_log(parsed("zez=info"), false);
  ZEV_LOG_INFO("zez_wire::session", "hello", log_field("a", 1));
  ZEV_LOG_DEBUG("zez_wire::session", "hidden");
  ZEV_LOG_ERROR("redozu", "hidden too");
  std::exit(0);
}

void child_installs_twice() {
  std::vector<std::string> first, second;
  bool a = install_process_log(parsed("zez=info"), false, std::make_unique<VectorSink>(&first), fixed_clock);
  bool b = install_process_log(LogFilter::all(LogLevel::trace), true, std::make_unique<VectorSink>(&second));
  ZEV_LOG_INFO("zez_x", "kept");
  ZEV_LOG_DEBUG("zez_x", "dropped");
  if (!a || b || !second.empty()) std::exit(2);
  exit_if_lines(first, {"2024-05-01T10:00:00.000001Z  INFO zez_x: kept\n"});
}

void child_routes_library_records() {
  std::vector<std::string> lines;
  install_process_log(parsed("zez=warn,spdlog=info"), true, std::make_unique<VectorSink>(&lines), fixed_clock);
  spdlog::info("library says {}", 5);
  spdlog::debug("library chatter");
  spdlog::critical("library\nfailure");
  exit_if_lines(lines, {"2024-05-01T10:00:00.000001Z \x1b[32m INFO\x1b[0m \x1b[2mspdlog\x1b[0m: library says 5\n",
                        "2024-05-01T10:00:00.000001Z \x1b[31mERROR\x1b[0m \x1b[2mspdlog\x1b[0m: library\\nfailure\n"});
}

TEST(ProcessLogDeathTest, WritesFilteredLinesToStderr) {
  EXPECT_EXIT(child_logs_to_stderr(), testing::ExitedWithCode(0),
              "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z  INFO zez_wire::session: hello a=1\n$");
}

TEST(ProcessLogDeathTest, SecondInstallIsIgnored) {
  EXPECT_EXIT(child_installs_twice(), testing::ExitedWithCode(0), "");
}

TEST(ProcessLogDeathTest, LibraryRecordsShareFilterAndOutput) {
  EXPECT_EXIT(child_routes_library_records(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zev
