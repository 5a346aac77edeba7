// The settings of the enrollment responder that `up --enroll` starts,
// checked and collected from the command line before the state directory
// is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/commands/up.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

struct EnrollOptions {
  std::string default_ledger_dir;         // `ledger` under the state root
  std::optional<std::string> ledger_dir;  // --ledger, an existing directory
  std::string domain_name;                // --domain-name, else the profile name
  std::optional<std::string> public_addr;  // host:port
  std::optional<std::string> relay;        // host:port; none with --no-relay
  // Carried through unchanged.
  std::optional<std::string> issuer_identity;
  bool port_mapping = true;
  std::vector<std::string> channel_grants;

  // The directory the ledger is opened in.
  const std::string& ledger() const { return ledger_dir ? *ledger_dir : default_ledger_dir; }
};

// `profile_relay` stands in for a missing --relay. Refusals (exit code 2):
// "--public-addr: {}", "--relay: {}", "no enrollment ledger at {}; run
// `zev-edev enrollment init` or omit --ledger", "--domain-name must be 1-64
// characters of [A-Za-z0-9._-]".
Result<EnrollOptions, CliError> enroll_options(const std::string& state_root,
                                               const std::string& profile_name,
                                               const UpArgs& args,
                                               const std::optional<std::string>& profile_relay);

}  // namespace zev

namespace zev {

// The probe that binds real sockets.
EnrollPortProbe system_enroll_port_probe();

// The enrollment port: the bind address's own port when it is not 0, else
// the stored one, else one chosen in at most 64 attempts (the first asks the
// system for any port, the rest draw from 49152-65535). `chosen` tells a
// new choice, which the caller stores once the node and the responder both
// hold it; `held` is then the probe's sockets, to be handed to them. A
// given or stored port is bound by them later, and refused there when
// taken. Refusals: "choose enrollment port: {}", "could not find a port
// free for both UDP and TCP; pass --bind" (exit code 1).
struct EnrollPort {
  uint16_t port = 0;
  bool chosen = false;
  std::optional<HeldEnrollPort> held;
};
Result<EnrollPort, CliError> enroll_port(const SocketAddr& bind, std::optional<uint16_t> stored,
                                         const EnrollPortProbe& probe = system_enroll_port_probe(),
                                         const std::function<uint16_t()>& draw = nullptr);

}  // namespace zev
