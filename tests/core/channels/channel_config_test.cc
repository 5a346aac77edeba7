/*
 * Checks how ChannelConfigRegistry stores channel configurations and resolves a name to one.
 * Configurations enter by exact name, by prefix, or as the set belonging to a service; find then
 * prefers an exact match and falls back to the longest matching prefix. The tests also cover the
 * hash lookups, the views used by commands, and the log notes written on insertion, which report
 * questionable settings without blocking them. Each test, or table row where the registry is built
 * per row, starts from an empty registry.
 */
#include "core/channels/channel_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log_capture.h"

namespace zev {
namespace channel_config_test {
namespace {

ChannelName name(std::string_view text) { return ChannelName::create(text).value(); }

// The prefixes "a." and "a.b." overlap on purpose. "a.b.c" matches both and takes the longer,
// length 4; "a.c" matches only "a.", length 2; "a.b.exact" also fits both prefixes, but its exact
// entry wins and reports no prefix length.
TEST(ChannelConfigRegistry, FindTable) {
  ChannelConfigRegistry reg;
  ASSERT_TRUE(reg.register_service_channels("svc").ok());
  reg.insert_prefix("a.", ChannelConfig(name("a.x")).with_visibility(ChannelVisibility::Exported));
  reg.insert_prefix("a.b.",
                    ChannelConfig(name("a.b.x")).with_visibility(ChannelVisibility::SubnetLocal));
  reg.insert(ChannelConfig(name("a.b.exact")).with_visibility(ChannelVisibility::ParentVisible));

  struct Case {
    std::string name;
    bool found;
    std::optional<size_t> prefix_len;
    // Name held in the matched configuration. For a prefix match this is the name the binding was
    // made with, not the one looked up: "a.c" yields "a.x".
    std::string config_name;
  };
  const std::vector<Case> cases = {
      {"svc.replies.00000000000000aa", true, 12, "svc.replies.prefix"},
      {"svc.requests", true, std::nullopt, "svc.requests"},
      {"svc.other", false, std::nullopt, ""},
      {"a.b.c", true, 4, "a.b.x"},
      {"a.c", true, 2, "a.x"},
      {"a.b.exact", true, std::nullopt, "a.b.exact"},
      {"b", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = reg.find(c.name);
    // ASSERT stops the test on a mismatch, so a missing result is not dereferenced below; rows
    // that expect no match then skip the field checks.
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(m->prefix_len, c.prefix_len);
    EXPECT_EQ(m->config.channel.name.text(), c.config_name);
  }
  auto reply = reg.find("svc.replies.00000000000000aa");
  // Replies are matched by prefix and carry the origin binding, with neither a token gate nor a
  // subnet limit.
  EXPECT_TRUE(reply->config.subscriber_origin_binding);
  EXPECT_FALSE(reply->config.token_gated());
  EXPECT_EQ(reply->config.visibility, ChannelVisibility::Global);
}

// Exact and prefix entries treat duplicates differently. A second exact insert replaces the first,
// whereas registering a service does not override an exact entry that is already there, and a
// later insert_prefix for a bound prefix leaves the first binding in force.
TEST(ChannelConfigRegistry, InsertReplacesAndServiceRegistersOnce) {
  ChannelConfigRegistry reg;
  reg.insert(ChannelConfig(name("svc.requests")).with_require_token(true).with_token_roots({{1}}));
  ASSERT_TRUE(reg.register_service_channels("svc").ok());
  // The earlier exact registration stays in force.
  EXPECT_TRUE(reg.find("svc.requests")->config.require_token);

  reg.insert(ChannelConfig(name("svc.requests")));
  EXPECT_FALSE(reg.find("svc.requests")->config.require_token);
  // Replacing must not add the name to the hash index a second time. The reply channels are bound
  // by prefix, so svc.requests is the one exact registration counted below.
  EXPECT_EQ(reg.names_for_hash(channel_hash(name("svc.requests"))).size(), 1u);
  EXPECT_EQ(reg.exact_registrations().size(), 1u);

  ASSERT_TRUE(reg.register_service_channels("svc").ok());
  reg.insert_prefix("svc.replies.", ChannelConfig(name("other")));
  EXPECT_EQ(reg.find("svc.replies.x")->config.channel.name.text(), "svc.replies.prefix");
}

// Registration is all or nothing: after a refused service name, neither the exact list nor the
// reply prefix holds anything.
TEST(ChannelConfigRegistry, InvalidServiceNamesRegisterNothing) {
  for (std::string_view bad : {"Svc", "a//b", "x y", "/svc"}) {
    SCOPED_TRACE(bad);
    ChannelConfigRegistry reg;
    auto r = reg.register_service_channels(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid service name: " + std::string(bad));
    EXPECT_TRUE(reg.exact_registrations().empty());
    EXPECT_FALSE(reg.find(std::string(bad) + ".replies.0000000000000000").has_value());
  }
  // The reply shape, ".replies." and 16 digits, is the longest of the three names.
  ChannelConfigRegistry reg;
  // ".replies." is 9 characters and the digits are 16, so 25 are added to the service name. 230 +
  // 25 = 255 fits the channel name limit, while 231 + 25 = 256 exceeds it. The requests name alone
  // would still fit at 231 + 9 = 240, so the reply shape decides.
  EXPECT_FALSE(reg.register_service_channels(std::string(231, 's')).ok());
  EXPECT_TRUE(reg.register_service_channels(std::string(230, 's')).ok());
}

// Inserts "b.chan" before "a.chan" so that the listing at the end can show exact_registrations
// ordering by name and not by insertion.
TEST(ChannelConfigRegistry, HashIndexesAndCommandViews) {
  ChannelConfigRegistry reg;
  reg.insert(ChannelConfig(name("b.chan")).with_visibility(ChannelVisibility::Exported));
  reg.insert(ChannelConfig(name("a.chan")));
  ChannelHash h = channel_hash(name("b.chan"));
  auto by_hash = reg.names_for_hash(h);
  ASSERT_EQ(by_hash.size(), 1u);
  EXPECT_EQ(by_hash[0].text(), "b.chan");
  auto by_wire = reg.names_for_wire_hash(h.wire_hash());
  // A wire hash is just the low 16 bits of the full hash, so different names can share one. The
  // lookup therefore returns a list, and the test does not demand a single result as it does for
  // the full hash.
  ASSERT_FALSE(by_wire.empty());
  EXPECT_EQ(by_wire[0].text(), "b.chan");
  EXPECT_TRUE(reg.names_for_hash(ChannelHash{h.value + 1}).empty());

  EXPECT_EQ(reg.wire_hash("b.chan"), h.wire_hash());
  EXPECT_EQ(reg.visibility("b.chan"), ChannelVisibility::Exported);
  EXPECT_EQ(reg.canonical_hash("b.chan"), h);
  EXPECT_FALSE(reg.wire_hash("c.chan").has_value());
  EXPECT_FALSE(reg.canonical_hash("c.chan").has_value());

  // A prefix binding: the wire hash is the binding's own, the canonical hash
  // the name's, and none for a name that is not a valid channel name.
  reg.insert_prefix("p.", ChannelConfig(name("p.bound")).with_visibility(ChannelVisibility::SubnetLocal));
  EXPECT_EQ(reg.visibility("p.x"), ChannelVisibility::SubnetLocal);
  EXPECT_EQ(reg.wire_hash("p.x"), channel_hash(name("p.bound")).wire_hash());
  EXPECT_EQ(reg.canonical_hash("p.x"), channel_hash(name("p.x")));
  // The space makes "p. x" invalid as a channel name, yet it still begins with "p.", and prefix
  // matching works on the plain text.
  EXPECT_EQ(reg.wire_hash("p. x"), channel_hash(name("p.bound")).wire_hash());
  EXPECT_FALSE(reg.canonical_hash("p. x").has_value());

  auto all = reg.exact_registrations();
  // The "p." binding is not listed, since it was registered by prefix.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first.text(), "a.chan");
  EXPECT_EQ(all[1].first.text(), "b.chan");
}

// Rows list the expected notes in the order they are logged; an empty list means the configuration
// must insert silently. The same origin binding draws a note when registered exactly and none
// under a prefix. Token roots silence the scoped visibility note.
TEST(ChannelConfigRegistry, WarningsTable) {
  struct Case {
    const char* what;
    ChannelConfig config;
    bool by_prefix;
    // Openings are compared with starts_with, so the rest of a message can be reworded without
    // touching the table.
    std::vector<std::string> starts;  // message openings, in order
  };
  const std::string no_roots = "channel requires a token but has no token_roots";
  const std::string exact_binding = "channel has a subscriber_origin_binding but is registered by EXACT";
  const std::string scoped = "channel has subnet-scoped visibility";
  const std::vector<Case> cases = {
      {"gated without roots", ChannelConfig(name("a")).with_require_token(true), false, {no_roots}},
      {"exact binding", ChannelConfig(name("a")).with_subscriber_origin_binding(true), false,
       {exact_binding}},
      {"prefix binding", ChannelConfig(name("a")).with_subscriber_origin_binding(true), true, {}},
      {"subnet-local open",
       ChannelConfig(name("a")).with_visibility(ChannelVisibility::SubnetLocal), false, {scoped}},
      {"parent-visible with roots",
       ChannelConfig(name("a"))
           .with_visibility(ChannelVisibility::ParentVisible)
           .with_token_roots({{1}}),
       false,
       {}},
      {"all three",
       ChannelConfig(name("a")).with_require_token(true).with_subscriber_origin_binding(true), false,
       {no_roots, exact_binding}},
      {"served", ChannelConfig::served(name("a"), {{2}}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture has to exist before the insert, because the notes are logged during that call.
    LogCapture capture;
    ChannelConfigRegistry reg;
    if (c.by_prefix) {
      reg.insert_prefix("p.", c.config);
    } else {
      reg.insert(c.config);
    }
    auto records = capture.records();
    // Records from other targets are dropped first, so unrelated logging cannot upset the count or
    // the order.
    std::vector<CapturedLog> ours;
    for (auto& r : records)
      if (r.target == "zez_channel::config") ours.push_back(r);
    // Equal sizes are asserted before the loop, which indexes both lists with the same i.
    ASSERT_EQ(ours.size(), c.starts.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_TRUE(ours[i].message.starts_with(c.starts[i])) << ours[i].message;
      EXPECT_EQ(ours[i].field("channel"), "a");
    }
    // The configuration is registered unchanged, warnings or not.
    EXPECT_TRUE(reg.find(c.by_prefix ? "p.x" : "a").has_value());
  }
}

// Here the records are not filtered by target, so the insert must log exactly one record in total.
// Its level is Info and the visibility field carries the text form of the enum.
TEST(ChannelConfigRegistry, ScopedVisibilityNoteCarriesTheVisibility) {
  LogCapture capture;
  ChannelConfigRegistry reg;
  reg.insert(ChannelConfig(name("a")).with_visibility(ChannelVisibility::ParentVisible));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].field("visibility"), "parent-visible");
  EXPECT_EQ(records[0].message,
            "channel has subnet-scoped visibility but no token gate or origin binding: visibility "
            "is a propagation filter over peer-declared topology, not an access boundary. If this "
            "channel must exclude anyone, add `with_token_roots(...)`.");
}

}  // namespace
}  // namespace channel_config_test
}  // namespace zev
