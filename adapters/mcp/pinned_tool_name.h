// The first-class tool name of an approved pin: the capability id made safe
// for MCP tool names, at most 64 characters, with a hash suffix so ids that
// sanitise alike stay apart.
#pragma once

#include <string>
#include <vector>

#include "sdk/pins/cap_id.h"

namespace zev::mcp {

inline constexpr size_t kPinnedNameStemBytes = 57;

// Letters, digits, "_" and "-" kept, every other character (not byte) one
// "_"; cut to 57 bytes; then "_" and six hex digits: the low 24 bits of
// SipHash-1-3 (zero key) over the id's bytes, 0xFF and four zero bytes.
std::string pinned_tool_name(const CapabilityRef& cap);
std::vector<std::string> pinned_tool_names(const std::vector<CapabilityRef>& caps);

}  // namespace zev::mcp
