#pragma once

#include "platform/socket_addr.h"

namespace zev {
using InetAddr = SocketAddr;
}  // namespace zev
