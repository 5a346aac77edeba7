// A progress display on standard error: a bar when the total is known, a
// spinner otherwise. Drawn only where someone watches (a terminal, no -q,
// a human output format) and erased before the result is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/output/output_format.h"
#include "platform/clock.h"

namespace zev {

// Whether a display is drawn: not suppressed, a table or text format (an
// absent one counts as table on a terminal standard output, json
// otherwise), and standard error a terminal.
bool progress_wanted(bool quiet, std::optional<OutputFormat> format, bool stdout_tty, bool stderr_tty);

class ProgressDisplay {
 public:
  // `fd` is where it draws; a display that is not `shown` draws nothing.
  static ProgressDisplay bar(std::string msg, uint64_t total, bool shown, int fd = 2,
                             const Clock& clock = SystemClock::instance());
  static ProgressDisplay spinner(std::string msg, bool shown, int fd = 2,
                                 const Clock& clock = SystemClock::instance());
  ProgressDisplay(ProgressDisplay&& o) noexcept;
  ProgressDisplay& operator=(ProgressDisplay&&) = delete;
  ~ProgressDisplay();  // clear()

  void advance(uint64_t n);
  // Erases the line; nothing is drawn after.
  void clear();

  // The bar's line: "{msg} [{bar:30}] {bytes}/{total_bytes} ({bytes_per_sec})"
  // with "=>-"; the spinner's: "{spinner} {msg}".
  std::string line() const;

 private:
  ProgressDisplay(std::string msg, std::optional<uint64_t> total, bool shown, int fd, const Clock& clock);
  void draw();

  std::string msg_;
  std::optional<uint64_t> total_;
  uint64_t done_ = 0;
  uint64_t ticks_ = 0;
  bool shown_ = false;
  int fd_ = 2;
  const Clock* clock_;
  Instant started_;
};

// "0 B", "512 B", "1.50 KiB", "3.00 MiB", "1.00 GiB".
std::string human_bytes(uint64_t n);

}  // namespace zev
