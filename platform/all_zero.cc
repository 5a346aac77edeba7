/*
 * Checks the first byte, then that each byte equals the next.
 */
#include "platform/all_zero.h"

#include <cstring>

namespace zev {

bool all_zero(ByteSpan b) {
  return b.empty() || (b[0] == 0 && std::memcmp(b.data(), b.data() + 1, b.size() - 1) == 0);
}

}  // namespace zev
