/*
 * Wraps the strict reader and the JSON writer so that a failure marks the running test as failed
 * but still returns a default value, and the caller can go on.
 */
#include "mcp_json_support.h"

#include <gtest/gtest.h>

#include "adapters/mcp/json_text.h"

namespace zev::mcp {

JsonValue parse_json(std::string_view text) {
  auto v = read_strict_json(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? *v : JsonValue{};
}

std::string compact(const JsonValue& v) {
  auto text = to_json_text(v);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

}  // namespace zev::mcp
