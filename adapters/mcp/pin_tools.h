// The meta-tools that work on the pin store alone: listing approved pins
// and recording a pin request. Neither reaches the mesh; the request is the
// only meta-tool that writes, and it never approves anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/mcp/tool_result.h"
#include "core/capabilities/strict_json.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "sdk/pins/cap_id.h"
#include "sdk/pins/pin_store.h"

namespace zev::mcp {

// The string under `key` of an object; else "missing or non-string argument `{key}`".
Result<std::string, std::string> string_argument(const JsonValue& arguments, std::string_view key);
// "cap_id" parsed as a capability id; the parser's text on failure.
Result<CapabilityRef, std::string> cap_id_argument(const JsonValue& arguments);

// One text item, isError false, no structured content.
CallToolResult plain_text_result(std::string text);

// The pins a serving bridge may rely on: nothing without a path, when the
// file does not load, or when it is another user's or others may write it
// (then `distrust` receives why, for a one-time note). `read` receives what
// was read of a file that loaded.
std::optional<PinStore> load_serving_pins(const std::optional<std::string>& path, FileOps& ops,
                                          std::optional<std::string>* distrust = nullptr,
                                          std::optional<PinFileRead>* read = nullptr);

// {"pinned":[approved ids in byte order]}
CallToolResult list_pinned_result(const std::optional<PinStore>& pins);

// What an AI host may add to the user's pin store: requests are refused
// past this many waiting for approval, for ids longer than this, or for ids
// holding control characters (a person reads them in a terminal). Entries
// already in the store stay as they are.
inline constexpr size_t kMaxPendingPins = 1024;
inline constexpr size_t kMaxPinIdBytes = 512;

// Lock, load, add as pending unless present, save, unlock. Blocks on the
// lock; run it off the runtime's threads.
CallToolResult request_pin_result(const std::string& store_path, const JsonValue& arguments,
                                  FileOps& ops = default_file_ops());

}  // namespace zev::mcp
