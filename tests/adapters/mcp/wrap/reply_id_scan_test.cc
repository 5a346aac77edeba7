/*
 * Checks that ReplyIdScan picks a reply's id out of a line whatever the other values hold. An id
 * counts only when it is an integer of 64 bits under one plainly written top-level key; a line cut
 * short after it still yields it, and a doubled id yields none. Each case is fed whole and then
 * byte by byte, as the scan keeps its place between feed() calls.
 */
#include "adapters/mcp/wrap/reply_id_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace zev::mcp {
namespace reply_id_scan_test {
namespace {

TEST(ReplyIdScan, FindsTheTopLevelIdWhateverTheValuesAround) {
  struct Case {
    const char* label;
    std::string line;
    std::optional<int64_t> want;
  } cases[] = {
      {"first", R"({"jsonrpc":"2.0","id":7,"result":{"n":1e400}})", 7},
      {"last, after nested ids and braces in strings",
       R"({"result":{"id":1,"s":"}\"id\":2{","a":[{"id":3}]},"jsonrpc":"2.0","id":42})", 42},
      {"spaces", " {  \"id\" : -5 , \"x\" : true } ", -5},
      {"cut short after it", R"({"jsonrpc":"2.0","id":9,"result":{"content":[)", 9},
      {"a string id", R"({"id":"7","result":1})", std::nullopt},
      {"a fraction", R"({"id":7.5,"result":1})", std::nullopt},
      {"beyond 64 bits", R"({"id":18446744073709551616,"result":1})", std::nullopt},
      {"null", R"({"id":null,"result":1})", std::nullopt},
      {"twice", R"({"id":1,"id":2})", std::nullopt},
      {"an escaped key", R"({"\u0069d":1})", std::nullopt},
      {"a longer key", R"({"idx":1})", std::nullopt},
      {"not an object", R"([{"id":1}])", std::nullopt},
      {"not JSON", "fake server 0.1 starting", std::nullopt},
      {"none", R"({"jsonrpc":"2.0","result":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReplyIdScan whole;
    whole.feed(c.line);
    EXPECT_EQ(whole.id(), c.want);
    // Byte by byte, as a line too long to keep arrives.
    ReplyIdScan pieces;
    for (char ch : c.line) pieces.feed(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.id(), c.want);
    // Without this an id could carry over into the next line fed to the same object.
    pieces.reset();
    EXPECT_EQ(pieces.id(), std::nullopt);
  }
}

}  // namespace
}  // namespace reply_id_scan_test
}  // namespace zev::mcp
