// Turning a failure of the JSON library into the node's Serialization error,
// with the line and column the library reported.
#pragma once

#include <exception>

#include "wire/adapter_error.h"

namespace zev {

// The message without the library's "[json.exception...]" prefix, and the
// position when the library gave one; other exceptions keep their text.
AdapterError serialization_error_from(const std::exception& e);

}  // namespace zev
