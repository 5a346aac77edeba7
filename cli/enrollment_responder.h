// The enrollment responder `up --enroll` starts on its running node: the
// issuer state, the direct TCP listener on the node's port, and the invite
// service every `invite_*` control request works on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/commands/up.h"
#include "core/control/node_report.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

// The endpoint invites carry when the request names none: the public
// address as given; else the mapped TCP address when both mappings exist;
// else a concrete listen address; else none. A text the host:port rule
// refuses gives none.
std::optional<std::string> default_enrollment_endpoint(
    const std::optional<std::string>& public_addr, const std::optional<SocketAddr>& mapped_tcp,
    const std::optional<SocketAddr>& mapped_udp, const SocketAddr& listen);

// "disabled" without port mapping; else "active", "partial" or "unavailable"
// by how many of the two mappings exist.
std::string port_mapping_state(bool enabled, const std::optional<SocketAddr>& mapped_tcp,
                               const std::optional<SocketAddr>& mapped_udp);

// Starts the responder on `start.node`; its listener holds `start.port` on
// the node's IP before this returns. A bind failure is "enrollment listener
// on TCP {addr}: {reason}" (exit 6). Takes the ledger out of `start`, and
// its listener when one is handed over (then nothing binds again).
Result<std::shared_ptr<RunningResponder>, CliError> start_enrollment_responder(
    const ResponderStart& start);

}  // namespace zev
