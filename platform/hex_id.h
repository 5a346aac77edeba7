// Ids in texts: a u64 as "0x" and its lowercase digits. Kept apart from
// platform/hex.h, which half the tree includes.
#pragma once

#include <cstdint>
#include <string>

namespace zev {

// "0x0" for zero: no digit is dropped.
std::string hex_u64(uint64_t v);
// Always 16 digits.
std::string hex_u64_padded(uint64_t v);

}  // namespace zev
