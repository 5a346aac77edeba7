// The canonical form of a JSON value and the schema digest over it: two
// schemas that differ only in member order, layout or the order of a
// "required" list get the same digest, wherever they were written.
#pragma once

#include <string>

#include "core/capabilities/strict_json.h"

namespace zev::mcp {

// Objects hold each key once (the last value) in ascending byte order;
// every array directly under a "required" key whose elements are all
// strings is sorted (stably, duplicates kept). Other arrays keep order.
JsonValue canonical_json_value(const JsonValue& v);

// The first 16 bytes of BLAKE2s-256 over the canonical compact bytes, as
// 32 lowercase hex digits. A value with no JSON text hashes as "{}".
std::string schema_digest(const JsonValue& v);

}  // namespace zev::mcp
