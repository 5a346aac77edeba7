#include "tests/core/natmap/gateway_lab_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/runtime_support.h"

namespace zev::testing {
namespace {

// Whether the namespace of process `pid` has interface `ifname` in the SSDP
// multicast group (239.255.255.250), read from its /proc/<pid>/net/igmp:
// a line per interface, then one per group in hex as the kernel stores it.
bool in_ssdp_group(pid_t pid, const std::string& ifname) {
  char group[9] = {};
  std::snprintf(group, sizeof group, "%08X", htonl(0xEFFFFFFAu));
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/igmp");
  bool on_interface = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] != '\t') {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      on_interface = name == ifname;
    } else if (on_interface && line.find(group) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> GatewayLab::unavailable() {
  return netns_unavailable({"/usr/sbin/ip", "/usr/sbin/nft", "/usr/sbin/miniupnpd"});
}

GatewayLab::GatewayLab(GatewayLabOptions options) : options_(std::move(options)) {
  // One lab at a time on the machine: several miniupnpd starting at once
  // under a parallel ctest missed their ready deadline.
  lab_lock_ = open("/tmp/zev-gateway-lab.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lab_lock_ >= 0) {
    while (flock(lab_lock_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ns_ = "zv" + std::to_string(getpid()) + "x";
  std::ostringstream s;
  const std::string l = lan(), g = gateway(), w = wan();
  // One `ip -batch` per namespace: under load every process start costs,
  // and a dozen single commands took seconds.
  s << "set -e\n"
    << "ip -b - <<EOF\nnetns add " << l << "\nnetns add " << g << "\nnetns add " << w << "\nEOF\n"
    << "ip -n " << l << " -b - <<EOF\n"
    << "link set lo up\n"
    << "link add l0 type veth peer name g0 netns " << g << "\n"
    << "addr add " << kLanIp << "/24 dev l0\n"
    << "link set l0 up\n"
    << "route add default via " << kGatewayLanIp << "\n"
    << "EOF\n"
    << "ip -n " << g << " -b - <<EOF\n"
    << "link set lo up\n"
    << "link add g1 type veth peer name w0 netns " << w << "\n"
    << "addr add " << kGatewayLanIp << "/24 dev g0\n"
    << "addr add " << kExternalIp << "/24 dev g1\n"
    << "link set g0 up\n"
    << "link set g1 up\n"
    << "EOF\n"
    << "ip -n " << w << " -b - <<EOF\n"
    << "link set lo up\n"
    << "addr add " << kWanIp << "/24 dev w0\n"
    << "link set w0 up\n"
    << "EOF\n"
    << "ip netns exec " << g << " sh -c 'sysctl -qw net.ipv4.ip_forward=1 && nft -f " << (dir_ / "gateway.nft")
    << "'\n";
  // The chains miniupnpd fills: filter and nat hooks jump to them.
  write_text(dir_ / "gateway.nft",
             "table inet filter {\n"
             "  chain forward { type filter hook forward priority 0; policy drop;\n"
             "    ct state established,related accept; iifname \"g0\" accept; jump miniupnpd; }\n"
             "  chain miniupnpd { }\n"
             "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
             "    jump prerouting_miniupnpd; }\n"
             "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
             "    oifname \"g1\" masquerade; jump postrouting_miniupnpd; }\n"
             "  chain prerouting_miniupnpd { }\n"
             "  chain postrouting_miniupnpd { }\n"
             "}\n");
  write_text(dir_ / "build.sh", s.str(), 0700);
  int status = 0;
  const std::string out = capture_command("sh " + (dir_ / "build.sh") + " 2>&1", &status);
  built_ = true;
  if (status != 0) {
    error_ = "building the namespaces failed: " + out;
    return;
  }
  if (!start_daemon()) return;
}

GatewayLab::~GatewayLab() {
  leave_lan();
  stop_daemon();
  if (built_) {
    int status = 0;
    capture_command("printf 'netns del %s\\n' " + lan() + " " + gateway() + " " + wan() +
                        " | ip -force -b - 2>/dev/null",
                    &status);
  }
  if (lab_lock_ >= 0) close(lab_lock_);
}

bool GatewayLab::start_daemon() {
  std::ostringstream conf;
  conf << "ext_ifname=g1\n"
       << "listening_ip=g0\n"
       << "http_port=" << kHttpPort << "\n"
       << "enable_natpmp=" << (options_.nat_pmp ? "yes" : "no") << "\n"
       << "enable_upnp=" << (options_.upnp ? "yes" : "no") << "\n"
       << "secure_mode=" << (options_.secure_mode ? "yes" : "no") << "\n"
       << "force_igd_desc_v1=" << (options_.force_igd_desc_v1 ? "yes" : "no") << "\n"
       << "system_uptime=yes\n"
       << "ipv6_disable=yes\n"
       << "lease_file=" << (dir_ / "upnp.leases") << "\n"
       << "minissdpdsocket=" << (dir_ / "no-minissdpd.sock") << "\n"
       << "uuid=4dc6593a-59a0-4ce3-8bc4-8aa91a5d0001\n";
  for (const auto& rule : options_.permission_rules) conf << rule << "\n";
  write_text(dir_ / "miniupnpd.conf", conf.str());
  std::remove((dir_ / "miniupnpd.log").c_str());

  const std::string g = gateway();
  const std::string conf_path = dir_ / "miniupnpd.conf";
  const std::string pid_path = dir_ / "miniupnpd.pid";
  const std::string log_path = dir_ / "miniupnpd.log";
  const pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl("/usr/sbin/ip", "ip", "netns", "exec", g.c_str(), "/usr/sbin/miniupnpd", "-d", "-f",
          conf_path.c_str(), "-P", pid_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  daemon_ = pid;
  // Ready once it listens for both protocols it was asked to serve. It
  // reports its HTTP port before it joins the SSDP group, and a search in
  // between goes unanswered: UPnP is up once the gateway's LAN side is in
  // the group too.
  const bool ready = eventually(
      [&] {
        const std::string log = daemon_log();
        const bool upnp_up = !options_.upnp || (log.find("HTTP listening on port") != std::string::npos &&
                                                in_ssdp_group(daemon_, "g0"));
        const bool pmp_up = !options_.nat_pmp || log.find("Listening for NAT-PMP") != std::string::npos;
        return upnp_up && pmp_up;
      },
      std::chrono::seconds(10));
  if (!ready) {
    error_ = "miniupnpd did not come up: " + daemon_log();
    return false;
  }
  return true;
}

void GatewayLab::stop_daemon() {
  if (daemon_ <= 0) return;
  // Killed outright: a SIGTERM keeps its rules and leases all the same, and
  // one busy walking every port for a refused NAT-PMP request reads no signal
  // for many seconds.
  kill(daemon_, SIGKILL);
  int status = 0;
  while (waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
  }
  daemon_ = -1;
}

bool GatewayLab::restart(GatewayLabOptions options) {
  stop_daemon();
  options_ = std::move(options);
  error_.clear();
  return start_daemon();
}

std::string GatewayLab::daemon_log() const {
  std::ifstream in(dir_ / "miniupnpd.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool GatewayLab::enter_lan() { return home_.enter(lan()); }

void GatewayLab::leave_lan() { home_.leave(); }

std::string GatewayLab::root_desc_url() {
  std::string url = "http://";
  url += kGatewayLanIp;
  url += ':';
  url += std::to_string(kHttpPort);
  url += "/rootDesc.xml";
  return url;
}

std::string GatewayLab::upnpc(const std::string& args) const {
  return run_in(lan(), "upnpc -u " + root_desc_url() + " " + args);
}

std::string GatewayLab::run_in(const std::string& ns, const std::string& command, int* status) const {
  return run_in_netns(ns, command, status);
}

}  // namespace zev::testing
