// The resident size of a running process, for tests that bound what a
// program holds after a scenario.
#pragma once

#include <sys/types.h>

#include <optional>

#include "support/sanitized_build.h"

namespace zev::testing {

// VmRSS of `pid` in KiB, from /proc; nothing when it cannot be read.
std::optional<long> resident_kib(pid_t pid);

// Whether resident sizes mean what the program holds: a sanitizer's shadow
// memory and quarantine make them meaningless as bounds.
constexpr bool resident_size_counted() { return !sanitized_build(); }

}  // namespace zev::testing
