// Debian's b3sum as an independent BLAKE3 to check our derivations against.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace zev::testing {

// Hex output of `b3sum <args> --no-names` over `input`, or nothing when b3sum
// is missing (tests then skip).
std::optional<std::string> b3sum(const std::vector<std::string>& args, ByteSpan input);

// Keyed hash of `input` under `key`, as b3sum computes it.
std::optional<std::string> b3sum_keyed(ByteSpan key, ByteSpan input, size_t length = 32);

}  // namespace zev::testing
