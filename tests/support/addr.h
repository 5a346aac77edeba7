// A socket address from test text that is known to parse.
#pragma once

#include "platform/socket_addr.h"

namespace zev::testing {

inline SocketAddr addr(const char* s) { return *SocketAddr::parse(s); }

}  // namespace zev::testing
