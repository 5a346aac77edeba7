/*
 * Builds message text by filling placeholders and shortening ids.
 */
#include "core/org/org_text.h"

#include "platform/hex.h"

namespace zev {

std::string fill_text(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // "{} of {}" with the single argument "a" gives "a of {}". Inserted text is not scanned again,
    // and surplus arguments are ignored.
    if (arg != args.end() && text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      out += *arg++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string entity_short(const EntityId& id) {
  return hex_encode(ByteSpan(id.bytes).first(8)) + "...";
}

}  // namespace zev
