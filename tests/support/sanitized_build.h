// Whether the program under test is built with a sanitizer: its processes
// run several times slower, and its memory figures are the sanitizer's
// shadow and quarantine, not what the program holds.
#pragma once

namespace zev::testing {

constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace zev::testing
