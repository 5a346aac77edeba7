/*
 * Builds the lab by composing one shell script and an nftables file per router in a temporary
 * directory, then running the script once. The constructor first clears what dead processes left
 * behind, and notes each namespace name before the script runs, so the destructor can also remove
 * a half-built lab. A failed build does not throw: its output is kept in the error text, which
 * callers have to check before using the lab.
 */
#include "nat_lab_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace zev::nat_test {
namespace {

// Namespaces of labs whose process died before removing them ("zn", the
// pid, "x", the lab's own suffix).
void remove_orphans() {
  std::istringstream names(testing::capture_command("ip netns list 2>/dev/null", nullptr));
  std::string line;
  while (std::getline(names, line)) {
    // The listing may put an id after the name, so the line is cut at the first space.
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with("zn")) continue;
    // For zn4242xr0 the x is found at index 6, and the four characters from index 2 are the pid,
    // 4242.
    const size_t x = name.find('x', 2);
    if (x == std::string::npos || x == 2) continue;
    const std::string digits = name.substr(2, x - 2);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only probes the process. Any error but ESRCH, such as a lack of permission, still
    // means that it exists, so its namespaces stay.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    testing::capture_command("ip netns del " + name + " 2>/dev/null", nullptr);
  }
}

// Addresses count rows from 1 while namespace names count from 0: row 0 is 10.0.1.x behind the
// router ending in r0.
std::string octet(size_t row) { return std::to_string(row + 1); }

}  // namespace

std::string_view router_kind_name(RouterKind k) {
  switch (k) {
    case RouterKind::PortPreserving: return "masquerade";
    case RouterKind::PortPreservingDnat: return "masquerade+dnat";
    case RouterKind::Random: return "masquerade random";
  }
  return "?";
}

std::optional<std::string> NatLab::unavailable() {
  return testing::netns_unavailable({"/usr/sbin/ip", "/usr/sbin/nft"});
}

// Has to agree with the address the constructor's script gives e0, as wan_ip does with w0.
SocketAddr NatLab::lan_ip(size_t row, uint16_t port) {
  return SocketAddr::v4({10, 0, static_cast<uint8_t>(row + 1), 2}, port);
}

SocketAddr NatLab::wan_ip(size_t row, uint16_t port) {
  return SocketAddr::v4({100, 64, static_cast<uint8_t>(row + 1), 2}, port);
}

NatLab::NatLab(std::vector<NatLabRow> rows) : rows_(std::move(rows)) {
  remove_orphans();
  prefix_ = "zn" + std::to_string(getpid()) + "x";
  testing::TempDir dir;
  const std::string p = public_ns();
  std::ostringstream s;
  // Stops the script at its first failing command, so that a partial build shows up in the exit
  // status.
  s << "set -e\n"
    << "ip netns add " << p << "\n";
  made_.push_back(p);
  s << "ip -n " << p << " link set lo up\n"
    << "ip -n " << p << " addr add " << kPublicIp << "/32 dev lo\n"
    << "ip netns exec " << p << " sysctl -qw net.ipv4.ip_forward=1\n";
  for (size_t k = 0; k < rows_.size(); ++k) {
    const std::string r = router_ns(k), l = lan_ns(k), o = octet(k);
    made_.push_back(r);
    made_.push_back(l);
    std::ostringstream rules;
    rules << "table ip zvnat {\n"
          << "  chain pre { type nat hook prerouting priority -100; policy accept;\n";
    // Only this kind lets a first message from outside reach the LAN node; for the others the
    // prerouting chain stays empty.
    if (rows_[k].kind == RouterKind::PortPreservingDnat) {
      rules << "    iifname \"w0\" udp dport " << rows_[k].port << " dnat to 10.0." << o << ".2:"
            << rows_[k].port << "\n";
    }
    rules << "  }\n"
          << "  chain post { type nat hook postrouting priority 100; policy accept;\n"
          << "    oifname \"w0\" masquerade" << (rows_[k].kind == RouterKind::Random ? " random" : "")
          << "\n  }\n}\n";
    const std::string rules_path = dir / ("router" + o + ".nft");
    testing::write_text(rules_path, rules.str());
    // Each link is addressed and up before the default route through it is added, since the route
    // needs a reachable next hop. The public namespace gets no route to 10.0.k.0/24, so replies
    // can return only through the router's NAT.
    s << "ip netns add " << r << "\n"
      << "ip netns add " << l << "\n"
      << "ip -n " << r << " link set lo up\n"
      << "ip -n " << l << " link set lo up\n"
      << "ip -n " << r << " link add w0 type veth peer name p" << o << " netns " << p << "\n"
      << "ip -n " << r << " addr add 100.64." << o << ".2/24 dev w0\n"
      << "ip -n " << r << " link set w0 up\n"
      << "ip -n " << p << " addr add 100.64." << o << ".1/24 dev p" << o << "\n"
      << "ip -n " << p << " link set p" << o << " up\n"
      << "ip -n " << r << " route add default via 100.64." << o << ".1\n"
      << "ip -n " << l << " link add e0 type veth peer name n0 netns " << r << "\n"
      << "ip -n " << l << " addr add 10.0." << o << ".2/24 dev e0\n"
      << "ip -n " << l << " link set e0 up\n"
      << "ip -n " << r << " addr add 10.0." << o << ".1/24 dev n0\n"
      << "ip -n " << r << " link set n0 up\n"
      << "ip -n " << l << " route add default via 10.0." << o << ".1\n"
      << "ip netns exec " << r << " sysctl -qw net.ipv4.ip_forward=1\n"
      << "ip netns exec " << r << " nft -f " << rules_path << "\n";
  }
  const std::string script = dir / "build.sh";
  testing::write_text(script, s.str(), 0700);
  int status = 0;
  const std::string out = testing::capture_command("sh " + script + " 2>&1", &status);
  if (status != 0) error_ = "building the namespaces failed: " + out;
}

// The thread goes home first, because a namespace lives on while a thread is inside it. Names that
// were never created just make the delete fail quietly.
NatLab::~NatLab() {
  leave();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    testing::capture_command("ip netns del " + *it + " 2>/dev/null", nullptr);
  }
}

bool NatLab::enter(const std::string& ns) { return home_.enter(ns); }

void NatLab::leave() { home_.leave(); }

std::string NatLab::run_in(const std::string& ns, const std::string& command, int* status) const {
  return testing::run_in_netns(ns, command, status);
}

}  // namespace zev::nat_test
