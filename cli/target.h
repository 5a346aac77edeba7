// Remote attach: the shared target flags, their merge with the profile into a
// validated remote target, the bind-reachability rule, and the command line's
// own mesh node attached to that target.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/psk_input.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/socket_addr.h"
#include "sdk/link_upkeep.h"
#include "sdk/zori.h"

namespace zev {

class Runtime;

// The flags as typed (each validated by the parser, interpreted later).
struct RemoteAttachArgs {
  bool inspect_target = false;
  std::optional<std::string> bind;
  std::optional<std::string> node_addr;
  std::optional<std::string> node_pubkey;
  std::optional<std::string> remote_node_id;
  std::optional<std::string> psk_hex;
  std::optional<std::string> psk_from;  // checked text; the key is read by resolve_attach_args

  // True when any of the target flags is given (not --bind).
  bool names_target() const;
};

// Adds the group and its seven options to a command under construction.
// A command that speaks a protocol on its standard input refuses
// `--psk-from stdin`.
void add_remote_attach_args(grammar::Command& c, PskStdin stdin_use = PskStdin::Allowed);
Result<RemoteAttachArgs, grammar::ReadError> remote_attach_args_from_matches(grammar::ArgMatches& m);

// A complete, validated target. Move-only: the pre-shared key is wiped.
struct RemoteAttachTarget {
  SocketAddr bind;
  SocketAddr node_addr;
  ByteArray<32> node_pubkey{};
  uint64_t node_id = 0;
  SecretBytes<32> psk;
};

inline constexpr std::string_view kEndpointUnsupported =
    "profile endpoint is unsupported; use `in-process` for the local supervisor and "
    "node_addr/node_pubkey/node_id/psk_hex for mesh attachment";

// Refuses a profile endpoint other than `in-process` (code 2).
Status<CliError> check_profile_endpoint(const Profile& profile);

// Whether `bind` can reach `peer`; refusals have code 2.
Status<CliError> check_bind_reaches_peer(const SocketAddr& bind, const SocketAddr& peer);

// Flags over profile, field by field (a given flag replaces the profile value
// whole, even when it then fails to parse). nullopt: no target named anywhere.
// A `--psk-from` source is read here, once the target is otherwise complete.
Result<std::optional<RemoteAttachTarget>, CliError> resolve_attach_args(const Profile& profile,
                                                                       const RemoteAttachArgs& args,
                                                                       std::string_view default_bind);

// The command line's own node for `target`: the bind check again, a node
// built with the target's bind and key (and `identity`, else a fresh node
// key), started, then a routed handshake with the target. Failures to build
// or to handshake have code 6 and leave no node behind. `env` carries the
// clock the handshake's retries run on. A provider's node advertises its
// Noise key, so that nodes reached through the target can open sessions to it.
enum class NoiseKeyAdvert : uint8_t { Withheld, Advertised };
asio::awaitable<Result<Zori, CliError>> build_cli_zori(std::optional<ZoriIdentity> identity,
                                                       RemoteAttachTarget target, NodeEnvironment env = {},
                                                       NoiseKeyAdvert advert = NoiseKeyAdvert::Withheld);

// The target introduces itself 250 ms after the handshake, and the node's
// store of others' announcements follows. Returns once the target is heard,
// or after a second for a target that announces nothing.
asio::awaitable<void> await_target_announcement(std::shared_ptr<ZoriNode> node, NodeId target);

// The profile's `relay`, the second way back to the target of a running
// command; none when the profile names none. Text that is not host:port
// turns the fallback off for the command, with the warning that says so:
// the relay is only needed once the link is lost, and a profile that served
// without it keeps serving.
struct LinkRelayChoice {
  std::optional<std::string> relay;
  std::optional<std::string> warning;  // one line, without its newline
};
LinkRelayChoice profile_link_relay(const Profile& profile);

// How a running command's node keeps its link to the target once it is
// lost: the handshake at the target's address ("direct"), then, with a
// `relay`, through that relay to the target's registration there. The
// registration is named by the target's entity key, which the node learns
// from the target's signed announcement, here and while the link is live; a
// target never heard announcing itself is tried directly only. A new session
// proves the node's identity when the target still held an old one.
KeptLink target_kept_link(std::weak_ptr<ZoriNode> node, Runtime& runtime, SocketAddr addr, ByteArray<32> key,
                          NodeId id, std::optional<std::string> relay);

}  // namespace zev
