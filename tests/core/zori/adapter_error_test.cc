/*
 * Checks the two text forms of AdapterError, display and debug, and how a JSON parse failure
 * becomes a serialization error. The parse case takes a real nlohmann exception through
 * json_error_from_exception, so message, line and column come from the library and not from
 * hand-made values.
 */
#include "core/zori/adapter_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zev {
namespace {

TEST(AdapterError, DisplayAndDebugForms) {
  struct Case {
    AdapterError e;
    const char* display;
    const char* debug;
  };
  // The empty message keeps its separator and quotes, and the last connection row shows that
  // display prints a quote and a newline raw while debug escapes both.
  const Case cases[] = {
      {AdapterError::transient("try again"), "transient error: try again",
       "Transient(\"try again\")"},
      {AdapterError::fatal("bad config"), "fatal error: bad config", "Fatal(\"bad config\")"},
      {AdapterError::backpressure(), "backend backpressure", "Backpressure"},
      {AdapterError::connection(""), "connection error: ", "Connection(\"\")"},
      {AdapterError::connection("say \"hi\"\n"), "connection error: say \"hi\"\n",
       "Connection(\"say \\\"hi\\\"\\n\")"},
      {AdapterError::shutdown(), "adapter is shut down", "Shutdown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
  // Passing true spreads the payload over indented lines with a trailing comma; a kind without
  // payload stays on one line.
  EXPECT_EQ(AdapterError::fatal("x").debug_string(true), "Fatal(\n    \"x\",\n)");
  EXPECT_EQ(AdapterError::shutdown().debug_string(true), "Shutdown");
}

TEST(AdapterError, SerializationCarriesTheJsonPosition) {
  const char* text = "{\n  \"a\": 1,\n  \"b\":x\n}";  // the bad literal: line 3, column 7
  // A placeholder of another kind, so the kind check after the try block passes only if the catch
  // replaced it.
  AdapterError e = AdapterError::shutdown();
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
    FAIL() << "parse accepted invalid JSON";
  } catch (const std::exception& ex) {
    e = AdapterError::serialization(json_error_from_exception(ex));
  }
  ASSERT_EQ(e.kind(), AdapterError::Kind::Serialization);
  EXPECT_EQ(e.json().line, 3u);
  EXPECT_EQ(e.json().column, 7u);
  EXPECT_FALSE(e.json().message.empty());
  // The library starts its what() text with a bracketed exception tag, which must be gone from the
  // stored message.
  EXPECT_EQ(e.json().message.find("[json.exception"), std::string::npos);
  EXPECT_EQ(e.to_string(), "serialization error: " + e.json().message + " at line 3 column 7");

  // Without a position (a writer failure) there is no " at line" suffix.
  AdapterError w = AdapterError::serialization(JsonErrorInfo{"invalid UTF-8", 0, 0});
  EXPECT_EQ(w.to_string(), "serialization error: invalid UTF-8");
  EXPECT_EQ(w.debug_string(), "Serialization(Error(\"invalid UTF-8\", line: 0, column: 0))");
}

}  // namespace
}  // namespace zev
