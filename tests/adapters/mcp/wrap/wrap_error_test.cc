/*
 * Pins the full message text of wrap errors made through the different factories. Each kind tested
 * puts its own wording around the detail it carries, and the rollback kind nests two errors and
 * prints the whole message of both.
 */
#include "adapters/mcp/wrap/wrap_error.h"

#include <gtest/gtest.h>

namespace zev::mcp {
namespace {

TEST(WrapErrorTest, TextsAsCallersPrintThem) {
  WrapError priced = WrapError::of(WrapError::Kind::PricedWithoutGate);
  // This kind is given no detail text. Its message is built from count, so 3 here becomes "config
  // prices 3 tool(s)".
  priced.count = 3;
  // Used twice: alone, and as the second half of the rollback case, whose text ends with this
  // error's own message.
  const WrapError announce = WrapError::of(WrapError::Kind::Announce, "announce: refused");
  struct Case {
    WrapError error;
    std::string text;
  } cases[] = {
      {WrapError::of_stdio(StdioError::closed("connection closed before response")),
       "wrapped MCP server error: MCP transport closed: connection closed before response"},
      {announce, "capability announce failed: announce: refused"},
      {WrapError::serve("mcp.bridge.describe", "already serving service `mcp.bridge.describe` on this node"),
       "serving tool mcp.bridge.describe failed: already serving service `mcp.bridge.describe` on this node"},
      {WrapError::of(WrapError::Kind::Catalog, "bridged tool t has a malformed input schema: x"),
       "describe catalog build failed: bridged tool t has a malformed input schema: x"},
      {priced,
       "config prices 3 tool(s) but has no payment_admission gate \xE2\x80\x94 a priced tool cannot serve without "
       "payment verification"},
      {WrapError::rollback_failed(WrapError::serve("t", "boom"), announce),
       "serving tool t failed: boom; ALSO failed to roll back the announcement (the mesh may still advertise stale "
       "tools): capability announce failed: announce: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace zev::mcp
