// channels.json of the state root: the token-gated channels this node
// serves, with the roots it trusts for each, registered again by every `up`
// and added to by the `channel_serve` control operation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels/channel_config.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kServedChannelsFile = "channels.json";

// Written beside channels.json the first time this state root holds one,
// and never removed by the node: a channels.json missing while it is there
// was deleted, not never written. Its content is one line of text.
inline constexpr std::string_view kServedChannelsMarker = "channels.seen";

enum class ServedChannelsPresence : uint8_t {
  Never,     // neither file: this node has not served a channel
  Present,   // channels.json and its marker
  Unmarked,  // channels.json without the marker (written by an older node)
  Missing,   // the marker without channels.json: the file was deleted
};
ServedChannelsPresence served_channels_presence(const std::string& state_root, FileOps& ops = default_file_ops());

// Writes the marker (owner-only) unless it is there.
SysStatus mark_served_channels(const std::string& state_root, FileOps& ops = default_file_ops());

// One entry, as written:
//   [
//     {
//       "channel": "<name>",
//       "roots": [
//         "<64 lowercase hex digits>"
//       ]
//     }
//   ]
// Two-space indentation per level, no newline after the final bracket.
struct ServedChannel {
  std::string channel;
  std::vector<std::string> roots;
  friend bool operator==(const ServedChannel&, const ServedChannel&) = default;
};

// The entries in file order; a missing file is an empty list. Failures read
// "{path}: {reason}"; a member given twice in an entry is the reason
// "duplicate field `{name}`".
Result<std::vector<ServedChannel>, std::string> read_channels_json(
    const std::string& state_root, FileOps& ops = default_file_ops());

std::string encode_channels_json(const std::vector<ServedChannel>& list);

// A 32-byte entity key from hex text: white space around it and leading
// "0x" prefixes are ignored, either case is accepted. Fails with
// "{label}: expected a 64-hex entity id".
Result<TokenRootKey, std::string> parse_entity_hex(std::string_view text, std::string_view label);

// The configuration an entry registers: its roots, a token required, global.
Result<ChannelConfig, std::string> served_channel_config(const ServedChannel& entry);

// Whether the configuration that governs `channel` (exact name first, then
// the prefix registrations) is that channel's own and lists `root` among its
// token roots. A node without a registry trusts no root.
bool channel_has_token_root(const ChannelConfigRegistry* registry, std::string_view channel,
                            const TokenRootKey& root);

// Registers a configuration on the running node; fails with a message
// ("this node has no channel registry").
using RegisterChannel = std::function<Status<std::string>(ChannelConfig)>;

// The `channel_serve` job: validates the request ({"channel", "roots"}),
// replaces or appends the entry in channels.json (one job at a time in the
// process; the file is replaced durably, and a failed flush of its
// directory is an error), then registers it. Returns the
// reply object as JSON text: {"canonical_hash", "channel", "served",
// "token_roots"} or {"error"}.
std::string channel_serve_job(const RegisterChannel& register_channel,
                              const std::string& state_root, const std::string& request,
                              FileOps& ops = default_file_ops());

}  // namespace zev
