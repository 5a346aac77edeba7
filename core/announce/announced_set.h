// The announced set: the base set a node announces, completed with its
// public services, its tools, the feature tag and its NAT class, and the
// checks it must pass before anything is signed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/nat/nat_state.h"
#include "core/announce/tool_registry.h"
#include "core/capabilities/capability_set.h"
#include "core/rpc/service_registry.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr size_t kMaxBlobHeatTags = 256;

// What the set is built from; the registries belong to the node.
struct AnnouncedSetSources {
  const ServiceRegistry* services = nullptr;
  ToolRegistry* tools = nullptr;         // may be null: no tools
  const NatState* nat = nullptr;         // may be null: class unknown, no reflex
  bool stream_ack_ranges = true;
};

struct AnnouncedSet {
  CapabilitySet set;
  std::optional<SocketAddr> reflex_addr;
};

// Never fails: a generated tag add_tag refuses is left out with its warning.
AnnouncedSet build_announced_set(const AnnouncedSetSources& sources, CapabilitySet base);

// Nothing when the set may go out, else the refusal text (it begins
// "announce: " and says nothing was changed).
std::optional<std::string> check_announced_set(const ServiceRegistry& services,
                                               const CapabilitySet& announced);

// The names served with `scope`, in the registry's order.
std::vector<std::string> collect_scoped_services(const ServiceRegistry& services,
                                                 ServiceScope scope);

// "announce: {published|self-indexed} capability set refused, nothing was
// changed: {reason}".
std::string announced_set_refusal(std::string_view which, std::string_view reason);

}  // namespace zev
