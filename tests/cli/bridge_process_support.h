// What the bridge's process tests read off identities and tool results.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/identity_file.h"
#include "sdk/zori.h"

namespace zev::test {

// The origin an identity file's node proves, as `wrap --allow` takes it.
inline std::string origin_of(const std::string& identity) {
  auto loaded = load_operator_identity(identity);
  EXPECT_TRUE(loaded.ok());
  if (!loaded.ok()) return "0";
  return std::to_string(keypair_origin_hash(loaded->keypair));
}

// The text items of an MCP tool result, joined.
inline std::string text_of(const nlohmann::json& result) {
  std::string out;
  for (const auto& c : result.value("content", nlohmann::json::array())) out += c.value("text", "");
  return out;
}

}  // namespace zev::test
