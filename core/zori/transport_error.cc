#include "core/zori/transport_error.h"

#include "core/zori/egress/transport.h"

namespace zev {

bool TransportError::would_block() const {
  return kind_ == Kind::kIo && code_ == std::errc::operation_would_block;
}

std::string TransportError::message() const {
  if (kind_ == Kind::kDeadline) {
    return "send to " + peer_addr_display(path_) + " exceeded the " +
           format_duration_short(deadline_) + " datagram deadline";
  }
  return "send failed: " + code_.message();
}

}  // namespace zev
