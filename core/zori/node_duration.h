#pragma once

#include "platform/duration.h"

namespace zev {
using NodeDuration = WideDuration;
}  // namespace zev
