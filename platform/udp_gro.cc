/*
 * Turns on and reads back the UDP_GRO socket option, and walks a received message's control data
 * for the segment size.
 */
#include "platform/udp_gro.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zev {

bool enable_udp_gro(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool udp_gro_enabled(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, SOL_UDP, UDP_GRO, &on, &len) == 0 && on != 0;
}

size_t udp_gro_segment(const msghdr& h) {
  if (h.msg_control == nullptr || h.msg_controllen < sizeof(cmsghdr)) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    // A message too short to hold an int is passed over, so the copy below stays inside it.
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    __builtin_memcpy(&size, CMSG_DATA(c), sizeof size);
    // Zero or a negative number counts as no segment size.
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
  return 0;
}

}  // namespace zev
