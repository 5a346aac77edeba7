/*
 * Finds the integer "id" of a top-level JSON object while its bytes stream past, without keeping
 * the text. feed passes each character to step, a state machine whose whole state sits in members,
 * so input may be split anywhere: {"id":1 followed by 2} reads as 12. id gives an answer only when
 * exactly one top-level id was seen.
 */
#include "adapters/mcp/wrap/reply_id_scan.h"

#include <charconv>

namespace zev::mcp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void ReplyIdScan::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (at_ == At::NotObject) return;
    step(c);
  }
}

// Repeated ids make the answer ambiguous, so {"id":1,"id":2} yields none.
std::optional<int64_t> ReplyIdScan::id() const {
  if (ids_seen_ != 1) return std::nullopt;
  return id_;
}

void ReplyIdScan::step(char c) {
  switch (at_) {
    case At::Start:
      if (is_space(c)) return;
      at_ = c == '{' ? At::Key : At::NotObject;
      return;
    case At::Key:
      if (is_space(c)) return;
      if (c != '"') {
        at_ = At::NotObject;
        return;
      }
      at_ = At::InKey;
      key_len_ = 0;
      escaped_ = false;
      return;
    case At::InKey:
      if (escaped_) {
        escaped_ = false;
        key_len_ = sizeof key_;  // an escaped key is not taken for "id"
        return;
      }
      if (c == '\\') {
        escaped_ = true;
        return;
      }
      if (c == '"') {
        key_is_id_ = key_len_ == 2 && key_[0] == 'i' && key_[1] == 'd';
        at_ = At::Colon;
        return;
      }
      // Bytes beyond the buffer are dropped, so a long key costs no more memory.
      if (key_len_ < sizeof key_) key_[key_len_] = c;
      if (key_len_ < sizeof key_) ++key_len_;
      return;
    case At::Colon:
      if (is_space(c)) return;
      at_ = c == ':' ? At::Value : At::NotObject;
      return;
    case At::Value:
      if (is_space(c)) return;
      id_value_ = key_is_id_;
      if (id_value_) {
        // Counted before the value is looked at, so an id that is a string or an object counts as
        // well.
        ++ids_seen_;
        digits_len_ = 0;
        digits_bad_ = false;
      }
      if (c == '{' || c == '[' || c == '"') {
        digits_bad_ = true;
        at_ = At::Nested;
        // Depth 0 marks a plain string, which ends at its closing quote; a container starts at 1
        // and ends when the count is back at 0.
        depth_ = c == '"' ? 0 : 1;
        in_string_ = c == '"';
        escaped_ = false;
        return;
      }
      at_ = At::InValue;
      step(c);
      return;
    case At::InValue:
      // A scalar: a number, true, false or null, up to what ends it.
      if (c == ',' || c == '}' || is_space(c)) {
        if (id_value_ && !digits_bad_) {
          int64_t n = 0;
          auto [ptr, ec] = std::from_chars(digits_, digits_ + digits_len_, n);
          // An empty, partly read or out-of-range number leaves id_ untouched.
          if (ec == std::errc() && ptr == digits_ + digits_len_ && digits_len_ != 0) id_ = n;
        }
        at_ = At::Next;
        // The ending character is handed on, because a comma or brace also matters to the Next
        // state.
        step(c);
        return;
      }
      if (id_value_) {
        if ((c == '-' && digits_len_ == 0) || (c >= '0' && c <= '9')) {
          if (digits_len_ < sizeof digits_) {
            digits_[digits_len_++] = c;
          } else {
            // Too many digits spoil the value; cutting them off would give a wrong id.
            digits_bad_ = true;
          }
        } else {
          digits_bad_ = true;
        }
      }
      return;
    case At::Nested:
      // Brackets inside strings must not count: in ["]"] only the last one closes the array.
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) at_ = At::Next;
        }
        return;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) at_ = At::Next;
      }
      return;
    case At::Next:
      if (is_space(c)) return;
      if (c == ',') {
        at_ = At::Key;
      } else {
        // The object's end, or text that is not JSON: what was read stands.
        at_ = At::NotObject;
      }
      return;
    case At::NotObject:
      return;
  }
}

}  // namespace zev::mcp
