// Whether a run of bytes is all zero.
#pragma once

#include "platform/bytes.h"

namespace zev {

// Every byte is zero (true for none). The bytes are compared with themselves
// one further on, so the library's wide compare does the scan: a loop over
// bytes costs several times more on the many-GiB runs of sparse content.
bool all_zero(ByteSpan b);

}  // namespace zev
