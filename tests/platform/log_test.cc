/*
 * Runs the logging macros, spans and rate limiters in one process, with LogCapture collecting what
 * passes its filter. A capture works from construction to destruction, so block scopes decide
 * which are active, and nested captures filter independently. Spans belong to the thread that
 * opened them and appear in front of the target of the lines logged there.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log_test_support.h"

namespace zev {
namespace {

using testing::fixed_log_clock;
using testing::parsed_log_filter;

// One call site, reached several times.
int g_evaluations = 0;
// The counter reveals whether a macro evaluated its arguments, which the captured output alone
// cannot show for a dropped record.
int counted(int v) {
  ++g_evaluations;
  return v;
}
// Going through one function keeps a single call site, so whatever state the site holds carries
// over between calls.
void debug_site(int v) { ZEV_LOG_DEBUG("zez_wire::session", "session debug", log_field("v", counted(v))); }

TEST(LogSite, FilteredCallsEvaluateNothingAndSitesFollowFilterChanges) {
  // The counter is a global, so it is reset in case the test is repeated within one process.
  g_evaluations = 0;
  debug_site(1);  // nothing installed: dropped
  EXPECT_EQ(g_evaluations, 0);
  {
    LogCapture info_only(parsed_log_filter("zez=info"));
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
  LogCapture cap(parsed_log_filter("dyn=info"));
  EXPECT_TRUE(log_enabled(LogLevel::Info, "dyn::x"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "dyn::x"));
  std::string target = "dyn::" + std::to_string(7);
  const LogField f[] = {log_field("k", 1)};
  log_event(LogLevel::Info, target, "runtime target", f);
  log_event(LogLevel::Debug, target, "too verbose");
  // This must stop the test on failure, since the next line indexes the first record.
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap.records()[0].target, "dyn::7");
}

TEST(LogSpan, NestedPerThreadOutermostFirst) {
  LogCapture cap(LogFilter::all(LogLevel::Trace), fixed_log_clock);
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
  // The thread was joined before "outside" was logged, so the order of the four lines is fixed.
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
  // Heap ownership lets the spans end in an order that nested scopes could not produce.
  auto outer = std::make_unique<LogSpan>("outer");
  auto inner = std::make_unique<LogSpan>("inner");
  outer.reset();  // a span kept across a suspension can end first
  EXPECT_EQ(current_log_spans(), "inner:");
  // The span has to leave the list of the thread that opened it, not of the one that ends it. The
  // join makes the removal complete before the check below.
  std::thread([&] { inner.reset(); }).join();
  EXPECT_EQ(current_log_spans(), "");
}

TEST(LogRate, OnceAndEveryNth) {
  LogCapture cap;
  for (int i = 0; i < 200; ++i) {
    ZEV_LOG_ONCE(LogLevel::Warn, "zez_zori", "policy: unregistered channel allowed");
  }
  EXPECT_EQ(cap.count("policy: unregistered channel allowed"), 1u);

  LogEveryN every;
  for (int i = 0; i < 130; ++i) {
    // Of 130 ticks, the first and each multiple of 64 pass: 1, 64 and 128. The count still covers
    // the ticks that did not pass.
    if (every.tick()) {
      ZEV_LOG_WARN("zez_wire::stream", "retransmit window full", log_field("untracked_evictions", every.count()));
    }
  }
  auto recs = cap.records();
  std::vector<std::string> counts;
  for (const auto& r : recs) {
    // The earlier policy record lacks this field and is skipped here.
    if (auto v = r.field("untracked_evictions")) counts.push_back(*v);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "64", "128"}));
  EXPECT_EQ(every.count(), 130u);

  LogOnce once;
  EXPECT_TRUE(once.first());
  EXPECT_FALSE(once.first());
  EXPECT_TRUE(once.done());
  // Zero is a multiple of 64 but must not hit, whereas 1 hits without being one.
  for (auto [n, hit] : std::vector<std::pair<uint64_t, bool>>{{0, false}, {1, true}, {2, false}, {63, false},
                                                              {64, true}, {65, false}, {128, true}}) {
    EXPECT_EQ(LogEveryN::hits(n, 64), hit) << n;
  }
}

}  // namespace
}  // namespace zev
