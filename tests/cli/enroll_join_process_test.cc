// A mesh formed from the command line alone: `up --enroll`, `invite create`,
// `join <token>` on a device, then `up` on the device as that member.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "cli/subnet_key_file.h"
#include "core/channels/token_chain.h"
#include "core/relay/relay_serve_state.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/socket_addr.h"
#include "sdk/enrollment/session.h"
#include "support/build_paths.h"
#include "support/runtime_support.h"
#include "support/silent_flood.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::SilentFlood;

class EnrollJoinProcess : public test::CommandProcessTest {
 protected:
  // Starts `up` (bound to loopback unless `args` name a bind) and returns
  // its ready event.

  // A relay, an enroller registered with it and an invite that names no
  // address; then, while the flood `start_flood` makes runs and once it has
  // been seen closed, a device joins through the relay within its default
  // wait. The file limit first makes room for `flood` connections; the
  // relay and the nodes inherit it.
  void join_through_flooded_relay(size_t flood,
                                  const std::function<std::unique_ptr<SilentFlood>(const SocketAddr&)>& start_flood) {
    const rlim_t files = flood + 2048;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_max, files) << "the flood needs " << files << " open files";
    lim.rlim_cur = std::max(lim.rlim_cur, files);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    std::unique_ptr<test::ChildProcess> relay;
    const std::string relay_addr = start_relay(relay);
    const std::optional<SocketAddr> relay_at = SocketAddr::parse(relay_addr);
    ASSERT_TRUE(relay_at) << relay_addr;
    const std::string owner_dir = home_ / "owner";
    std::unique_ptr<test::ChildProcess> owner;
    nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--bind", "0.0.0.0:0", "--enroll",
                                            "--no-port-mapping", "--relay", relay_addr});
    ASSERT_EQ(ready["event"], "ready");
    ASSERT_EQ(ready["enrollment"]["relay_state"], "registered") << ready.dump();
    nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
    ASSERT_TRUE(invite.contains("token"));
    EXPECT_EQ(invite["endpoint"], nullptr);
    {
      std::unique_ptr<SilentFlood> running = start_flood(*relay_at);
      ASSERT_TRUE(testing::eventually([&] { return running->ramped() && running->reopened() > 0; }));
      nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", home_ / "device", "--yes"});
      EXPECT_EQ(joined["state"], "joined") << last_out_;
      EXPECT_EQ(joined["enroll_path"], "relay");
    }
    stop(owner);
    stop(relay);
  }
};

TEST_F(EnrollJoinProcess, ADeviceJoinsAndRunsAsTheMember) {
  const std::string owner_dir = home_ / "owner";
  const std::string device_dir = home_ / "device";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"});
  ASSERT_EQ(ready["event"], "ready");
  const std::string endpoint = ready["enrollment"]["endpoint"];

  nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  ASSERT_TRUE(invite.contains("token"));
  EXPECT_EQ(invite["endpoint"], endpoint);

  nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
  EXPECT_EQ(joined["state"], "joined");
  EXPECT_EQ(joined["enroll_path"], "direct");
  EXPECT_EQ(joined["attached"], true);
  EXPECT_EQ(joined["trust_domain"], ready["trust_domain"]);
  const std::string device = joined["device"];

  // A bearer token joins once.
  auto again = run({"join", invite["token"], "--state-dir", home_ / "second", "--yes"});
  EXPECT_NE(again.exit_code, 0) << again.out;

  std::unique_ptr<test::ChildProcess> member;
  nlohmann::json member_ready = start_up(member, {"--state-dir", device_dir});
  ASSERT_EQ(member_ready["event"], "ready");
  EXPECT_EQ(member_ready["entity_id"], device);
  EXPECT_EQ(member_ready["psk_source"], "joined");
  EXPECT_EQ(member_ready["trust_domain"], ready["trust_domain"]);
  EXPECT_EQ(member_ready["joined"]["attached"], true);
  EXPECT_EQ(member_ready["joined"]["contact"], endpoint);

  nlohmann::json status = run_json({"invite", "status", "--state-dir", owner_dir});
  ASSERT_EQ(status["offers"].size(), 1u);
  EXPECT_EQ(status["offers"][0]["state"], "issued");
  EXPECT_EQ(status["offers"][0]["subject"], device);

  stop(member);
  stop(owner);
}

// Idle connections from one address take only that address's few sessions
// of the enroller: a device on another address joins while they stay open,
// opened again as soon as the enroller closes them (as an attacker keeping
// enrollment shut would), longer than the enroller's own session deadline.
TEST_F(EnrollJoinProcess, IdleConnectionsFromOneAddressLeaveEnrollmentOpen) {
  const std::string owner_dir = home_ / "owner";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"});
  ASSERT_EQ(ready["event"], "ready");
  const std::optional<SocketAddr> enroller =
      SocketAddr::parse(ready["enrollment"]["endpoint"].get<std::string>());
  ASSERT_TRUE(enroller) << ready.dump();
  nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  ASSERT_TRUE(invite.contains("token"));

  const SilentFlood flood(*enroller, std::vector<SocketAddr>(300, SocketAddr::v4({127, 0, 0, 2}, 0)));
  nlohmann::json joined =
      run_json({"join", invite["token"], "--state-dir", home_ / "device", "--yes"});
  EXPECT_EQ(joined["state"], "joined") << last_out_;
  stop(owner);
}

// Silent connections from many addresses, opened again as soon as they are
// cut, never keep out a device that speaks at once, within join's default
// wait: not from the 24 addresses of one /24 at 8 each, not one from each of
// 300 /24s, and not when the device is inside the flooded /24 itself (it
// comes from 127.0.0.1).
TEST_F(EnrollJoinProcess, SilentConnectionsFromManyAddressesLeaveEnrollmentOpen) {
  // The enroller's first-message deadline, over which the floods ramp up.
  const auto first_message_deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(kEnrollmentFirstMessageTimeout);
  const std::string owner_dir = home_ / "owner";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"});
  ASSERT_EQ(ready["event"], "ready");
  const std::optional<SocketAddr> enroller =
      SocketAddr::parse(ready["enrollment"]["endpoint"].get<std::string>());
  ASSERT_TRUE(enroller) << ready.dump();

  auto per_address = [](uint8_t site, int addresses, int each) {
    std::vector<SocketAddr> out;
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < each; ++i) out.push_back(SocketAddr::v4({127, 0, site, uint8_t(2 + a)}, 0));
    }
    return out;
  };
  std::vector<SocketAddr> many_sites;
  for (int i = 0; i < 300; ++i) {
    many_sites.push_back(SocketAddr::v4({127, uint8_t(1 + i / 200), uint8_t(i % 200), 1}, 0));
  }
  struct Case {
    const char* name;
    std::vector<SocketAddr> silent;
  };
  const Case cases[] = {
      {"8 from each of 24 addresses of another /24", per_address(9, 24, 8)},
      {"one from each of 300 /24s", many_sites},
      {"8 from each of 24 addresses of the device's /24", per_address(0, 24, 8)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
    ASSERT_TRUE(invite.contains("token"));
    SilentFlood flood(*enroller, c.silent, first_message_deadline);
    // The enroller is full once the flood has ramped up and has seen it
    // close one connection.
    ASSERT_TRUE(testing::eventually([&] { return flood.ramped() && flood.reopened() > 0; }));
    nlohmann::json joined = run_json(
        {"join", invite["token"], "--state-dir", home_ / ("device" + std::to_string(n++)), "--yes"});
    EXPECT_EQ(joined["state"], "joined") << last_out_;
  }
  stop(owner);
}

// A loopback port held by a TCP socket that never listens: connections to
// it are refused, and nothing answers datagrams sent to it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The device reaches its enroller through `relay serve` when the token
// names no address, and when the address it names refuses: it redeems and
// attaches through the relay, and later runs as the member the same way.
TEST_F(EnrollJoinProcess, ThroughTheRelayWhenNoAddressServes) {
  std::unique_ptr<test::ChildProcess> relay;
  const std::string relay_addr = start_relay(relay);

  const std::string owner_dir = home_ / "owner";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--bind", "0.0.0.0:0", "--enroll",
                                          "--no-port-mapping", "--relay", relay_addr});
  ASSERT_EQ(ready["event"], "ready");
  ASSERT_EQ(ready["enrollment"]["relay_state"], "registered") << ready.dump();

  const RefusingPort dead;
  struct Case {
    const char* name;
    std::vector<std::string> invite_args;
    nlohmann::json address;  // the token's and the bundle's address
  };
  const Case cases[] = {
      {"the enroller names no address", {}, nullptr},
      {"the named address refuses", {"--addr", dead.text()}, dead.text()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> create = {"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"};
    create.insert(create.end(), c.invite_args.begin(), c.invite_args.end());
    nlohmann::json invite = run_json(create);
    EXPECT_EQ(invite["endpoint"], c.address);
    EXPECT_EQ(invite["relay"], relay_addr);

    const std::string device_dir = home_ / ("device" + std::to_string(n++));
    nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
    EXPECT_EQ(joined["state"], "joined") << last_out_;
    EXPECT_EQ(joined["enroll_path"], "relay");
    EXPECT_EQ(joined["attach_path"], "relay");
    EXPECT_EQ(joined["contact"], c.address);
    EXPECT_EQ(joined["relay"], relay_addr);

    std::unique_ptr<test::ChildProcess> member;
    nlohmann::json member_ready = start_up(member, {"--state-dir", device_dir});
    ASSERT_EQ(member_ready["event"], "ready");
    EXPECT_EQ(member_ready["joined"]["attached"], true) << member_ready.dump();
    EXPECT_EQ(member_ready["joined"]["path"], "relay");
    stop(member);
  }

  stop(owner);
  stop(relay);
}

// Silent connections from one address, as many as the relay has TCP
// permits and a few more to refill them, opened again as the relay closes
// them, take only that address's share of the relay's TCP side: a device
// elsewhere joins through the relay meanwhile, within its default wait.
TEST_F(EnrollJoinProcess, ARelayFloodedFromOneAddressStillCarriesAJoin) {
  constexpr size_t kFlood = RelayConfig{}.tcp_connection_permits + 108;
  join_through_flooded_relay(kFlood, [&](const SocketAddr& relay_at) {
    // Spread over the relay's opening deadline, which held each silent
    // connection's permit before the first-byte deadline.
    return std::make_unique<SilentFlood>(
        relay_at, std::vector<SocketAddr>(kFlood, SocketAddr::v4({127, 0, 7, 7}, 0)),
        std::chrono::duration_cast<std::chrono::milliseconds>(kRelayOpeningDeadline));
  });
}

// Tunnels that send their opening once and never prove themselves, as many
// as the relay has TCP places (a host's share from each of 128 addresses in
// 16 /24s, each of its own /16) and a host's share more from a 17th /24 to
// refill them, opened again as the relay closes them. The unproven ones give
// way to the join's two streams (the device's splice request and the
// enroller's dial-back), which get through within join's default wait.
TEST_F(EnrollJoinProcess, ARelayFloodedWithUnprovenTunnelsStillCarriesAJoin) {
  constexpr size_t kSites = 16;
  constexpr size_t kHostsPerSite = 8;
  static_assert(kSites * kHostsPerSite * kRelayTcpConnectionsPerHost == RelayConfig{}.tcp_connection_permits);
  constexpr size_t kFlood = (kSites * kHostsPerSite + 1) * kRelayTcpConnectionsPerHost;
  std::vector<SocketAddr> sources;
  for (size_t site = 0; site < kSites; ++site) {
    for (size_t host = 1; host <= kHostsPerSite; ++host) {
      for (size_t i = 0; i < kRelayTcpConnectionsPerHost; ++i) {
        sources.push_back(SocketAddr::v4({127, uint8_t(16 + site), 0, uint8_t(host)}, 0));
      }
    }
  }
  for (size_t i = 0; i < kRelayTcpConnectionsPerHost; ++i) sources.push_back(SocketAddr::v4({127, 40, 0, 1}, 0));
  ASSERT_EQ(sources.size(), kFlood);
  const ByteArray<kRelayOpeningSize> opening = encode_relay_opening(TcpOpeningKind::Tunnel, {});
  join_through_flooded_relay(kFlood, [&](const SocketAddr& relay_at) {
    // Spread over the proof deadline, as a steady attacker's would be.
    return std::make_unique<SilentFlood>(
        relay_at, std::move(sources),
        std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTunnelProofDeadline),
        Bytes(opening.begin(), opening.end()));
  });
}

// A subnet invite: the member starts with its delegated leaf active at the
// enroller, which verifies the subnet and admits it; the leaf is far from
// expiry, so nothing is renewed. The grant's topology epoch is not 0, and
// the enroller still holds the session `join` made when the member starts.
TEST_F(EnrollJoinProcess, AMemberOfASubnetIsAdmittedByItsEnroller) {
  auto keypair = [](uint8_t v) {
    ByteArray<32> seed;
    seed.fill(v);
    return EntityKeypair::from_secret(seed);
  };
  const EntityKeypair authority = keypair(0x41);
  const EntityKeypair issuer = keypair(0x42);
  auto write_file = [&](const std::string& name, ByteSpan bytes) {
    const std::string path = home_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
  };
  auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), *SubnetId::parse("3.9"),
                                        2, issuer.entity_id(), 1 | 2, 1,
                                        unix_secs(std::chrono::system_clock::now()) - 60, 86400);
  ASSERT_TRUE(grant.ok());
  const std::string grant_path = write_file("issuer.grant", grant->encode());
  const std::string key_path =
      write_file("issuer.toml", SubnetAuthorityKeyFile::of(issuer, std::nullopt).encode().span());

  const std::string owner_dir = home_ / "owner";
  const std::string device_dir = home_ / "device";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping",
                                          "--subnet-issuer-grant", grant_path,
                                          "--subnet-issuer-key", key_path});
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h",
                                    "--subnet", "3.9.1", "--subnet-rights", "attach,route"});
  ASSERT_TRUE(invite.contains("token")) << last_out_;
  nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
  ASSERT_EQ(joined["state"], "joined") << last_out_;

  std::unique_ptr<test::ChildProcess> member;
  nlohmann::json member_ready = start_up(member, {"--state-dir", device_dir});
  ASSERT_EQ(member_ready["event"], "ready") << member_ready.dump();
  const nlohmann::json& joined_report = member_ready["joined"];
  EXPECT_EQ(joined_report["attached"], true);
  const nlohmann::json& subnet = joined_report["subnet"];
  EXPECT_EQ(subnet["scope"], "3.9.1") << subnet.dump();
  EXPECT_EQ(subnet["rights"], "attach,route");
  EXPECT_EQ(subnet["active"], true);
  EXPECT_EQ(subnet["admitted"], true) << subnet.dump();
  EXPECT_EQ(subnet["detail"], nullptr);
  EXPECT_EQ(subnet["renewed"], false);
  EXPECT_EQ(subnet["renew_error"], nullptr);
  EXPECT_GT(subnet["expires_at"].get<uint64_t>(), unix_secs(std::chrono::system_clock::now()));
  // The relation is the verifier's active one, kept for later starts.
  std::ifstream table(device_dir + "/subnet.active.json");
  std::stringstream text;
  text << table.rdbuf();
  EXPECT_NE(text.str().find("\"3.9.1\""), std::string::npos) << text.str();

  stop(member);
  stop(owner);
}

}  // namespace
}  // namespace zev
