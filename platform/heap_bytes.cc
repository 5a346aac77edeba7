/*
 * Asks glibc to return free heap pages; elsewhere does nothing.
 */
#include "platform/heap_bytes.h"

#include <malloc.h>

namespace zev {

void return_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace zev
