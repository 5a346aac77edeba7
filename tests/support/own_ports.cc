#include "support/own_ports.h"

#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace zev::testing {

namespace {

// Whether a socket of `type` can bind 127.0.0.1:`port` (0: any); the port
// it got, or 0.
uint16_t bind_loopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  uint16_t got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// The lowest port the kernel hands out for connections and port-0 binds.
uint16_t ephemeral_low() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned high = 0;
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return static_cast<uint16_t>(low > 65535 ? 32768 : low);
}

}  // namespace

uint16_t unused_loopback_port() {
  const uint16_t low = ephemeral_low();
  constexpr uint16_t kFirst = 10000;
  if (low > kFirst + 1000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> in(kFirst, low - 1u);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<uint16_t>(in(pick));
      if (bind_loopback(SOCK_DGRAM, port) == port && bind_loopback(SOCK_STREAM, port) == port) return port;
    }
  }
  // No room below the ephemeral range: one the kernel picks, free on both.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = bind_loopback(SOCK_DGRAM, 0);
    if (port != 0 && bind_loopback(SOCK_STREAM, port) == port) return port;
  }
  return 0;
}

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
