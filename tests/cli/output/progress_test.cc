/*
 * Checks when progress is wanted, what a bar or spinner line says, and which bytes a display sends
 * to its descriptor. A ManualClock makes the rates exact, and a non-blocking pipe catches the
 * drawing so it can be read back between steps. line() gives the current text even for a display
 * created hidden, so the layout tests write nothing.
 */
#include "cli/output/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace zev {
namespace {

TEST(Progress, DrawnOnlyWhereSomeoneWatches) {
  struct Case {
    bool quiet;
    std::optional<OutputFormat> format;
    bool stdout_tty;
    bool stderr_tty;
    bool shown;
  };
  // Quiet overrides the rest, and stderr has to be a terminal. stdout_tty counts when the format
  // is omitted, because it then decides which format is used.
  const Case cases[] = {
      {false, std::nullopt, true, true, true},     // table on a terminal
      {false, std::nullopt, false, true, false},   // json when piped
      {false, OutputFormat::Text, false, true, true},
      {false, OutputFormat::Table, false, true, true},
      {false, OutputFormat::Json, true, true, false},
      {false, OutputFormat::Ndjson, true, true, false},
      {false, OutputFormat::Yaml, true, true, false},
      {true, OutputFormat::Text, true, true, false},
      {false, OutputFormat::Text, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quiet << " " << (c.format ? int(*c.format) : -1) << " " << c.stdout_tty
                                      << " " << c.stderr_tty);
    EXPECT_EQ(progress_wanted(c.quiet, c.format, c.stdout_tty, c.stderr_tty), c.shown);
  }
}

TEST(Progress, BarAndSpinnerLines) {
  ManualClock clock;
  ProgressDisplay bar = ProgressDisplay::bar("fetching blob from peer 7", 4 * 1048576, false, 2, clock);
  EXPECT_EQ(bar.line(), "fetching blob from peer 7 [>-----------------------------] 0 B/4.00 MiB (0 B/s)");
  clock.advance(std::chrono::seconds(2));
  // 1 MiB in 2 seconds is 512 KiB/s. A quarter of the 30 cells is 7.5, cut to seven filled cells
  // before the arrow.
  bar.advance(1048576);
  EXPECT_EQ(bar.line(), "fetching blob from peer 7 [=======>----------------------] 1.00 MiB/4.00 MiB (512.00 KiB/s)");
  bar.advance(3 * 1048576 + 1);  // more than announced: the bar stops full
  EXPECT_EQ(bar.line().substr(0, 63), "fetching blob from peer 7 [==============================] 4.00");
  // Neither a zero total nor zero elapsed time may lead to a division by zero: the bar is drawn
  // full and the rate is 0.
  ProgressDisplay empty = ProgressDisplay::bar("x", 0, false, 2, clock);
  EXPECT_EQ(empty.line(), "x [==============================] 0 B/0 B (0 B/s)");
  ProgressDisplay spin = ProgressDisplay::spinner("reconstructing directory from peer 3", false, 2, clock);
  EXPECT_EQ(spin.line(), "| reconstructing directory from peer 3");
  spin.advance(1);
  EXPECT_EQ(spin.line(), "/ reconstructing directory from peer 3");
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(1536), "1.50 KiB");
  EXPECT_EQ(human_bytes(1ull << 30), "1.00 GiB");
}

// Stops at end of file or at an error. While the write end is open, an emptied non-blocking pipe
// reports an error instead of waiting, and that ends the loop.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(Progress, ErasedOnceAndSilentWhenHidden) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ManualClock clock;
  {
    ProgressDisplay shown = ProgressDisplay::spinner("m", true, p[1], clock);
    shown.advance(1);
    shown.clear();
    shown.advance(1);  // nothing after the clear
  }
  // Creation draws the first frame, advance the second, and clear sends one bare erase sequence.
  // The later advance and the destructor add nothing.
  EXPECT_EQ(drain(p[0]), "\r\x1b[2K| m\r\x1b[2K/ m\r\x1b[2K");
  {
    ProgressDisplay hidden = ProgressDisplay::bar("m", 10, false, p[1], clock);
    hidden.advance(5);
  }
  {
    // A moved-from display leaves the erasing to the one it moved into.
    ProgressDisplay a = ProgressDisplay::spinner("m", true, p[1], clock);
    // Locals are destroyed in reverse order, so b erases the line first and a must then stay
    // silent.
    ProgressDisplay b(std::move(a));
  }
  EXPECT_EQ(drain(p[0]), "\r\x1b[2K| m\r\x1b[2K");
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace zev
