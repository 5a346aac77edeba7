// Socket addresses as announcements write them: "a.b.c.d:port", or
// "[v6]:port" / "[v6%scope]:port" with the address in RFC 5952 form. The
// text is signed and receivers re-render it from the parsed value, so the
// reader takes only canonical text: whatever it accepts renders back to the
// same bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

struct AnnouncedAddrError {
  std::string text;  // the refused input
  std::string message() const { return "invalid socket address syntax"; }
};

std::string format_announced_addr(const SocketAddr& addr);
Result<SocketAddr, AnnouncedAddrError> parse_announced_addr(std::string_view text);

}  // namespace zev
