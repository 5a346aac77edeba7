/*
 * Pins the text of the wrap command's event records: key order, number and hex formats, and line
 * endings. One event is filled once and rendered with and without a delegation root, then the
 * tool-change and exit records are checked.
 */
#include "cli/commands/wrap_events.h"

#include <gtest/gtest.h>

#include "cli/output/printer.h"

namespace zev {
namespace {

TEST(WrapEventsTest, LinesKeepTheirKeyOrder) {
  WrappedEvent e;
  e.connection.bind = "127.0.0.1:4000";
  e.connection.node_id = 0x1f;
  e.connection.node_pubkey.fill(0xab);
  e.connection.origin_hash = 0xfedcba9876543210ULL;
  e.name = "files";
  e.tools = {"a", "b"};
  e.skipped = {" "};
  e.allowed_origins = {16, 7};
  std::string pub;
  // Thirty-two turns of "ab" give the 64 hex digits that a key filled with 0xab prints as.
  for (int i = 0; i < 32; ++i) pub += "ab";
  const std::string head = R"({"event":"wrapped","connection":{"bind":"127.0.0.1:4000","node_id":"0x000000000000001f",)"
                           R"("node_pubkey":")" + pub + R"(","origin_hash":"0xfedcba9876543210"},"name":"files",)"
                           R"("tools":["a","b"],"skipped":[" "],"visibility":"owner_only","scope":"same_root_identity",)"
                           R"("allowed_origins":[16,7])";
  struct Case {
    std::optional<std::string> root;
    std::string line;
  } cases[] = {
      {std::nullopt, head + "}\n"},
      {"0xAB", head + R"(,"delegation_root":"0xAB"})" + "\n"},
  };
  for (const Case& c : cases) {
    // An unset root leaves the key out instead of printing null.
    e.delegation_root = c.root;
    for (OutputFormat f : {OutputFormat::Json, OutputFormat::Ndjson, OutputFormat::Text, OutputFormat::Table}) {
      EXPECT_EQ(render_event(wrapped_event(e), f).value(), c.line);
    }
  }
  // Both lists go in unsorted and must come out sorted.
  EXPECT_EQ(render_event(tools_changed_event({"b", "a"}, {"z", "c"}), OutputFormat::Ndjson).value(),
            "{\"event\":\"tools_changed\",\"added\":[\"a\",\"b\"],\"removed\":[\"c\",\"z\"]}\n");
  EXPECT_EQ(render_event(server_exited_event(), OutputFormat::Yaml).value().rfind("---\nevent: server_exited", 0), 0u);
}

}  // namespace
}  // namespace zev
