/*
 * Formats socket addresses with the flow information zeroed, and parses them by formatting the
 * parsed value again and refusing text that differs from it.
 */
#include "core/capabilities/announced_addr.h"

namespace zev {

std::string format_announced_addr(const SocketAddr& addr) {
  // Flow information is not carried.
  SocketAddr a = addr;
  a.flowinfo = 0;
  return a.to_string();
}

Result<SocketAddr, AnnouncedAddrError> parse_announced_addr(std::string_view text) {
  auto addr = SocketAddr::parse(text);
  if (!addr || format_announced_addr(*addr) != text) {
    return err(AnnouncedAddrError{std::string(text)});
  }
  return *addr;
}

}  // namespace zev
