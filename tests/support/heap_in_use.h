// What the heap holds, for tests that show a table's bytes are bounded.
#pragma once

#include <cstddef>

namespace zev::testing {

// Bytes the heap holds as glibc's allocator counts them: blocks in use plus
// mapped ones.
size_t heap_in_use();

// Whether heap_in_use() means anything: a sanitizer's allocator keeps its own
// books, and glibc then counts nothing.
bool heap_counted();

}  // namespace zev::testing
