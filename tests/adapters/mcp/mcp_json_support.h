// JSON helpers shared by the MCP bridge's tests.
#pragma once

#include <string>
#include <string_view>

#include "core/capabilities/strict_json.h"

namespace zev::mcp {

// The tree of `text`; a reading failure fails the test and gives null.
JsonValue parse_json(std::string_view text);
// The bridge's compact form of `v`; an unwritable value fails the test.
std::string compact(const JsonValue& v);

}  // namespace zev::mcp
