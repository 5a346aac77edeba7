/*
 * Makes a tool name from a capability id in two parts: a readable stem, which can lose detail, and
 * a suffix hashed from the whole unaltered id, which brings that detail back.
 */
#include "adapters/mcp/pinned_tool_name.h"

#include "platform/keyed_hash.h"
#include "platform/utf8.h"

namespace zev::mcp {

std::string pinned_tool_name(const CapabilityRef& cap) {
  const std::string id = cap.to_string();
  std::string name;
  name.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    name.push_back(keep ? static_cast<char>(c) : '_');
    // A character outside ASCII is one "_" however many bytes it has; a
    // byte that starts no character counts as one.
    const size_t len = utf8_sequence_length(id, i);
    i += len == 0 ? 1 : len;
  }
  // The stem is pure ASCII by now, so a cut by bytes splits no character. 57 bytes, the "_" and
  // six digits make 64.
  if (name.size() > kPinnedNameStemBytes) name.resize(kPinnedNameStemBytes);
  SipHasher13 h(HashKey{0, 0});
  h.write(id.data(), id.size());
  const unsigned char tail[5] = {0xFF, 0, 0, 0, 0};
  h.write(tail, sizeof tail);
  const uint32_t low = static_cast<uint32_t>(h.finish() & 0xFFFFFF);
  static constexpr char kHex[] = "0123456789abcdef";
  name.push_back('_');
  // Highest digit first with leading zeros kept: 0xabc gives "000abc", so the suffix is always six
  // digits.
  for (int shift = 20; shift >= 0; shift -= 4) name.push_back(kHex[(low >> shift) & 0xF]);
  return name;
}

std::vector<std::string> pinned_tool_names(const std::vector<CapabilityRef>& caps) {
  std::vector<std::string> out;
  out.reserve(caps.size());
  for (const auto& c : caps) out.push_back(pinned_tool_name(c));
  return out;
}

}  // namespace zev::mcp
