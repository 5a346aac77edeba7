#include "support/own_ports.h"

#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace zev::testing {

// Asks this process's own descriptors rather than the system's socket
// tables: /proc/net/udp is read in pieces while other processes open and
// close sockets, and a line can be skipped between two reads.
bool udp_port_is_ours(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return true;  // no telling without /proc: count the sender as ours
  const int own = ::dirfd(dir);
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    int protocol = 0;
    socklen_t len = sizeof protocol;
    // A descriptor closed meanwhile, or not a socket, fails here.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 ||
        protocol != IPPROTO_UDP) {
      continue;
    }
    sockaddr_storage sa{};
    socklen_t sa_len = sizeof sa;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0) {
      continue;
    }
    if (sa.ss_family == AF_INET) {
      found = ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port) == port;
    } else if (sa.ss_family == AF_INET6) {
      found = ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port) == port;
    }
  }
  ::closedir(dir);
  return found;
}

uint64_t udp_socket_drops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

}  // namespace zev::testing
