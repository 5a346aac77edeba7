// The "id" member of a JSON-RPC line found without reading the line's
// values: a reply too long to keep, or one whose values cannot be read,
// still says which request it answers, and that request is told why at
// once instead of waiting for an answer that will never be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zev::mcp {

// Fed the bytes of one line in pieces; holds a few bytes of state whatever
// the line's length.
class ReplyIdScan {
 public:
  void feed(std::string_view bytes);
  // The integer (within signed 64 bits) of the one top-level "id" member of
  // the object the line holds; nothing when there is none, it is another
  // kind of value, or the line is not an object.
  std::optional<int64_t> id() const;
  void reset() { *this = ReplyIdScan(); }

 private:
  enum class At : uint8_t { Start, Key, InKey, Colon, Value, InValue, Next, Nested, NotObject };
  void step(char c);

  At at_ = At::Start;
  bool in_string_ = false;  // inside a string of a nested or skipped value
  bool escaped_ = false;
  uint32_t depth_ = 0;      // of the nested value being skipped
  bool key_is_id_ = false;
  uint8_t key_len_ = 0;
  char key_[3] = {};
  bool id_value_ = false;   // the value being read is the id's
  uint8_t digits_len_ = 0;
  char digits_[21] = {};
  bool digits_bad_ = false;
  uint8_t ids_seen_ = 0;
  std::optional<int64_t> id_;
};

}  // namespace zev::mcp
