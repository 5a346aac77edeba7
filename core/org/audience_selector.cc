/*
 * Packs a selector into 97 bytes and back, using offsets that encode() and decode() must share (1
 * + 32 = 33, 33 + 32 = 65, 65 + 32 = 97), and orders selectors for use as keys.
 */
#include "core/org/audience_selector.h"

#include <algorithm>
#include <cstring>

namespace zev {

namespace {
std::strong_ordering compare_bytes(const ByteArray<32>& a, const ByteArray<32>& b) {
  // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7f.
  const int c = std::memcmp(a.data(), b.data(), a.size());
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}
}  // namespace

ByteArray<AudienceSelector::kSize> AudienceSelector::encode() const {
  ByteArray<kSize> out{};
  out[0] = kind;
  std::copy(scope.begin(), scope.end(), out.begin() + 1);
  std::copy(audience_handle.begin(), audience_handle.end(), out.begin() + 33);
  std::copy(capability_digest.begin(), capability_digest.end(), out.begin() + 65);
  return out;
}

AudienceSelector AudienceSelector::decode(std::span<const uint8_t, kSize> b) {
  AudienceSelector s;
  s.kind = b[0];
  std::copy_n(b.begin() + 1, 32, s.scope.begin());
  std::copy_n(b.begin() + 33, 32, s.audience_handle.begin());
  std::copy_n(b.begin() + 65, 32, s.capability_digest.begin());
  return s;
}

std::strong_ordering operator<=>(const AudienceSelector& a, const AudienceSelector& b) {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  // Kind 0 skips scope and handle, so two such selectors that differ only there compare equal,
  // although encode() still writes those bytes.
  if (a.kind != 0) {
    if (auto c = compare_bytes(a.scope, b.scope); c != 0) return c;
    if (auto c = compare_bytes(a.audience_handle, b.audience_handle); c != 0) return c;
  }
  return compare_bytes(a.capability_digest, b.capability_digest);
}

}  // namespace zev
