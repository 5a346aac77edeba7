// What the bridge's process tests read off identities and tool results.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/identity_file.h"
#include "sdk/zori.h"

namespace zev::test {

// `wrap` bounds its server's start at 60 s for users; in these tests that
// start only guards against a hang, and on a loaded two-core machine a
// node.js server started beside type checkers can take longer.
inline const std::vector<std::string> kWrapStartGuard = {"--timeout", "600s"};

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
