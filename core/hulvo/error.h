// The one error type of every fallible Hulvo operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zev {

class HulvoError {
 public:
  // The order is the variants' numbering.
  enum class Kind : uint8_t {
    PayloadTooLarge,
    SegmentOffsetOverflow,
    SeqOutOfRange,
    SeqMismatch,
    Channel,
    Encode,
    Decode,
    Unauthorized,
    Io,
    Closed,
    Lagged,
  };

  static HulvoError payload_too_large(uint64_t size, uint64_t max);
  static HulvoError segment_offset_overflow(uint64_t offset);
  static HulvoError seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi);
  static HulvoError seq_mismatch(uint64_t expected, uint64_t actual);
  static HulvoError channel(std::string text);
  static HulvoError encode(std::string text);
  static HulvoError decode(std::string text);
  static HulvoError unauthorized();
  static HulvoError io(std::string text);
  static HulvoError closed();
  static HulvoError lagged();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // Numeric fields, by variant: PayloadTooLarge {size, max};
  // SegmentOffsetOverflow {offset}; SeqOutOfRange {seq, lo, hi};
  // SeqMismatch {expected, actual}.
  uint64_t size() const { return a_; }
  uint64_t max() const { return b_; }
  uint64_t offset() const { return a_; }
  uint64_t seq() const { return a_; }
  uint64_t lo() const { return b_; }
  uint64_t hi() const { return c_; }
  uint64_t expected() const { return a_; }
  uint64_t actual() const { return b_; }
  // Channel, Encode, Decode, Io.
  const std::string& text() const { return text_; }

  // The display text ("payload too large: 5 bytes (max 0)").
  std::string message() const;
  // The debug form ("SeqMismatch { expected: 7, actual: 9 }", `Io("...")`).
  std::string debug() const;

  friend bool operator==(const HulvoError&, const HulvoError&) = default;

 private:
  HulvoError(Kind k, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, std::string text = {})
      : kind_(k), a_(a), b_(b), c_(c), text_(std::move(text)) {}

  Kind kind_;
  uint64_t a_, b_, c_;
  std::string text_;
};

std::string_view hulvo_error_kind_name(HulvoError::Kind k);

}  // namespace zev
