// The operating system's random source. Where a failed read would make a
// weak key the process aborts instead; a caller that can fail one request
// uses try_random_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// Fills `out` from the OS random source (getrandom, at most 256 bytes per
// request, EINTR retried). On failure writes `fatal_text` with its first "{}"
// replaced by the OS error number (or "internal 1" when the OS gave none) and
// a newline to stderr, then aborts without unwinding.
void random_bytes(MutableByteSpan out, std::string_view fatal_text);

// As random_bytes, but a failure is handed back as the OS error number (0
// when the source gave none) and `out` must not be used.
Status<int> try_random_bytes(MutableByteSpan out);

// Eight random bytes read little-endian; fails like random_bytes.
uint64_t random_u64(std::string_view fatal_text);

// Test seam: the primitive behind random_bytes, with getrandom's contract
// (returns the number of bytes written, or -1 with errno set). Never called
// with more than 256 bytes.
using RandomSourceFn = long (*)(void* buf, size_t len);

// Replaces the source (nullptr restores getrandom); returns the previous one.
RandomSourceFn set_random_source_for_testing(RandomSourceFn fn);

}  // namespace zev
