// Aborts for states that must never happen.
#pragma once

#include <string_view>

namespace zev {

// Programming errors: prints "BUG: <what>" and aborts.
[[noreturn]] void bug(std::string_view what);

// Aborts whose text is part of the interface (a failing random source, a
// misused key): prints the caller's text exactly as given and aborts.
[[noreturn]] void fatal(std::string_view text);

}  // namespace zev

#define ZEV_ASSERT(cond, what)     \
  do {                             \
    if (!(cond)) ::zev::bug(what); \
  } while (0)
