/*
 * Reads a subnet id typed by an operator and words the reason when it refuses one.
 * parse_subnet_text() trims the text, tries "global", checks the number of parts, then hands each
 * part to parse_level() and packs the bytes from the top down. The first bad level ends the
 * reading.
 */
#include "core/identity/subnet_text.h"

#include <algorithm>
#include <cstdint>

#include "platform/utf8.h"

namespace zev {

namespace {

// A level as an unsigned 8-bit decimal, refused with the integer parser's
// own texts.
Result<uint8_t, const char*> parse_level(std::string_view part) {
  // One plus is dropped; a second one fails the digit test below. A lone "+" is reported as an
  // invalid digit, not as an empty string.
  if (!part.empty() && part[0] == '+') {
    part.remove_prefix(1);
    if (part.empty()) return err("invalid digit found in string");
  }
  if (part.empty()) return err("cannot parse integer from empty string");
  unsigned v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return err("invalid digit found in string");
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps v at 2559 or less, so a long run of digits cannot overflow
    // it. Leading zeros pass.
    if (v > 255) return err("number too large to fit in target type");
  }
  return static_cast<uint8_t>(v);
}

}  // namespace

Result<SubnetId, std::string> parse_subnet_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.size() == 6) {
    std::string lowered(trimmed);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "global") return SubnetId{0};
  }
  const size_t parts = 1 + static_cast<size_t>(std::count(trimmed.begin(), trimmed.end(), '.'));
  if (parts > 4) return err("SubnetId supports at most 4 levels, got " + std::to_string(parts));
  const std::string quoted = "SubnetId could not parse `" + std::string(text) + "`: ";
  // Empty text counts as one part, so it gets past the limit above and is refused here.
  if (trimmed.empty()) return err(quoted + "empty");
  uint32_t v = 0;
  size_t pos = 0;
  for (unsigned level = 0; level < parts; ++level) {
    const size_t end = trimmed.find('.', pos);
    const std::string_view part = trimmed.substr(pos, end == std::string_view::npos ? end : end - pos);
    Result<uint8_t, const char*> byte = parse_level(part);
    if (!byte.ok()) return err(quoted + "level `" + std::string(part) + "` not a u8: " + byte.error());
    v |= uint32_t{*byte} << (24 - 8 * level);
    // After the last part end is npos and this wraps to 0, which is harmless because the loop is
    // bounded by parts.
    pos = end + 1;
  }
  return SubnetId{v};
}

}  // namespace zev
