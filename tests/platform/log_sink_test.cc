/*
 * Checks when colour is on, then exercises the process-wide log inside death-test children. Each
 * child installs the log, emits records and exits with a status that carries the verdict, because
 * the parent cannot see memory the child changed. Output goes either to a vector through a sink or
 * to stderr, where the parent matches it.
 */
#include "platform/log_sink.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/log_test_support.h"

namespace zev {
namespace {

using testing::fixed_log_clock;
using testing::parsed_log_filter;

TEST(LogColour, OnUnlessNoColorHoldsNonEmptyUtf8) {
  EXPECT_TRUE(log_color_from_no_color(std::nullopt));
  EXPECT_TRUE(log_color_from_no_color(""));
  EXPECT_FALSE(log_color_from_no_color("1"));
  EXPECT_FALSE(log_color_from_no_color("\xc3\xa9"));
  EXPECT_TRUE(log_color_from_no_color("\xff"));
}

// The process log is installed once per process, so each case runs in a child.
class VectorSink : public LogLineSink {
 public:
  // The sink does not own the vector, which must outlive it.
  explicit VectorSink(std::vector<std::string>* out) : out_(out) {}
  void write_line(std::string_view line) override { out_->emplace_back(line); }

 private:
  std::vector<std::string>* out_;
};

// Exiting here, rather than returning, leaves the caller's local vectors undestroyed, so the
// installed sink still points at live storage during shutdown.
[[noreturn]] void exit_if_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got == want) std::exit(0);
  for (const auto& l : got) std::fprintf(stderr, "got: %s", l.c_str());
  std::exit(1);
}

void child_logs_to_stderr() {
  install_process_log(parsed_log_filter("zez=info"), false);
  ZEV_LOG_INFO("zez_wire::session", "hello", log_field("a", 1));
  ZEV_LOG_DEBUG("zez_wire::session", "hidden");
  ZEV_LOG_ERROR("redozu", "hidden too");
  std::exit(0);
}

void child_installs_twice() {
  std::vector<std::string> first, second;
  bool a = install_process_log(parsed_log_filter("zez=info"), false, std::make_unique<VectorSink>(&first), fixed_log_clock);
  // Filter, colour and sink all differ from the first install, so if one of them took effect the
  // extra line, the colour codes or the filled second vector would show it.
  bool b = install_process_log(LogFilter::all(LogLevel::Trace), true, std::make_unique<VectorSink>(&second));
  ZEV_LOG_INFO("zez_x", "kept");
  ZEV_LOG_DEBUG("zez_x", "dropped");
  if (!a || b || !second.empty()) std::exit(2);
  exit_if_lines(first, {"2024-05-01T10:00:00.000001Z  INFO zez_x: kept\n"});
}

void child_routes_library_records() {
  std::vector<std::string> lines;
  install_process_log(parsed_log_filter("zez=warn,spdlog=info"), true, std::make_unique<VectorSink>(&lines), fixed_log_clock);
  spdlog::info("library says {}", 5);
  spdlog::debug("library chatter");
  // A critical record comes out at ERROR, and its newline is escaped like that of the program's
  // own messages.
  spdlog::critical("library\nfailure");
  exit_if_lines(lines, {"2024-05-01T10:00:00.000001Z \x1b[32m INFO\x1b[0m \x1b[2mspdlog\x1b[0m: library says 5\n",
                        "2024-05-01T10:00:00.000001Z \x1b[31mERROR\x1b[0m \x1b[2mspdlog\x1b[0m: library\\nfailure\n"});
}

TEST(ProcessLogDeathTest, WritesFilteredLinesToStderr) {
  // The pattern is anchored at both ends, which leaves no room for the two records the filter must
  // drop.
  EXPECT_EXIT(child_logs_to_stderr(), ::testing::ExitedWithCode(0),
              "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z  INFO zez_wire::session: hello a=1\n$");
}

TEST(ProcessLogDeathTest, SecondInstallIsIgnored) {
  EXPECT_EXIT(child_installs_twice(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessLogDeathTest, LibraryRecordsShareFilterAndOutput) {
  EXPECT_EXIT(child_routes_library_records(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zev
