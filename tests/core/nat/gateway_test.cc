/*
 * Checks how the default gateway is read from a Linux route table, first from strings and then
 * from a file, and which local address is picked toward a gateway. The string cases share one loop
 * that puts the same header line before each case's rows. An empty optional means no usable
 * gateway, be it a table without one or an absent file.
 */
#include "core/nat/gateway.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zev {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGateway, RouteTables) {
  struct Case {
    const char* what;
    std::string rows;
    std::optional<Ipv4> want;
  };
  // Addresses are hex with the lowest byte first: 0101A8C0 read from its right end is C0 A8 01 01,
  // or 192.168.1.1. Flags 0003 mean up and gateway, 0001 only up, so a zero destination with 0001
  // yields nothing.
  const Case cases[] = {
      {"home router",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       Ipv4{192, 168, 1, 1}},
      {"default route after a subnet route",
       "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
       "wlan0\t00000000\t FE01000A \t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       Ipv4{10, 0, 1, 254}},
      {"first default route wins",
       "a\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "b\t00000000\t0200A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       Ipv4{192, 168, 0, 1}},
      {"default route without the gateway flag",
       "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"gateway flag on another destination",
       "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"malformed rows skipped",
       "eth0\t00000000\t0101A8C\t0003\n"
       "eth0\t00000000\tZZ01A8C0\t0003\n"
       "eth0\t00000000\n"
       "eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\r\n",
       Ipv4{192, 168, 2, 1}},
      {"no routes", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_default_gateway(std::string(kHeader) + c.rows), c.want);
  }
  // The header line is never read as a route, even without fields.
  EXPECT_EQ(parse_default_gateway("eth0\t00000000\t0101A8C0\t0003\n"), std::nullopt);
}

TEST(DefaultGateway, FromAFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/route";
  {
    // The inner scope closes the stream, so the row is flushed to disk before the file is read
    // back.
    std::ofstream out(path);
    out << kHeader << "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  }
  EXPECT_EQ(resolve_default_gateway(path), (Ipv4{192, 168, 1, 1}));
  EXPECT_EQ(resolve_default_gateway(dir.path() + "/absent"), std::nullopt);
}

TEST(LanAddress, TowardLoopbackIsLoopback) {
  // Toward a loopback "gateway" the system picks the loopback source.
  EXPECT_EQ(resolve_lan_ip(Ipv4{127, 0, 0, 1}), (Ipv4{127, 0, 0, 1}));
}

}  // namespace
}  // namespace zev
