// Aborts for states that must never happen.
#pragma once

#include <string_view>

namespace zev {

// Programming errors: prints "BUG: <what>" and aborts.
[[noreturn]] void bug(std::string_view what);

// Unrecoverable environment failures (the random source): prints the caller's
// "FATAL: ..." text as given and aborts.
[[noreturn]] void fatal(std::string_view text);

}  // namespace zev

#define ZEV_ASSERT(cond, what)     \
  do {                             \
    if (!(cond)) ::zev::bug(what); \
  } while (0)
