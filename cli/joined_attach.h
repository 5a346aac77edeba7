// Running a command (`wrap --joined`, `mcp serve --joined`) as the device
// of an installed join, without a running `up`: a mesh node of its own,
// built from the join and attached to the node the device enrolled with.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/target.h"
#include "core/enrollment/invite_record.h"
#include "core/identity/credential_bundle.h"
#include "platform/result.h"
#include "platform/socket_addr.h"
#include "sdk/enrollment/connect_enroller.h"
#include "sdk/zori.h"

namespace zev {

class Runtime;

// A peer named on the command line next to --joined.
// Builds the node and starts its tasks; run it on the runtime the tasks are
// to run on.
asio::awaitable<Result<Zori, SdkError>> build_and_start_zori(ZoriBuilder builder);

struct JoinedPeer {
  SocketAddr addr;
  ByteArray<32> public_key{};
  NodeId node_id = 0;
};

// Nothing: attach to the join's own contact. Refusals (exit code 2):
// --psk-hex, --inspect-target, an incomplete or unparsable peer.
Result<std::optional<JoinedPeer>, CliError> resolve_joined_peer(const RemoteAttachArgs& args);

// The running device: its mesh, the node it attached to and what it read
// of the join (the join's store is not held once it was read).
struct JoinedDevice {
  Zori zori;
  NodeId peer = 0;
  InviteRecord invite;
  CredentialBundle bundle;
  std::string label;  // how the peer was reached ("direct", ...)
  EnrollerContact contact;  // how it is reached again
};

// How the device reaches its peer: the path taken, or why not. The default
// tries the address, then the relay, within 20 s.
using JoinedConnect = std::function<Result<std::string, std::string>(
    ZoriNode& node, Runtime& runtime, const EnrollerContact& contact)>;

class DeviceJoinState;

// `up`'s way to the node the join enrolled with: the bundle's contact, then
// its relay, within 20 s. The path label or the failure text.
Result<std::string, std::string> attach_join_to_enroller(ZoriNode& node, Runtime& runtime,
                                                         const DeviceJoinState& join);

// Steps in order, each refusal with its exit code: no join (2), the join's
// store held elsewhere (2) or unreadable (1), departed or unfinished (2),
// the bind address (2), the build (6), the attach (6; the mesh is released).
// A wrapper's node advertises its Noise key (`advert`), so that callers
// attached to its peer can open sessions to it.
Result<JoinedDevice, CliError> attach_joined_device(const std::string& state_dir,
                                                    const std::string& bind,
                                                    const std::optional<JoinedPeer>& peer,
                                                    Runtime& runtime,
                                                    const JoinedConnect& connect = nullptr,
                                                    NoiseKeyAdvert advert = NoiseKeyAdvert::Withheld);

// How a running device keeps its link to the node it attached to: the
// contact's address, then its relay (`connect_to_enroller`).
KeptLink joined_kept_link(std::weak_ptr<ZoriNode> node, Runtime& runtime, const EnrollerContact& contact);

}  // namespace zev
