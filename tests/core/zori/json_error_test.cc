/*
 * Turns exceptions caught from nlohmann::json into an AdapterError and checks the result. A parse
 * failure keeps its line and column, an error without a position leaves the line at zero, and the
 * library's bracketed prefix is gone from the text.
 */
#include "core/zori/json_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zev {
namespace {

TEST(JsonError, SerializationCarriesTheLibrarysPosition) {
  const char* text = "{\n  \"a\": 1,\n  \"b\":x\n}";  // the bad literal: line 3, column 7
  std::optional<AdapterError> e;
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const std::exception& ex) {
    e = serialization_error_from(ex);
  }
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, AdapterError::Kind::Serialization);
  EXPECT_EQ(e->line, 3u);
  EXPECT_EQ(e->column, 7u);
  EXPECT_FALSE(e->text.empty());
  EXPECT_EQ(e->text.find("[json.exception"), std::string::npos);
  EXPECT_EQ(e->message(), "serialization error: " + e->text + " at line 3 column 7");

  // A type error has no position; a foreign exception keeps its text.
  try {
    nlohmann::json j = 5;
    auto s = j.get<std::string>();
    (void)s;
  } catch (const std::exception& ex) {
    e = serialization_error_from(ex);
  }
  EXPECT_EQ(e->line, 0u);
  EXPECT_EQ(e->message(), "serialization error: " + e->text);
  EXPECT_EQ(e->text.find("[json.exception"), std::string::npos);
  EXPECT_EQ(serialization_error_from(std::runtime_error("boom")).message(),
            "serialization error: boom");
}

}  // namespace
}  // namespace zev
