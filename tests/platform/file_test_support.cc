/*
 * Tells whether the process runs with root's effective user ID.
 */
#include "platform/file_test_support.h"

#include <unistd.h>

namespace zev::testing {

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace zev::testing
