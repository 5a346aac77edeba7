// NATs in network namespaces: a public namespace (198.18.0.1 on its
// loopback) and, per row, a router namespace (WAN 100.64.k.2, LAN 10.0.k.1)
// with nftables NAT rules and a LAN namespace (10.0.k.2) behind it. Needs
// root; the host's network and firewall are never touched, and the
// namespaces go when the lab does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_addr.h"
#include "tests/support/netns.h"

namespace zev::nat_test {

enum class RouterKind : uint8_t {
  PortPreserving,      // masquerade
  PortPreservingDnat,  // masquerade, and the row's port forwarded to its node
  Random,              // masquerade random
};
std::string_view router_kind_name(RouterKind k);

struct NatLabRow {
  RouterKind kind = RouterKind::PortPreserving;
  uint16_t port = 0;  // the LAN node's port (the forwarded one)
};

class NatLab {
 public:
  static constexpr const char* kPublicIp = "198.18.0.1";

  // Why the lab cannot run here, or nothing.
  static std::optional<std::string> unavailable();

  explicit NatLab(std::vector<NatLabRow> rows);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string public_ns() const { return prefix_ + "p"; }
  std::string router_ns(size_t row) const { return prefix_ + "r" + std::to_string(row); }
  std::string lan_ns(size_t row) const { return prefix_ + "l" + std::to_string(row); }
  static SocketAddr lan_ip(size_t row, uint16_t port);
  static SocketAddr wan_ip(size_t row, uint16_t port);

  // Moves the calling thread into a namespace of the lab (threads it starts
  // later follow it), until leave() or the lab's end.
  bool enter(const std::string& ns);
  void leave();

  std::string run_in(const std::string& ns, const std::string& command, int* status = nullptr) const;

 private:
  std::vector<NatLabRow> rows_;
  std::string prefix_;
  testing::NetnsHome home_;
  std::vector<std::string> made_;
  std::string error_;
};

}  // namespace zev::nat_test
