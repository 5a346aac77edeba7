/*
 * Exercises starting a child process with piped input and output, looking up its program on a path
 * list, waiting for it and killing it. The helpers work on raw descriptors and /proc, so the tests
 * run real programs and need Linux. The last two tests form a pair: one starts this same test
 * binary again with a filter that selects the other, and reads the sleeper's pid from its output.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace zev {
namespace {

// End of file arrives only when every write end of the pipe is closed, so a child that waits for
// input needs its stdin closed first. An interrupted read is retried, and any other error returns
// what was gathered so far.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The next line; nothing at end of output.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reads one byte at a time so that nothing after the newline is consumed and lost to the next
    // call.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A last line without a newline is still returned. An empty line comes back as an empty
    // string, distinct from the end of output.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

// Expects a single write to take the whole text, which holds for short lines on an empty pipe. A
// failed ASSERT leaves this helper but not the calling test.
void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // one. In "12 (a) b) Z 1" the last parenthesis is the right one, and Z is two characters further
  // on.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST(ChildProcess, TalksOverItsPipesWithTheEnvironmentAddedOverOurs) {
  ASSERT_EQ(::setenv("ZEV_CHILD_INHERITED", "kept", 1), 0);
  ASSERT_EQ(::setenv("ZEV_CHILD_REPLACED", "old", 1), 0);
  // The script blocks in read until its input line arrives. ZEV_CHILD_ADDED is listed twice to
  // show that the last entry wins.
  ChildCommand cmd{"sh",
                   {"-c", "read line; printf '%s|%s|%s|%s\\n' \"$ZEV_CHILD_INHERITED\" \"$ZEV_CHILD_REPLACED\" "
                          "\"$ZEV_CHILD_ADDED\" \"$line\""},
                   {{"ZEV_CHILD_REPLACED", "new"}, {"ZEV_CHILD_ADDED", "first"}, {"ZEV_CHILD_ADDED", "last"}}};
  auto child = ChildProcess::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().message();
  write_all((*child)->stdin_fd(), "hello there\n");
  (*child)->close_stdin();
  EXPECT_EQ(read_to_end((*child)->stdout_fd()), "kept|new|last|hello there\n");
  // It ended by itself: killing it now changes nothing.
  EXPECT_EQ((*child)->kill_and_wait(), 0);
  // The exit status must still be available after the child has been reaped.
  EXPECT_EQ((*child)->try_wait(), 0);
  ::unsetenv("ZEV_CHILD_INHERITED");
  ::unsetenv("ZEV_CHILD_REPLACED");
}

TEST(ChildProcess, ProgramsThatCannotRunAreSpawnErrors) {
  testing::TempDir dir;
  testing::write_text(dir / "not-executable", "#!/bin/sh\n", 0644);
  // A directory counts as EACCES, like a file without execute permission, and an empty name as
  // ENOENT.
  struct Case {
    std::string program;
    int code;
  } cases[] = {
      {dir / "missing", ENOENT},
      {"zev-no-such-program-on-path", ENOENT},
      {dir / "not-executable", EACCES},
      {dir.path(), EACCES},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = ChildProcess::spawn(ChildCommand{c.program, {}, {}});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().op, "spawn");
    // The error carries the name as the caller gave it, not a candidate built from PATH.
    EXPECT_EQ(child.error().path, c.program);
    EXPECT_EQ(child.error().code, c.code);
  }
  // The child's own PATH decides where a bare name is looked for.
  testing::write_text(dir / "zev-tool", "#!/bin/sh\necho found\n", 0755);
  // The missing directory comes first, so the search has to go on past it.
  auto found = ChildProcess::spawn(ChildCommand{"zev-tool", {}, {{"PATH", "/nonexistent:" + dir.path()}}});
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(read_to_end((*found)->stdout_fd()), "found\n");
}

TEST(ChildProcess, FindProgramTakesTheFirstExecutableFileOnThePath) {
  testing::TempDir a;
  testing::TempDir b;
  // Directory a comes first on the path, but its "data" is not executable, so the lookup must go
  // on to b.
  testing::write_text(a / "data", "", 0644);
  testing::write_text(b / "data", "", 0755);
  testing::write_text(b / "tool", "", 0755);
  ASSERT_EQ(::mkdir((a / "tool").c_str(), 0755), 0);  // a directory is skipped
  const std::string path = a.path() + ":" + b.path();
  // A name containing a slash is returned unchanged without a search: nothing here creates
  // "./relative/name".
  struct Case {
    std::string program, path_list;
    std::optional<std::string> want;
  } cases[] = {
      {"tool", path, b / "tool"},
      {"data", path, b / "data"},
      {"absent", path, std::nullopt},
      {"./relative/name", path, "./relative/name"},
      {"tool", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.path_list);
    EXPECT_EQ(find_program(c.program, c.path_list), c.want);
  }
}

TEST(ChildProcess, DroppingTheHandleKillsAndReapsTheChild) {
  auto child = ChildProcess::spawn(ChildCommand{"sleep", {"1000"}, {}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  const pid_t pid = (*child)->pid();
  EXPECT_FALSE((*child)->try_wait().has_value());
  // Destroying the handle must kill the child and wait for it before returning, because the checks
  // follow at once.
  child->reset();
  // Reaped: no zombie is left behind for it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutASignal) {
  auto child = ChildProcess::spawn(ChildCommand{"sleep", {"1000"}, {}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ((*child)->kill_and_wait(), 128 + SIGKILL);
  const char line[] = "{}\n";
  // Writing to a pipe without a reader raises SIGPIPE by default, which would end the whole test
  // program before the check.
  EXPECT_EQ(::write((*child)->stdin_fd(), line, sizeof line - 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// Run by the test below in a process of its own: spawns a sleeper, says its
// pid, and waits to be killed.
TEST(ChildProcessParent, DISABLED_SpawnsASleeper) {
  auto child = ChildProcess::spawn(ChildCommand{"sleep", {"1000"}, {}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The flush in endl matters: output to a pipe is buffered, and the reader would otherwise wait
  // for this line while this process waits for input.
  std::cout << "SLEEPER " << (*child)->pid() << std::endl;
  std::string ignored;
  std::getline(std::cin, ignored);
}

TEST(ChildProcess, AChildDiesWithTheProcessThatSpawnedIt) {
  // This link names the running binary whatever the working directory is.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto parent = ChildProcess::spawn(ChildCommand{
      self, {"--gtest_filter=ChildProcessParent.DISABLED_SpawnsASleeper", "--gtest_also_run_disabled_tests"}, {}});
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  pid_t sleeper = -1;
  // The test framework prints lines of its own first, so lines are skipped until the prefix, 8
  // characters long, appears.
  while (sleeper < 0) {
    std::optional<std::string> line = read_line((*parent)->stdout_fd());
    ASSERT_TRUE(line.has_value()) << "the parent ended before its sleeper started";
    if (line->rfind("SLEEPER ", 0) == 0) sleeper = static_cast<pid_t>(std::stol(line->substr(8)));
  }
  // Without this the final check could pass for a sleeper that never ran.
  EXPECT_FALSE(has_ended(sleeper));
  // SIGKILL: no destructor of the parent runs; only the kernel can end it.
  (*parent)->kill_and_wait();
  // The sleeper is not a child of this process and cannot be waited for, so its state is polled.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!has_ended(sleeper) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(has_ended(sleeper));
}

}  // namespace
}  // namespace zev
