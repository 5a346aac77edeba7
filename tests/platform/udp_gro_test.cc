#include "platform/udp_gro.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zev {
namespace udp_gro_test {
namespace {

// The option is taken by a UDP socket and refused, leaving nothing set, by
// sockets it does not apply to; a receive without the control message is
// one datagram.
TEST(UdpGro, UdpSocketsTakeItOthersRefuseIt) {
  struct Case {
    const char* name;
    int family, type;
    bool takes;
  } cases[] = {
      {"udp v4", AF_INET, SOCK_DGRAM, true},
      {"udp v6", AF_INET6, SOCK_DGRAM, true},
      {"tcp", AF_INET, SOCK_STREAM, false},
      {"unix datagram", AF_UNIX, SOCK_DGRAM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(c.family, c.type, 0);
    if (fd < 0 && c.family == AF_INET6) continue;  // a host without IPv6
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(udp_gro_enabled(fd));
    EXPECT_EQ(enable_udp_gro(fd), c.takes);
    EXPECT_EQ(udp_gro_enabled(fd), c.takes);
    ::close(fd);
  }
  EXPECT_FALSE(enable_udp_gro(-1));
  msghdr plain{};
  EXPECT_EQ(udp_gro_segment(plain), 0u);
}

}  // namespace
}  // namespace udp_gro_test
}  // namespace zev
