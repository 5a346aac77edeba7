// Log targets of the inbound path.
#pragma once

#include <string_view>

namespace zev {

// The node's inbound path, its arms and its tasks.
inline constexpr std::string_view kZoriLogTarget = "zez::adapter::zez::zori";
// Warnings about a session's streams.
inline constexpr std::string_view kWireSessionLogTarget = "zez_wire::session";

}  // namespace zev
