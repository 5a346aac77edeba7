/*
 * Each function here writes its message to stderr, flushes it and then aborts, so the text is out
 * before the process dies without unwinding.
 */
#include "platform/panic.h"

#include <cstdio>
#include <cstdlib>

#include "platform/result.h"

namespace zev {

void bug(std::string_view what) {
  std::fprintf(stderr, "BUG: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

void result_bug(const char* what) { bug(what); }

}  // namespace zev
