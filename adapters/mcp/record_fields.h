// Reading the members of a JSON record the way every record of the bridge
// is read: an object by member name (unknown members skipped, a repeated
// known member refused) or an array by position in the record's order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

// One slot per name, null when the member is absent. An array longer than
// `names` is refused; any other kind is refused naming `record`
// ("struct Recovery").
Result<std::vector<const JsonValue*>, JsonReadError> record_fields(const JsonValue& v,
                                                                   std::span<const std::string_view> names,
                                                                   std::string_view record);

// Typed reads of one slot; a missing required member is "missing field `{}`".
Result<std::string, JsonReadError> required_string(const JsonValue* v, std::string_view name);
Result<bool, JsonReadError> required_bool(const JsonValue* v, std::string_view name);
Result<const JsonValue*, JsonReadError> required_value(const JsonValue* v, std::string_view name);
// Absent or null: nothing.
Result<std::optional<std::string>, JsonReadError> optional_string(const JsonValue* v);

}  // namespace zev::mcp
