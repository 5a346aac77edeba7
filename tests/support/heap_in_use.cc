/*
 * Adds two mallinfo2 counters, since uordblks leaves out blocks that malloc mapped separately.
 */
#include "support/heap_in_use.h"

#include <malloc.h>

#include "platform/heap_bytes.h"

namespace zev::testing {

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

bool heap_counted() { return kHeapBlockBytesExact; }

}  // namespace zev::testing
