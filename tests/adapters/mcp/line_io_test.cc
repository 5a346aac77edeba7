/*
 * Feeds byte strings through LineReader by way of a temporary file and compares the lines, skip
 * marks and errors that come out, then checks is_blank_line and write_line. The reading cases
 * share read_lines, which turns a whole input into a list of strings, so that a case is just
 * input, cap and expected list. The writing test uses a real pipe, since its second half needs a
 * reader that has gone away.
 */
#include "adapters/mcp/line_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zev::mcp {
namespace {

// The lines `input` reads as, with a small cap; "<long>" marks a skipped
// line and "<error: ...>" the error that ended reading.
std::vector<std::string> read_lines(const std::string& input, size_t cap) {
  testing::TempDir dir;
  testing::write_text(dir / "in", input);
  const int fd = ::open((dir / "in").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader reader(fd, cap);
  std::vector<std::string> out;
  // An error is recorded and ends the loop, an empty optional is the end of input, and a line is
  // added before reading goes on. Text after a failed line therefore can't reach the list.
  for (;;) {
    auto line = reader.next();
    if (!line.ok()) {
      out.push_back("<error: " + line.error().message() + ">");
      break;
    }
    if (!line->has_value()) break;
    out.push_back((*line)->too_long ? "<long>" : (*line)->text);
  }
  ::close(fd);
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineIo, LinesAreCut) {
  const std::string big(20000, 'x');  // spans several reads
  // The cap counts a line's text without its ending: at cap 16, sixteen z's pass even with "\r\n"
  // behind them, while seventeen are skipped and reading goes on with the next line.
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    Lines want;
  } cases[] = {
      {"nothing", "", 64, {}},
      {"crlf and lf", "a\r\nb\nc", 64, {"a", "b", "c"}},
      {"empty lines kept for the caller", "\n\r\n", 64, {"", ""}},
      {"a lone carriage return stays", "a\rb\r\n\r", 64, {"a\rb", "\r"}},
      {"a line across reads", big + "\n" + "y", 1 << 20, {big, "y"}},
      {"over the cap, then a good line", std::string(17, 'z') + "\n{}\n", 16, {"<long>", "{}"}},
      {"far over the cap across reads", big + "\n{}", 16, {"<long>", "{}"}},
      {"exactly the cap", std::string(16, 'z') + "\n", 16, {std::string(16, 'z')}},
      {"the cap and a carriage return", std::string(16, 'z') + "\r\n", 16, {std::string(16, 'z')}},
      {"over the cap at the end of input", std::string(17, 'z'), 16, {"<long>"}},
      {"bad UTF-8 ends reading", "ok\n\xff\nnever\n", 64, {"ok", "<error: stream did not contain valid UTF-8>"}},
      {"a cut sequence at the end", "\xc3", 64, {"<error: stream did not contain valid UTF-8>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_lines(c.input, c.cap), c.want);
  }
}

TEST(LineIo, BlankLines) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line("  \t\r"));
  EXPECT_TRUE(is_blank_line("\xe3\x80\x80\xc2\xa0"));  // ideographic and no-break space
  EXPECT_FALSE(is_blank_line(" {} "));
  EXPECT_FALSE(is_blank_line("\xe2\x80\x8b"));  // zero width space is not white space
}

TEST(LineIo, WriteLineAndAClosedReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(write_line(fds[1], R"({"a":1})").ok());
  char buf[16] = {};
  // Seven bytes of JSON and the line feed that write_line adds make 8. The buffer is larger, so a
  // surplus byte would show in the count.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "{\"a\":1}\n");
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; while it
  // is ignored, the write fails with an error that can be checked. The old action is put back
  // before the asserts on the result, so a failing one can't leave the signal ignored.
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = write_line(fds[1], "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Broken pipe");
}

}  // namespace
}  // namespace zev::mcp
