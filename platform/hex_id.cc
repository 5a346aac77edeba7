/*
 * Formats a u64 as hex text; the 19-byte buffers hold "0x", up to 16 digits and the NUL.
 */
#include "platform/hex_id.h"

#include <cstdio>

namespace zev {

std::string hex_u64(uint64_t v) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string hex_u64_padded(uint64_t v) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace zev
