// The key by which org routing asks for the providers of one capability
// within one audience.
#pragma once

#include <compare>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace zev {

// offset size field
//      0    1 kind (0 unscoped, 1 the org's owner audience, 2 a granted audience)
//      1   32 scope (the org id for kind 1, the consumer grant id for kind 2)
//     33   32 audience handle
//     65   32 capability digest
// Ordered by kind, then (kinds 1 and 2) scope and handle, then digest; two
// kind-0 selectors with the same digest are the same selector.
struct AudienceSelector {
  static constexpr size_t kSize = 97;
  uint8_t kind = 0;
  ByteArray<32> scope{};
  ByteArray<32> audience_handle{};
  ByteArray<32> capability_digest{};

  ByteArray<kSize> encode() const;
  static AudienceSelector decode(std::span<const uint8_t, kSize> b);

  friend std::strong_ordering operator<=>(const AudienceSelector& a, const AudienceSelector& b);
  friend bool operator==(const AudienceSelector& a, const AudienceSelector& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace zev
