/*
 * Draws a one-line progress display by rewriting the same terminal line. Construction draws the
 * first line, each advance() adds to the counters and redraws, and clear(), also run by the
 * destructor, erases the line and turns drawing off. The clock is kept by pointer and must outlive
 * the display.
 */
#include "cli/output/progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>

namespace zev {

namespace {
constexpr int kBarWidth = 30;
constexpr const char* kSpinner = "|/-\\";

void write_fd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A zero return also gives up, since retrying it could loop forever.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // a display is best effort
    }
    off += static_cast<size_t>(n);
  }
}
}  // namespace

bool progress_wanted(bool quiet, std::optional<OutputFormat> format, bool stdout_tty, bool stderr_tty) {
  if (quiet || !stderr_tty) return false;
  // An absent format resolves as it does for single results, so a redirected standard output means
  // JSON and no display.
  const OutputFormat f = format.value_or(stdout_tty ? OutputFormat::Table : OutputFormat::Json);
  return f == OutputFormat::Table || f == OutputFormat::Text;
}

std::string human_bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024.0;
  int u = 0;
  // The limit on u keeps the index inside units, so very large values stay in PiB. 1536 is divided
  // once before the loop and gives "1.50 KiB".
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, units[u]);
}

ProgressDisplay::ProgressDisplay(std::string msg, std::optional<uint64_t> total, bool shown, int fd, const Clock& clock)
    : msg_(std::move(msg)), total_(total), shown_(shown), fd_(fd), clock_(&clock), started_(clock.now()) {
  draw();
}

ProgressDisplay ProgressDisplay::bar(std::string msg, uint64_t total, bool shown, int fd, const Clock& clock) {
  return ProgressDisplay(std::move(msg), total, shown, fd, clock);
}

ProgressDisplay ProgressDisplay::spinner(std::string msg, bool shown, int fd, const Clock& clock) {
  return ProgressDisplay(std::move(msg), std::nullopt, shown, fd, clock);
}

ProgressDisplay::ProgressDisplay(ProgressDisplay&& o) noexcept
    : msg_(std::move(o.msg_)),
      total_(o.total_),
      done_(o.done_),
      ticks_(o.ticks_),
      shown_(o.shown_),
      fd_(o.fd_),
      clock_(o.clock_),
      started_(o.started_) {
  // Otherwise the destructor of the moved-from object would erase the line its successor is still
  // drawing.
  o.shown_ = false;
}

ProgressDisplay::~ProgressDisplay() { clear(); }

void ProgressDisplay::advance(uint64_t n) {
  done_ += n;
  ++ticks_;
  draw();
}

std::string ProgressDisplay::line() const {
  if (!total_) return fmt::format("{} {}", kSpinner[ticks_ % 4], msg_);
  const uint64_t total = *total_;
  // Caps the shown amount at the total; the rate below still uses the uncapped count.
  const uint64_t done = std::min(done_, total);
  // With 512 of 1024 done this is 15: fifteen '=', one '>' and fourteen '-'. A zero total counts
  // as full, which also avoids dividing by zero.
  const int filled = total == 0 ? kBarWidth : static_cast<int>(done * kBarWidth / total);
  std::string bar;
  for (int i = 0; i < kBarWidth; ++i) bar += i < filled ? '=' : (i == filled ? '>' : '-');
  const double secs = std::chrono::duration<double>(clock_->now() - started_).count();
  const uint64_t rate = secs > 0 ? static_cast<uint64_t>(static_cast<double>(done_) / secs) : 0;
  return fmt::format("{} [{}] {}/{} ({}/s)", msg_, bar, human_bytes(done), human_bytes(total), human_bytes(rate));
}

void ProgressDisplay::draw() {
  if (!shown_) return;
  // Returns to the first column and erases the whole line, so a shorter text leaves no remains of
  // a longer one.
  write_fd(fd_, "\r\x1b[2K" + line());
}

void ProgressDisplay::clear() {
  if (!shown_) return;
  write_fd(fd_, "\r\x1b[2K");
  shown_ = false;
}

}  // namespace zev
