#include "platform/utf8_failure.h"

#include <cstdint>

#include "platform/utf8.h"

namespace zev {

std::optional<std::string> utf8_failure(std::string_view s) {
  auto num = [](uint64_t v) { return std::to_string(v); };
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_sequence_length(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    // How many bytes from i still form a valid prefix of some sequence.
    const auto lead = static_cast<uint8_t>(s[i]);
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t good = 1;
    if (want > 1 && lead >= 0xC2 && lead <= 0xF4) {
      while (good < want && i + good < s.size()) {
        const auto next = static_cast<uint8_t>(s[i + good]);
        if ((next & 0xC0) != 0x80) break;
        // The second byte's narrower ranges after E0, ED, F0 and F4.
        if (good == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ||
                          (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F))) {
          break;
        }
        ++good;
      }
      if (i + good == s.size() && good < want) {
        return "incomplete utf-8 byte sequence from index " + num(i);
      }
    }
    return "invalid utf-8 sequence of " + num(good) + " bytes from index " + num(i);
  }
  return std::nullopt;
}

}  // namespace zev
