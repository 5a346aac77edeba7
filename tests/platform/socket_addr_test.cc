/*
 * Covers SocketAddr in three forms: text, the system's sockaddr and the asio UDP endpoint. Most
 * checks go out and back, so a field lost in either direction shows up as an unequal address. The
 * tests also pin down how addresses are classified and that equality looks at more than the IP
 * bytes and port.
 */
#include "platform/socket_addr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "platform/udp_endpoint.h"

namespace zev {
namespace {

// Builds the 16 address bytes from 16-bit groups, high byte first, so 0xfe80 becomes 0xfe, 0x80.
// Missing groups stay zero at the end. The caller must pass at most eight, because the index is
// not checked against the array.
std::array<uint8_t, 16> v6_bytes(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> b{};
  size_t i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g);
  }
  return b;
}

// Every literal the command line, the node tables and the credential bundle
// meet: what parses, and the text it prints back.
TEST(SocketAddr, LiteralsAndTheirText) {
  struct C {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const std::vector<C> cases = {
      // IPv4
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.0.0.255:0", "10.0.0.255:0"},
      {"1.2.3.4:080", "1.2.3.4:80"},  // a port may have leading zeros, an octet may not
      {"010.0.0.1:1", nullptr},
      {"256.0.0.1:1", nullptr},
      {"1.2.3:4", nullptr},
      {"1.2.3.4.5:6", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4:-1", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"1.2.3.4:80 ", nullptr},
      {"host:80", nullptr},
      {"localhost:7000", nullptr},
      {"", nullptr},
      {":80", nullptr},
      // IPv6, RFC 5952 text
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:0", "[::]:0"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // first of two equal runs
      {"[2001:0DB8:0000:0000:0000:0000:0000:0001]:2", "[2001:db8::1]:2"},
      {"[2001:db8:0:1:1:1:1:1]:3", "[2001:db8:0:1:1:1:1:1]:3"},  // one zero group stays
      {"[2001:0:0:1:0:0:0:1]:4", "[2001:0:0:1::1]:4"},          // the longer run wins
      {"[1::]:5", "[1::]:5"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
      {"[::ffff:0a00:0001]:6", "[::ffff:10.0.0.1]:6"},
      {"[::1.2.3.4]:7", "[::102:304]:7"},  // IPv4-compatible addresses are plain IPv6
      {"[ff02::1]:5000", "[ff02::1]:5000"},
      // scope ids
      {"[fe80::1%2]:53", "[fe80::1%2]:53"},
      {"[fe80::1%0]:53", "[fe80::1]:53"},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
      {"[fe80::1%4294967296]:1", nullptr},
      {"[fe80::1%eth0]:9", nullptr},
      {"[fe80::1%]:9", nullptr},
      // brackets and ports
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[::1:80", nullptr},
      {"[::1]80", nullptr},
      {"[]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"[::1]:65536", nullptr},
  };
  for (const C& c : cases) {
    std::optional<SocketAddr> a = SocketAddr::parse(c.in);
    // Refused inputs end here, because there is no address to print or compare.
    if (c.out == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
    // The printed text must parse back to an equal address, so printing may shorten the input but
    // not change its meaning.
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a) << c.in;
    EXPECT_EQ(a->flowinfo, 0u) << c.in;
  }
}

TEST(SocketAddr, BuiltAddressesPrint) {
  EXPECT_EQ(SocketAddr::v4({192, 0, 2, 1}, 4000).to_string(), "192.0.2.1:4000");
  EXPECT_EQ(SocketAddr::v4_loopback(9).to_string(), "127.0.0.1:9");
  // The ffff group marks a mapped IPv4 address, so the last two groups print as a dotted quad:
  // 0xc000 gives 192.0 and 0x0007 gives 0.7.
  EXPECT_EQ(SocketAddr::v6(v6_bytes({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0007}), 65535).to_string(),
            "[::ffff:192.0.0.7]:65535");
  EXPECT_EQ(SocketAddr::v6(v6_bytes({0, 0, 0, 0, 0, 0, 0, 1}), 9).to_string(), "[::1]:9");
  // After the port come flow information and then scope id, so 0, 3 prints as %3.
  EXPECT_EQ(SocketAddr::v6(v6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 9, 0, 3).to_string(),
            "[fe80::1%3]:9");
  // Flow information is part of the address but not of its text.
  EXPECT_EQ(SocketAddr::v6(v6_bytes({0x100, 0, 0, 0, 0, 0, 0, 1}), 0, 7).to_string(), "[100::1]:0");
  // ip_string leaves out the brackets and the port.
  EXPECT_EQ(SocketAddr::v6(v6_bytes({0x100, 0, 0, 0, 0, 0, 0, 1}), 0, 7).ip_string(), "100::1");
}

TEST(SocketAddr, KindsOfAddress) {
  struct C {
    const char* in;
    bool unspecified, multicast, loopback, broadcast;
  };
  const std::vector<C> cases = {
      {"0.0.0.0:1", true, false, false, false},
      {"[::]:1", true, false, false, false},
      {"224.0.0.1:1", false, true, false, false},
      {"239.255.255.255:1", false, true, false, false},
      {"223.255.255.255:1", false, false, false, false},
      {"240.0.0.1:1", false, false, false, false},
      {"[ff02::1]:1", false, true, false, false},
      {"127.0.0.2:1", false, false, true, false},
      {"[::1]:1", false, false, true, false},
      {"[::ffff:127.0.0.1]:1", false, false, false, false},
      {"255.255.255.255:1", false, false, false, true},
      {"10.0.0.1:1", false, false, false, false},
  };
  for (const C& c : cases) {
    // Dereferenced without a check, so every literal in the table has to parse.
    SocketAddr a = *SocketAddr::parse(c.in);
    EXPECT_EQ(a.is_unspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.is_multicast(), c.multicast) << c.in;
    EXPECT_EQ(a.is_loopback(), c.loopback) << c.in;
    EXPECT_EQ(a.is_broadcast(), c.broadcast) << c.in;
  }
}

TEST(SocketAddr, SystemFormsKeepEveryField) {
  // The last address sets both flow information and scope id, to different values, so dropping or
  // swapping them is noticed.
  const std::vector<SocketAddr> addrs = {
      SocketAddr::v4({127, 0, 0, 1}, 0),
      SocketAddr::v4({10, 1, 2, 3}, 65535),
      SocketAddr::v6(v6_bytes({0, 0, 0, 0, 0, 0, 0, 1}), 9000),
      SocketAddr::v6(v6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 53, 0x12345, 2),
  };
  for (const SocketAddr& a : addrs) {
    sockaddr_storage ss;
    unsigned len = a.to_sockaddr(ss);
    EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), a) << a.to_string();
    // One byte less than to_sockaddr reported must be refused, for IPv4 and IPv6 alike.
    EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len - 1).has_value());
    EXPECT_EQ(from_udp_endpoint(to_udp_endpoint(a)), a) << a.to_string();
  }
  // The endpoint here is built by asio itself, so matching mistakes in the two conversions cannot
  // cancel out.
  asio::ip::udp::endpoint ep(asio::ip::make_address("192.0.2.9"), 4242);
  EXPECT_EQ(from_udp_endpoint(ep), SocketAddr::v4({192, 0, 2, 9}, 4242));
  EXPECT_EQ(to_udp_endpoint(SocketAddr::v4({192, 0, 2, 9}, 4242)), ep);
  EXPECT_FALSE(SocketAddr::from_sockaddr(nullptr, 0).has_value());
}

TEST(SocketAddr, EveryFieldTellsAddressesApart) {
  const SocketAddr base = SocketAddr::v6(v6_bytes({0, 0, 0, 0, 0, 0, 0, 1}), 9000);
  SocketAddr scoped = base;
  scoped.scope_id = 3;
  SocketAddr flow = base;
  flow.flowinfo = 1;
  SocketAddr port = base;
  port.port = 9001;
  // Starts as an IPv4 address and then takes base's bytes and port, so it must still differ
  // although its IP bytes are the same.
  SocketAddr v4 = SocketAddr::v4({0, 0, 0, 0}, 9000);
  v4.ip = base.ip;
  for (const SocketAddr& other : {scoped, flow, port, v4}) EXPECT_NE(other, base);
  // The same address reached by parsing is equal, so the inequalities above do not come from a
  // comparison that always fails.
  EXPECT_EQ(SocketAddr::parse("[::1]:9000"), base);
}

}  // namespace
}  // namespace zev
