// SHA-256 (FIPS 180-4).
#pragma once

#include "platform/bytes.h"

namespace zev {

ByteArray<32> sha256(ByteSpan data);

}  // namespace zev
