// A home network in three network namespaces: the LAN (10.77.1.2), the
// gateway (10.77.1.1 and 11.22.33.1) and the WAN (11.22.33.2), joined by
// veth pairs, with Debian's miniupnpd on the gateway over nftables rules
// made inside that namespace. Needs root; the host's own firewall and
// network are never touched.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace zev::testing {

struct GatewayLabOptions {
  bool nat_pmp = true;
  bool upnp = true;
  bool force_igd_desc_v1 = false;
  bool secure_mode = true;
  std::vector<std::string> permission_rules{"allow 1024-65535 10.77.1.0/24 1024-65535",
                                            "deny 0-65535 0.0.0.0/0 0-65535"};
};

class GatewayLab {
 public:
  static constexpr const char* kLanIp = "10.77.1.2";
  static constexpr const char* kGatewayLanIp = "10.77.1.1";
  static constexpr const char* kExternalIp = "11.22.33.1";
  static constexpr const char* kWanIp = "11.22.33.2";
  // miniupnpd's HTTP port, fixed so that upnpc can be given the description
  // and skip its two-second search; each lab has its own namespaces.
  static constexpr int kHttpPort = 5000;

  // Why the lab cannot run here (not root, a tool missing), or empty.
  static std::optional<std::string> unavailable();

  // Builds the namespaces and starts miniupnpd; check ok() after.
  explicit GatewayLab(GatewayLabOptions options = {});
  ~GatewayLab();  // stops miniupnpd, leaves the LAN, removes the namespaces
  GatewayLab(const GatewayLab&) = delete;
  GatewayLab& operator=(const GatewayLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Moves the calling thread (and the threads it starts later, such as a
  // runtime's) into the LAN namespace, until leave_lan() or destruction.
  bool enter_lan();
  void leave_lan();

  // Runs a shell command inside one namespace; its standard output, or
  // empty with `status` set when it failed.
  std::string run_in(const std::string& ns, const std::string& command, int* status = nullptr) const;
  std::string lan() const { return ns_ + "l"; }
  std::string gateway() const { return ns_ + "g"; }
  std::string wan() const { return ns_ + "w"; }

  // The gateway's device description, where a search would lead.
  static std::string root_desc_url();
  // miniupnpc's upnpc run from the LAN against this gateway, e.g. "-l" for
  // its list of mappings: its output and errors.
  std::string upnpc(const std::string& args) const;

  // Restarts miniupnpd with other options (same namespaces, same rules and
  // leases).
  bool restart(GatewayLabOptions options);
  void stop_daemon();
  std::string daemon_log() const;

 private:
  bool start_daemon();

  GatewayLabOptions options_;
  std::string ns_;
  TempDir dir_;
  pid_t daemon_ = -1;
  NetnsHome home_;
  int lab_lock_ = -1;
  bool built_ = false;
  std::string error_;
};

}  // namespace zev::testing
