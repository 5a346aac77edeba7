/*
 * Cuts a descriptor's bytes into lines and writes lines back. take_buffered moves bytes from buf_
 * into partial_ until a line feed or the end of input, and finish turns partial_ into the result
 * and clears it for the next line. next() alternates take_buffered with blocking reads; a caller
 * with its own reads does the same through read_space and commit, refilling only once
 * take_buffered has given nothing.
 */
#include "adapters/mcp/line_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace zev::mcp {

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line), buf_(kLineReadBuffer) {}

Status<StreamError> LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, read_space().data(), buf_.size());
    if (n >= 0) {
      commit(static_cast<size_t>(n));
      return {};
    }
    if (errno == EINTR) continue;
    return err(StreamError{errno_text(errno)});
  }
}

std::span<char> LineReader::read_space() {
  // Both positions restart at zero, so any bytes not yet taken from the buffer would be lost.
  pos_ = 0;
  len_ = 0;
  return std::span<char>(buf_);
}

void LineReader::commit(size_t n) {
  len_ = std::min(n, buf_.size());
  if (n == 0) eof_ = true;
}

Result<std::optional<InputLine>, StreamError> LineReader::next() {
  for (;;) {
    if (auto got = take_buffered()) return std::move(*got);
    ZEV_TRY(fill());
  }
}

std::optional<Result<std::optional<InputLine>, StreamError>> LineReader::take_buffered() {
  // One byte beyond the cap is kept so a carriage return there can go.
  const size_t keep = max_line_ + 1;
  for (;;) {
    if (pos_ == len_) {
      // The first call after the end hands out an unfinished last line; later calls find any_
      // false and report the end.
      if (eof_) return finish(false);
      return std::nullopt;
    }
    const char* start = buf_.data() + pos_;
    const size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : avail;
    // Set even when no bytes precede the line feed, so an empty line is returned as a line and not
    // mistaken for the end of input.
    any_ = true;
    if (!partial_.too_long) {
      if (partial_.text.size() + take > keep) {
        partial_.too_long = true;
        if (overlong_) {
          // The sink gets the part held so far first, then the new piece, keeping the bytes in
          // order. After that the held memory is released.
          overlong_(partial_.text);
          overlong_(std::string_view(start, take));
        }
        partial_.text.clear();
        partial_.text.shrink_to_fit();
      } else {
        partial_.text.append(start, take);
      }
    } else if (overlong_) {
      overlong_(std::string_view(start, take));
    }
    pos_ += take;
    if (nl) {
      ++pos_;
      return finish(true);
    }
  }
}

Result<std::optional<InputLine>, StreamError> LineReader::finish(bool ended) {
  if (!any_) return std::optional<InputLine>{};
  // partial_ is reset before the checks, so a line refused as not UTF-8 is already consumed and
  // the next call starts on a new one.
  InputLine line = std::exchange(partial_, InputLine{});
  any_ = false;
  if (!line.too_long) {
    if (ended && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    if (line.text.size() > max_line_) {
      line.too_long = true;
      if (overlong_) overlong_(line.text);
      line.text.clear();
    } else if (!is_utf8(line.text)) {
      return err(StreamError{std::string(kNotUtf8Text)});
    }
  }
  return std::optional<InputLine>(std::move(line));
}

Status<StreamError> write_line(int fd, std::string_view line) {
  std::string out;
  // Line and line feed share one buffer, so they go out in a single write unless the system takes
  // only part of it.
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(StreamError{errno_text(errno)});
    }
    if (n == 0) return err(StreamError{"failed to write whole buffer"});
    done += static_cast<size_t>(n);
  }
  return {};
}

bool is_blank_line(std::string_view line) {
  // The first code point that is not white space settles it: no pass over
  // a whole request line.
  for (size_t i = 0; i < line.size();) {
    // An invalid byte counts as content, so such a line is not skipped as blank.
    const bool valid = utf8_sequence_length(line, i) != 0;
    if (!valid || !is_unicode_space(utf8_next(line, &i))) return false;
  }
  return true;
}

}  // namespace zev::mcp
