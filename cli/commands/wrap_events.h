// The events `wrap` prints while it runs: "wrapped" once it serves,
// "tools_changed" after a refresh that changed the served set, and
// "server_exited" when the child ends. Keys in their fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/output/out_value.h"
#include "platform/bytes.h"

namespace zev {

struct WrapConnection {
  std::string bind;  // the node's local address, IP:port
  uint64_t node_id = 0;
  ByteArray<32> node_pubkey{};
  uint64_t origin_hash = 0;
};

struct WrappedEvent {
  WrapConnection connection;
  std::string name;
  std::vector<std::string> tools;    // served tool ids, ascending
  std::vector<std::string> skipped;  // names the child listed but were not published
  std::vector<uint64_t> allowed_origins;  // the --allow values, in command-line order
  std::optional<std::string> delegation_root;  // --owner-root as typed
};

OutValue wrapped_event(const WrappedEvent& e);
// Both lists sorted here.
OutValue tools_changed_event(std::vector<std::string> added, std::vector<std::string> removed);
OutValue server_exited_event();

}  // namespace zev
