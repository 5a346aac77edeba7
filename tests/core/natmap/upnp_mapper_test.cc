#include "core/natmap/upnp_mapper.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/natmap/nat_pmp.h"
#include "core/natmap/sequential_port_mapper.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "tests/core/natmap/gateway_lab_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::eventually;
using testing::GatewayLab;
using testing::GatewayLabOptions;

const SocketAddr kLan = SocketAddr::v4({10, 77, 1, 2}, 0);

TEST(UpnpMapperTest, NonRoutableLanAddressIsWarnedAboutOnce) {
  struct Case {
    SocketAddr ip;
    bool warns;
  } cases[] = {
      {SocketAddr::v4({127, 0, 0, 1}, 0), true},
      {SocketAddr::v4({127, 9, 9, 9}, 0), true},
      {SocketAddr::v4({0, 0, 0, 0}, 0), true},
      {SocketAddr::v6({}, 0), true},
      {SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), true},
      {SocketAddr::v4({192, 168, 1, 20}, 0), false},
      {SocketAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.ip_string());
    LogCapture logs;
    UpnpMapper mapper(c.ip, false);
    const size_t n = logs.count(
        "UpnpMapper::new given a non-routable LAN IP; the IGD will likely reject AddPortMapping and any "
        "mapping would route nowhere");
    EXPECT_EQ(n, c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(logs.records()[0].field("local_ip"), c.ip.ip_string());
    }
    EXPECT_FALSE(mapper.cached_gateway().has_value());
  }
}

// Against Debian's miniupnpd in network namespaces; the test process's
// runtime lives in the LAN. The mappers' deadline runs on a manual clock:
// the lab checks what the gateway answers, and a loaded machine could hold
// a search and twenty SOAP requests past 2 s of real time. The one test of
// the deadline moves the clock itself.
struct UpnpLabTest : ::testing::Test {
  ManualClock clock;
  std::unique_ptr<GatewayLab> lab;
  std::unique_ptr<Runtime> rt;

  void start(GatewayLabOptions options = {}) {
    if (auto why = GatewayLab::unavailable()) GTEST_SKIP() << "gateway lab: " << *why;
    lab = std::make_unique<GatewayLab>(std::move(options));
    ASSERT_TRUE(lab->ok()) << lab->error();
    ASSERT_TRUE(lab->enter_lan());
    rt = testing::make_runtime(2);
  }
  void TearDown() override {
    if (rt) rt->stop();
    rt.reset();
    lab.reset();
  }

  std::string probe(PortMapper& m) {
    auto r = *rt->block_on([&]() -> asio::awaitable<Status<PortMapError>> { co_return co_await m.probe(); });
    return r.ok() ? "ok" : r.error().message();
  }
  PortMapResult install(PortMapper& m, uint16_t port, Duration ttl = seconds(3600)) {
    return *rt->block_on([&]() -> asio::awaitable<PortMapResult> { co_return co_await m.install(port, ttl); });
  }
  PortMapResult renew(PortMapper& m, PortMapping mapping) {
    return *rt->block_on([&]() -> asio::awaitable<PortMapResult> { co_return co_await m.renew(mapping); });
  }
  void remove(PortMapper& m, PortMapping mapping) {
    auto r = rt->block_on([&]() -> asio::awaitable<void> { co_await m.remove(mapping); });
    ASSERT_TRUE(r.ok());
  }
  // The gateway's own list, read with miniupnpc's upnpc from the LAN.
  std::string upnpc_list() { return lab->upnpc("-l"); }
  static std::string entry(const PortMapping& m) {
    return std::to_string(m.external.port) + "->10.77.1.2:" + std::to_string(m.internal_port);
  }
};

TEST_F(UpnpLabTest, IgdV2UsesAddAnyPortMapping) {
  start();
  UpnpMapper mapper(kLan, false, clock);
  ASSERT_EQ(probe(mapper), "ok");
  ASSERT_TRUE(mapper.cached_gateway().has_value());
  EXPECT_EQ(mapper.cached_gateway()->service_type, kWanIpConnection2);
  auto m = install(mapper, 4000);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->external.ip_string(), GatewayLab::kExternalIp);
  EXPECT_EQ(m->ttl, seconds(3600));
  EXPECT_EQ(m->protocol, PortMapProtocol::Upnp);
  const std::string listed = upnpc_list();
  EXPECT_NE(listed.find(entry(*m)), std::string::npos) << listed;
  EXPECT_NE(listed.find("'skavrelin-mesh'"), std::string::npos) << listed;

  // Renewals keep the one mapping on its port.
  for (int i = 0; i < 3; ++i) {
    auto r = renew(mapper, *m);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->external, m->external);
  }
  const std::string again = upnpc_list();
  EXPECT_EQ(again.find("UDP"), again.rfind("UDP")) << again;

  remove(mapper, *m);
  EXPECT_EQ(upnpc_list().find(entry(*m)), std::string::npos);
  EXPECT_TRUE(mapper.cached_gateway().has_value());
  // Removing what is gone already says nothing and keeps the gateway.
  remove(mapper, *m);
  EXPECT_TRUE(mapper.cached_gateway().has_value());
}

// IGDv2: our lapsed port went to another host, so AddAnyPortMapping grants
// another one. The old port is deleted only while it is still ours; here it
// is theirs and stays.
TEST_F(UpnpLabTest, RenewOntoAnotherPortLeavesAnotherHostsMappingAlone) {
  GatewayLabOptions open;
  open.secure_mode = false;  // lets upnpc map for another LAN host, and lets us delete it
  start(open);
  UpnpMapper mapper(kLan, false, clock);
  ASSERT_EQ(probe(mapper), "ok");
  auto m = install(mapper, 4300);
  ASSERT_TRUE(m.ok()) << m.error().message();
  remove(mapper, *m);
  const std::string port = std::to_string(m->external.port);
  const std::string theirs = port + "->10.77.1.3:5999";
  lab->upnpc("-a 10.77.1.3 5999 " + port + " UDP");
  ASSERT_NE(upnpc_list().find(theirs), std::string::npos);
  auto moved = renew(mapper, *m);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_NE(moved->external.port, m->external.port);
  const std::string listed = upnpc_list();
  EXPECT_NE(listed.find(theirs), std::string::npos) << listed;
  EXPECT_NE(listed.find(entry(*moved)), std::string::npos) << listed;
}

TEST_F(UpnpLabTest, IgdV1FallsBackToAddPortMappingOnRandomPorts) {
  GatewayLabOptions v1;
  v1.force_igd_desc_v1 = true;
  v1.secure_mode = false;  // lets upnpc map a port for another LAN host below
  start(v1);
  UpnpMapper mapper(kLan, false, clock);
  ASSERT_EQ(probe(mapper), "ok");
  EXPECT_EQ(mapper.cached_gateway()->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
  auto m = install(mapper, 4100);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_GE(m->external.port, kIgdRandomPortLow);
  EXPECT_LE(m->external.port, kIgdRandomPortHigh);
  EXPECT_NE(upnpc_list().find(entry(*m)), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    auto r = renew(mapper, *m);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->external, m->external);
  }

  // Another host takes our external port after it lapsed: the renewal moves
  // to a fresh port and leaves theirs alone.
  remove(mapper, *m);
  const std::string port = std::to_string(m->external.port);
  const std::string theirs = port + "->10.77.1.3:5999";
  lab->upnpc("-a 10.77.1.3 5999 " + port + " UDP");
  ASSERT_NE(upnpc_list().find(theirs), std::string::npos);
  auto moved = renew(mapper, *m);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_NE(moved->external.port, m->external.port);
  const std::string listed = upnpc_list();
  EXPECT_NE(listed.find(theirs), std::string::npos) << listed;
  EXPECT_NE(listed.find(entry(*moved)), std::string::npos) << listed;
}

TEST_F(UpnpLabTest, RefusalsFromTheGatewaysRules) {
  // Port 80 is outside the allowed internal range. AddPortMapping is refused
  // outright; AddAnyPortMapping finds no allowed port.
  struct Case {
    const char* name;
    bool v1;
    const char* denied;
  } cases[] = {
      {"IGDv1", true, "refused: action-not-authorized"},
      {"IGDv2", false, "refused: no-ports-available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayLabOptions options;
    options.force_igd_desc_v1 = c.v1;
    // Nothing is ever mapped here, so later cases only restart the daemon.
    if (lab) {
      ASSERT_TRUE(lab->restart(options)) << lab->error();
    } else {
      start(options);
      if (HasFatalFailure() || IsSkipped()) return;
    }
    UpnpMapper mapper(kLan, false, clock);
    ASSERT_EQ(probe(mapper), "ok");
    auto denied = install(mapper, 80);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message(), c.denied);
    // A failed install forgets the gateway; the next operation searches again.
    EXPECT_FALSE(mapper.cached_gateway().has_value());
    auto zero = install(mapper, 0);
    EXPECT_EQ(zero.error().message(), "transport: zero port invalid");

    // Secure mode: mappings for another LAN host are refused.
    UpnpMapper other(SocketAddr::v4({10, 77, 1, 9}, 0), false, clock);
    auto foreign = install(other, 4000);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().kind, PortMapError::Kind::Refused) << foreign.error().message();
    EXPECT_EQ(upnpc_list().find("->10.77.1."), std::string::npos);
  }
}

TEST_F(UpnpLabTest, NoGatewayIsUnavailableAndSearchesAgain) {
  GatewayLabOptions off;
  off.upnp = false;
  start(off);
  UpnpMapper mapper(kLan, false, clock);
  EXPECT_EQ(probe(mapper), "unavailable");
  EXPECT_FALSE(mapper.cached_gateway().has_value());
  ASSERT_TRUE(lab->restart({})) << lab->error();
  EXPECT_EQ(probe(mapper), "ok");
}

// A gateway found by the search that then stops answering its control URL:
// the 2 s deadline ends the probe and the cached gateway is dropped.
TEST_F(UpnpLabTest, GatewayThatStopsAnsweringTimesOutAndIsForgotten) {
  start();
  // Shared with the probe below, which may outlive a failed assertion.
  auto mapper = std::make_shared<UpnpMapper>(kLan, false, clock);
  ASSERT_EQ(probe(*mapper), "ok");
  ASSERT_TRUE(mapper->cached_gateway().has_value());
  int status = 0;
  lab->run_in(lab->gateway(),
              "nft add table inet silence && nft add chain inet silence input "
              "\"{ type filter hook input priority 0; }\" && "
              "nft add rule inet silence input meta l4proto tcp counter drop",
              &status);
  ASSERT_EQ(status, 0);
  auto probing = spawn(*rt, [mapper]() -> asio::awaitable<std::string> {
    auto r = co_await mapper->probe();
    co_return r.ok() ? std::string("ok") : r.error().message();
  });
  // The probe waits on the silent gateway once its first segment is dropped.
  const auto dropped = [&] {
    const std::string rule = lab->run_in(lab->gateway(), "nft list chain inet silence input");
    const size_t at = rule.find("counter packets ");
    return at != std::string::npos && rule.compare(at, 18, "counter packets 0 ") != 0;
  };
  ASSERT_TRUE(eventually(dropped, seconds(20)));
  ASSERT_TRUE(clock.wait_for_sleepers(1, milliseconds(5000)));
  clock.advance(kUpnpDeadline - milliseconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, milliseconds(1000)));
  EXPECT_FALSE(probing.is_finished());
  clock.advance(milliseconds(1));
  auto r = probing.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "timeout");
  EXPECT_FALSE(mapper->cached_gateway().has_value());
}

TEST_F(UpnpLabTest, ADatagramFromTheWanReachesTheMappedPort) {
  start();
  // The node's socket in the LAN.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);

  UpnpMapper mapper(kLan, false, clock);
  ASSERT_EQ(probe(mapper), "ok");
  auto m = install(mapper, port);
  ASSERT_TRUE(m.ok()) << m.error().message();
  lab->run_in(lab->wan(), "echo -n hello-from-wan | socat -u - UDP4-SENDTO:" + m->external.to_string());
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[64] = {};
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello-from-wan");
  close(fd);
}

TEST_F(UpnpLabTest, SequentialMapperFailsOverBetweenTheTwoProtocols) {
  start();
  auto upnp = std::make_unique<UpnpMapper>(kLan, false, clock);
  auto pmp = std::make_unique<NatPmp>(ByteArray<4>{10, 77, 1, 1}, false);
  SequentialPortMapper seq(std::move(upnp), std::move(pmp));
  ASSERT_EQ(probe(seq), "ok");
  EXPECT_EQ(seq.active(), PortMapProtocol::NatPmp);
  auto first = install(seq, 4200);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->protocol, PortMapProtocol::NatPmp);
  remove(seq, *first);

  // NAT-PMP switched off: the install fails over to UPnP.
  GatewayLabOptions no_pmp;
  no_pmp.nat_pmp = false;
  ASSERT_TRUE(lab->restart(no_pmp)) << lab->error();
  auto second = install(seq, 4200);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->protocol, PortMapProtocol::Upnp);
  EXPECT_EQ(seq.active(), PortMapProtocol::Upnp);
  EXPECT_NE(upnpc_list().find(entry(*second)), std::string::npos);
  remove(seq, *second);

  // Then UPnP off and NAT-PMP back: failover the other way, probing first.
  GatewayLabOptions no_upnp;
  no_upnp.upnp = false;
  ASSERT_TRUE(lab->restart(no_upnp)) << lab->error();
  auto third = install(seq, 4200);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->protocol, PortMapProtocol::NatPmp);
  EXPECT_EQ(seq.active(), PortMapProtocol::NatPmp);
  remove(seq, *third);
}

}  // namespace
}  // namespace zev
