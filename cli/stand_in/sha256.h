// Private stand-in until the platform digest lands: SHA-256 of a byte span.
#pragma once

#include "platform/bytes.h"

namespace zev::stand_in {

ByteArray<32> sha256(ByteSpan data);

}  // namespace zev::stand_in
