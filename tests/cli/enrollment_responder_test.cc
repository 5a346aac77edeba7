#include "cli/enrollment_responder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "cli/command_process.h"
#include "tests/core/natmap/gateway_lab_support.h"

namespace zev {
namespace enrollment_responder_test {

using namespace std::chrono_literals;
using testing::GatewayLab;

SocketAddr at(const char* text) { return *SocketAddr::parse(text); }

TEST(DefaultEnrollmentEndpoint, FirstRuleThatApplies) {
  const std::optional<SocketAddr> none;
  struct Case {
    const char* name;
    std::optional<std::string> public_addr;
    std::optional<SocketAddr> tcp, udp;
    SocketAddr listen;
    std::optional<std::string> want;
    const char* state;  // with mapping on
  } cases[] = {
      {"public address over both mappings", "mesh.example:7000", at("11.22.33.1:4100"),
       at("11.22.33.1:4101"), at("10.0.0.2:4100"), "mesh.example:7000", "active"},
      {"both mappings", std::nullopt, at("11.22.33.1:4100"), at("11.22.33.1:4101"),
       at("0.0.0.0:4100"), "11.22.33.1:4100", "active"},
      {"only TCP, concrete bind", std::nullopt, at("11.22.33.1:4100"), none, at("10.0.0.2:4100"),
       "10.0.0.2:4100", "partial"},
      {"only UDP, wildcard bind", std::nullopt, none, at("11.22.33.1:4101"), at("0.0.0.0:4100"),
       std::nullopt, "partial"},
      {"nothing, IPv6 bind", std::nullopt, none, none, at("[::1]:4100"), "[::1]:4100",
       "unavailable"},
      {"nothing, IPv6 wildcard", std::nullopt, none, none, at("[::]:4100"), std::nullopt,
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_enrollment_endpoint(c.public_addr, c.tcp, c.udp, c.listen), c.want);
    EXPECT_EQ(port_mapping_state(true, c.tcp, c.udp), c.state);
    EXPECT_EQ(port_mapping_state(false, c.tcp, c.udp), "disabled");
  }
}

// `up --enroll` in the lab's LAN behind Debian's miniupnpd: the gateway
// forwards the enrollment TCP port (and the node's UDP port) while the node
// runs, invites name the mapped address, and the stop removes the mapping.
class EnrollmentPortMappingLab : public test::CommandProcessTest {
 protected:
  // The gateway's TCP entry forwarding to the LAN host's `port`, or empty.
  std::string tcp_entry(const GatewayLab& lab, uint16_t port) {
    std::istringstream listed(lab.run_in(lab.lan(), "upnpc -l"));
    const std::string target = std::string("->") + GatewayLab::kLanIp + ":" + std::to_string(port);
    for (std::string line; std::getline(listed, line);) {
      if (line.find(" TCP ") != std::string::npos && line.find(target) != std::string::npos) {
        return line;
      }
    }
    return {};
  }
};

TEST_F(EnrollmentPortMappingLab, GatewayForwardsTheEnrollmentPortWhileUpRuns) {
  if (auto why = GatewayLab::unavailable()) GTEST_SKIP() << "gateway lab: " << *why;
  GatewayLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto up = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.lan(), ZEV_EDEV_BINARY, "up",
                               "--state-dir", home_ / "owner", "--bind",
                               std::string(GatewayLab::kLanIp) + ":0", "--enroll"},
      env_);
  auto line = up->read_line();
  ASSERT_TRUE(line.has_value()) << lab.daemon_log();
  const nlohmann::json ready = nlohmann::json::parse(*line);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  const nlohmann::json& e = ready["enrollment"];
  EXPECT_EQ(e["port_mapping"], "active") << e.dump() << "\n" << lab.daemon_log();
  ASSERT_TRUE(e["mapped_tcp"].is_string()) << e.dump();
  ASSERT_TRUE(e["mapped_udp"].is_string()) << e.dump();
  const SocketAddr tcp = at(e["mapped_tcp"].get<std::string>().c_str());
  EXPECT_EQ(tcp.ip_string(), GatewayLab::kExternalIp);
  EXPECT_EQ(at(e["mapped_udp"].get<std::string>().c_str()).ip_string(), GatewayLab::kExternalIp);
  // Invites carry the gateway's address, not the LAN one.
  EXPECT_EQ(e["endpoint"], e["mapped_tcp"]);
  const uint16_t port = at(e["listen"].get<std::string>().c_str()).port;
  const std::string entry = tcp_entry(lab, port);
  EXPECT_NE(entry.find(std::to_string(tcp.port) + "->"), std::string::npos)
      << lab.run_in(lab.lan(), "upnpc -l");

  up->send_signal(SIGTERM);
  EXPECT_EQ(up->wait_exit(30s), 0);
  up.reset();
  EXPECT_EQ(tcp_entry(lab, port), "") << lab.run_in(lab.lan(), "upnpc -l");
}

}  // namespace enrollment_responder_test
}  // namespace zev
