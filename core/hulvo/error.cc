/*
 * Builds each kind of Hulvo error and turns it back into text. The factories store a variant's
 * numbers by position in three shared slots, or its text in a string, and the header's accessors
 * and both renderers read them back by the same positions. A change to a factory's argument order
 * therefore has to be matched in the accessors, message() and debug(). A new kind needs a case in
 * each of the three switches here.
 */
#include "core/hulvo/error.h"

#include "platform/debug_quote.h"

namespace zev {

HulvoError HulvoError::payload_too_large(uint64_t size, uint64_t max) {
  return HulvoError(Kind::PayloadTooLarge, size, max);
}
HulvoError HulvoError::segment_offset_overflow(uint64_t offset) {
  return HulvoError(Kind::SegmentOffsetOverflow, offset);
}
// The bounds are half-open: seq_out_of_range(9, 5, 9) reads "sequence 9 is outside the retained
// range [5, 9)", so hi is the first sequence number past the end.
HulvoError HulvoError::seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi) {
  return HulvoError(Kind::SeqOutOfRange, seq, lo, hi);
}
HulvoError HulvoError::seq_mismatch(uint64_t expected, uint64_t actual) {
  return HulvoError(Kind::SeqMismatch, expected, actual);
}
// The text variants set all three numeric slots to zero, so two errors of the same kind compare
// equal exactly when their texts match.
HulvoError HulvoError::channel(std::string text) { return HulvoError(Kind::Channel, 0, 0, 0, std::move(text)); }
HulvoError HulvoError::encode(std::string text) { return HulvoError(Kind::Encode, 0, 0, 0, std::move(text)); }
HulvoError HulvoError::decode(std::string text) { return HulvoError(Kind::Decode, 0, 0, 0, std::move(text)); }
HulvoError HulvoError::unauthorized() { return HulvoError(Kind::Unauthorized); }
HulvoError HulvoError::io(std::string text) { return HulvoError(Kind::Io, 0, 0, 0, std::move(text)); }
HulvoError HulvoError::closed() { return HulvoError(Kind::Closed); }
HulvoError HulvoError::lagged() { return HulvoError(Kind::Lagged); }

// The views point at string literals, so they stay valid for the life of the program.
std::string_view hulvo_error_kind_name(HulvoError::Kind k) {
  switch (k) {
    case HulvoError::Kind::PayloadTooLarge: return "PayloadTooLarge";
    case HulvoError::Kind::SegmentOffsetOverflow: return "SegmentOffsetOverflow";
    case HulvoError::Kind::SeqOutOfRange: return "SeqOutOfRange";
    case HulvoError::Kind::SeqMismatch: return "SeqMismatch";
    case HulvoError::Kind::Channel: return "Channel";
    case HulvoError::Kind::Encode: return "Encode";
    case HulvoError::Kind::Decode: return "Decode";
    case HulvoError::Kind::Unauthorized: return "Unauthorized";
    case HulvoError::Kind::Io: return "Io";
    case HulvoError::Kind::Closed: return "Closed";
    case HulvoError::Kind::Lagged: return "Lagged";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "?";
}

std::string HulvoError::message() const {
  using std::to_string;
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return "payload too large: " + to_string(a_) + " bytes (max " + to_string(b_) + ")";
    case Kind::SegmentOffsetOverflow:
      return "segment offset overflow: offset " + to_string(a_) + " exceeds u32::MAX";
    case Kind::SeqOutOfRange:
      return "sequence " + to_string(a_) + " is outside the retained range [" + to_string(b_) +
             ", " + to_string(c_) + ")";
    case Kind::SeqMismatch:
      return "seq guard failed: expected next_seq " + to_string(a_) + ", found " + to_string(b_);
    case Kind::Channel: return "channel error: " + text_;
    case Kind::Encode: return "encode failed: " + text_;
    case Kind::Decode: return "decode failed: " + text_;
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Io: return "io: " + text_;
    case Kind::Closed: return "file closed";
    case Kind::Lagged: return "tail subscriber lagged; stream disconnected";
  }
  return {};
}

// Starts from the bare kind name and appends the fields: seq_mismatch(7, 9) gives "SeqMismatch {
// expected: 7, actual: 9 }".
std::string HulvoError::debug() const {
  using std::to_string;
  std::string name(hulvo_error_kind_name(kind_));
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return name + " { size: " + to_string(a_) + ", max: " + to_string(b_) + " }";
    case Kind::SegmentOffsetOverflow: return name + " { offset: " + to_string(a_) + " }";
    case Kind::SeqOutOfRange:
      return name + " { seq: " + to_string(a_) + ", lo: " + to_string(b_) + ", hi: " +
             to_string(c_) + " }";
    case Kind::SeqMismatch:
      return name + " { expected: " + to_string(a_) + ", actual: " + to_string(b_) + " }";
    // These four carry only text, which goes through debug_quote here, whereas message() appends
    // it raw.
    case Kind::Channel:
    case Kind::Encode:
    case Kind::Decode:
    case Kind::Io: return name + "(" + debug_quote(text_) + ")";
    case Kind::Unauthorized:
    case Kind::Closed:
    case Kind::Lagged: return name;
  }
  return name;
}

}  // namespace zev
