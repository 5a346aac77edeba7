// The bodies of the channel control operations on a running node:
// channel_status (the served channels; this build keeps no joined or
// standalone relations) and channel_publish (one message through the
// node's publish fan-out).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/control/channel_status.h"
#include "core/node_state/served_channels.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;
class Runtime;

// Registers a channels.json entry on the running node: its roots, a token
// required, global. Fails with the entry's validation message, or "this
// node has no channel registry".
Status<std::string> register_channel_entry(ZoriNode& node, const ServedChannel& entry);
// The same for a configuration channel_serve_job built.
RegisterChannel channel_registrar(std::shared_ptr<ZoriNode> node);

// Larger `data` is refused before anything else ("payload too large").
inline constexpr size_t kControlPublishMax = 16384;

// {"joined", "served": [{"channel", "roots"}...], "standalone": [...]}:
// `joined` is the join's relation or null, `standalone` the standalone
// memberships' in order; an unreadable channels.json is the one served
// entry "<unreadable: {reason}>".
std::string channel_status_reply(const std::string& state_root,
                                 const std::vector<ChannelRelation>& relations = {});

// Publishes the request's `data` on its `channel`; waits on `runtime`, so
// the caller must not be one of its threads. The publishing task holds the
// node: a wait given up leaves it running on its own.
std::string channel_publish_reply(const std::shared_ptr<ZoriNode>& node, Runtime& runtime,
                                  const std::string& request);

// After a publication the node's gate passed: each active relation of its
// channel that holds the publish credential records `now` as `published_at`.
// Other replies change nothing.
void note_publication(std::vector<ChannelRelation>& relations, const std::string& request, const std::string& reply,
                      uint64_t now);

}  // namespace zev
