/*
 * Tells a full socket or queue from other send failures, and words each failure by its kind.
 */
#include "core/zori/transport_error.h"

#include "core/zori/egress/transport.h"
#include "platform/duration.h"

namespace zev {

bool TransportError::would_block() const {
  // A deadline error carries an empty code, so it never matches.
  return kind_ == Kind::Io && code_ == std::errc::operation_would_block;
}

std::string TransportError::message() const {
  if (kind_ == Kind::Deadline) {
    return "send to " + peer_addr_display(path_) + " exceeded the " +
           format_duration(deadline_) + " datagram deadline";
  }
  return "send failed: " + code_.message();
}

}  // namespace zev
