// A hosted daemon's channel bindings (publisher, channel, optional token) as
// they travel inside a migration snapshot, and the target's reader of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

struct ChannelBinding {
  uint64_t publisher = 0;
  std::string channel;
  std::optional<Bytes> token;
  friend bool operator==(const ChannelBinding&, const ChannelBinding&) = default;
};

// offset size field (little-endian)
//      0    4 count N
//      4    . N entries:
//             0  8 publisher
//             8  2 name length L
//            10  L channel name (UTF-8)
//          10+L  1 token flag (0 none, 1 token follows)
//          11+L  2 token length T (flag 1 only)
//          13+L  T token (flag 1 only)
// Limits past the wire's field widths are programming errors (abort).
Bytes encode_bindings(const std::vector<ChannelBinding>& bindings);

inline constexpr const char* kBindingsCorrupt =
    "snapshot bindings_bytes failed to decode \u2014 tampered or corrupt snapshot";

// Keyed by (publisher, channel); a later duplicate replaces an earlier one.
using BindingLedger = std::map<std::pair<uint64_t, std::string>, std::optional<Bytes>>;

// Zero bytes are no bindings. Every refusal is kBindingsCorrupt: a short
// header, a count above (length - 4) / 11, a name that is not a valid
// channel name or leaves no flag byte, a flag other than 0 or 1, a short
// token, or bytes left over.
Result<BindingLedger, std::string> decode_bindings(ByteSpan bytes);

}  // namespace zev
