// Scratch directories and small file helpers for file-layer tests.
#pragma once

#include "support/temp_dir.h"

namespace zev::testing {

bool running_as_root();

}  // namespace zev::testing
