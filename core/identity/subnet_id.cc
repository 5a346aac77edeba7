/*
 * Packs up to four subnet levels into one 32-bit value, turns it to and from dotted text, and
 * answers questions about the tree by masking bytes. levels() is the base for the rest:
 * to_string() prints that many bytes, contains() compares that many, and parent() masks one fewer.
 * common_ancestor() climbs with parent() until contains() holds.
 */
#include "core/identity/subnet_id.h"

#include <charconv>
#include <cstdio>

namespace zev {

std::string SubnetId::debug(DebugStyle style) const {
  char num[16];
  switch (style) {
    case DebugStyle::LowerHex:
      std::snprintf(num, sizeof num, "%x", value);
      break;
    case DebugStyle::UpperHex:
      std::snprintf(num, sizeof num, "%X", value);
      break;
    default:
      std::snprintf(num, sizeof num, "%u", value);
      break;
  }
  if (style == DebugStyle::Alternate) return std::string("SubnetId(\n    ") + num + ",\n)";
  return std::string("SubnetId(") + num + ")";
}

// Looks from the lowest byte up, so zeros above a set byte still count: 0x03000500 has 3 levels
// and prints as 3.0.5.
unsigned SubnetId::levels() const {
  if (value & 0xff) return 4;
  if (value & 0xff00) return 3;
  if (value & 0xff0000) return 2;
  return value ? 1 : 0;
}

std::string SubnetId::to_string() const {
  unsigned n = levels();
  if (n == 0) return "global";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += '.';
    out += std::to_string((value >> (24 - 8 * i)) & 0xff);
  }
  return out;
}

std::optional<SubnetId> SubnetId::parse(std::string_view text) {
  // A six-character text that is not "global", such as "10.2.3", falls through to the numeric
  // reading.
  if (text.size() == 6) {
    bool global = true;
    for (size_t i = 0; i < 6; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "global"[i]) global = false;
    }
    if (global) return SubnetId{0};
  }
  uint32_t v = 0;
  unsigned level = 0;
  size_t pos = 0;
  while (true) {
    // Stops a fifth part before its shift count would go below zero.
    if (level == 4) return std::nullopt;
    size_t end = text.find('.', pos);
    std::string_view part = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    // Three characters at most keep the number under 1000, so the range test on 255 decides.
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned byte = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), byte);
    if (ec != std::errc() || ptr != part.data() + part.size() || byte > 255) return std::nullopt;
    v |= byte << (24 - 8 * level);
    ++level;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return SubnetId{v};
}

bool SubnetId::contains(SubnetId inner) const {
  unsigned n = levels();
  if (n == 0) return true;
  // Here n is 1 to 4, giving shifts of 24 down to 0. Global had to return earlier, because
  // shifting a 32-bit value by 32 is undefined.
  uint32_t mask = 0xffffffffu << (32 - 8 * n);
  return ((value ^ inner.value) & mask) == 0;
}

SubnetId SubnetId::common_ancestor(SubnetId other) const {
  // Ends at the latest at global, which contains every id.
  SubnetId up = *this;
  while (!up.contains(other)) up = up.parent();
  return up;
}

SubnetId SubnetId::parent() const {
  unsigned n = levels();
  if (n <= 1) return SubnetId{0};
  return SubnetId{value & (0xffffffffu << (32 - 8 * (n - 1)))};
}

}  // namespace zev
