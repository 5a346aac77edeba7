// Line framing of the host's streams: lines cut at each line feed (a
// carriage return before it dropped), each a whole UTF-8 text; replies
// written one line at a time straight to the descriptor, so a host never
// waits on a buffered reply.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zev::mcp {

// The longest line kept; a longer one is read to its end and reported as
// too long, so one bad host line cannot take the process's memory.
inline constexpr size_t kMaxLineBytes = 33554432;
inline constexpr size_t kLineReadBuffer = 8192;
// The error of a kept line that is not UTF-8; the line is consumed, so the
// next read goes on after it.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// A stream failure that ends serving.
struct StreamError {
  std::string text;
  std::string message() const { return text; }
};

struct InputLine {
  std::string text;       // without its terminator; empty when too long
  bool too_long = false;  // over the cap: the bytes were skipped
};

class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes);

  // Handed every byte of a line over the cap, in pieces, as it is skipped
  // (from the line's start): a caller may still learn something from a line
  // it cannot keep.
  void set_overlong_sink(std::function<void(std::string_view)> sink) { overlong_ = std::move(sink); }

  // The next line; nothing at end of input. A last line without a line
  // feed is still a line. A kept line that is not UTF-8 is an error.
  Result<std::optional<InputLine>, StreamError> next();

  // For a caller that reads the descriptor itself: the next whole line
  // already read (or the end, or an error, as next() gives them), else
  // nothing yet; the part of a line read so far is kept.
  std::optional<Result<std::optional<InputLine>, StreamError>> take_buffered();
  // Where the caller's next read goes, once take_buffered() gave nothing;
  // then commit() with the count read (0 at the end of input).
  std::span<char> read_space();
  void commit(size_t n);

 private:
  Status<StreamError> fill();
  Result<std::optional<InputLine>, StreamError> finish(bool ended);

  int fd_;
  size_t max_line_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  std::function<void(std::string_view)> overlong_;
  InputLine partial_;  // the line being read
  bool any_ = false;   // partial_ has begun
};

// Writes `line` and a line feed, retrying short writes; a write that takes
// no bytes is the "write zero" error.
Status<StreamError> write_line(int fd, std::string_view line);

// Whether a line holds only Unicode white space (or nothing): such lines
// are skipped unanswered.
bool is_blank_line(std::string_view line);

}  // namespace zev::mcp
