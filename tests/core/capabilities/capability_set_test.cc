/*
 * Covers the capability set from building through encoding to decoding. User tags enter through
 * add_tag, which drops refused texts with a warning, while the scope methods add reserved tags
 * themselves. The JSON and compact forms both come back through decode_bounded, which applies the
 * size caps and yields an empty optional on refusal; from_json_value reports its reason as text
 * instead. Local helpers write the input by hand, so it can break limits that the set's own
 * encoders might not reach.
 */
#include "core/capabilities/capability_set.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log_capture.h"

namespace zev {
namespace {

std::optional<CapabilitySet> decode_text(std::string_view s) { return CapabilitySet::decode_bounded(as_bytes(s)); }

std::optional<CapabilitySet> decode_raw(std::initializer_list<uint8_t> b) {
  Bytes bytes(b);
  return CapabilitySet::decode_bounded(bytes);
}

// Produces n array elements: a run of 'x', then "t1", "t2" and so on. With repeat_last the final
// element becomes a second "t1", so n elements hold n - 1 distinct tags; this needs n of at least
// 3.
std::string tags_json(size_t n, size_t len_of_first = 1, bool repeat_last = false) {
  std::string s = "{\"tags\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    std::string t = i == 0 ? std::string(len_of_first, 'x') : "t" + std::to_string(i);
    if (repeat_last && i == n - 1) t = "t1";
    s += "\"" + t + "\"";
  }
  return s + "]}";
}

Bytes compact_tags(size_t n, size_t len_of_first = 1) {
  CapabilitySet set;
  Bytes out{0x01};
  // Count as a varint, then the tags.
  auto varint = [&](uint64_t v) {
    // Seven bits go out at a time, lowest first, with the high bit set while more follow. The cast
    // keeps the low byte, so 8192 becomes 0x80 0x40 and 256 becomes 0x80 0x02.
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  };
  varint(n);
  for (size_t i = 0; i < n; ++i) {
    std::string t = i == 0 ? std::string(len_of_first, 'x') : "t" + std::to_string(i);
    varint(t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  // A metadata count of zero closes the form; the decoder refuses input that ends before it.
  out.push_back(0x00);
  return out;
}

TEST(CapabilitySet, GoldenForms) {
  CapabilitySet set;
  // Added in reverse so that the sorted order in the output is visible.
  set.add_tag("b").add_tag("a");
  set.metadata["k"] = "v";
  EXPECT_EQ(set.to_json(), R"({"tags":["a","b"],"metadata":{"k":"v"}})");
  EXPECT_EQ(CapabilitySet{}.to_json(), R"({"tags":[],"metadata":{}})");
  CapabilitySet x;
  x.add_tag("x");
  // The bytes are the form marker, a tag count of 1, a length of 1, the letter 'x' and a metadata
  // count of 0.
  EXPECT_EQ(x.encode_compact(), (Bytes{0x01, 0x01, 0x01, 0x78, 0x00}));
  EXPECT_EQ(CapabilitySet{}.encode_compact(), (Bytes{0x01, 0x00, 0x00}));
}

TEST(CapabilitySet, AddTagDropsRefusedTextsWithAWarning) {
  LogCapture logs;
  CapabilitySet set;
  // Both texts are refused, but neither is a scope tag, so dropped_scope_tag stays unset.
  set.add_tag("").add_tag("heat:blob:1");
  EXPECT_TRUE(set.tags.empty());
  EXPECT_FALSE(set.dropped_scope_tag);
  set.add_tag("scope:subnet-local");
  EXPECT_TRUE(set.tags.empty());
  EXPECT_EQ(set.dropped_scope_tag, "scope:subnet-local");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].field("error"), "capability tag must be non-empty");
  EXPECT_EQ(records[2].field("error"),
            "tag scope:subnet-local starts with reserved prefix scope:; user code cannot emit "
            "reserved-prefix tags");
  EXPECT_EQ(records[2].field("tag"), "scope:subnet-local");
  EXPECT_NE(records[2].message.find("A dropped scope tag leaves the set globally visible."),
            std::string::npos);

  // The repeated tag collapses into one, but '=' and ':' make different tags, hence a size of 2.
  set.add_tag("hardware.gpu=1").add_tag("hardware.gpu=1").add_tag("hardware.gpu:1");
  EXPECT_EQ(set.tags.size(), 2u);
  set.with_subnet_local_scope().with_region_scope("eu").with_tenant_scope("acme");
  // Order follows the bytes of the text, and ':' sorts before '='.
  EXPECT_EQ(set.sorted_tag_texts(),
            (std::vector<std::string>{"hardware.gpu:1", "hardware.gpu=1", "scope:region:eu",
                                      "scope:subnet-local", "scope:tenant:acme"}));
}

TEST(CapabilitySet, DecodeBoundedEdges) {
  struct Case {
    const char* name;
    std::optional<CapabilitySet> got;
    bool some;
    size_t tags;
  };
  // The first byte selects the form: '{' for JSON, 0x01 for compact; a leading space or '[' is
  // refused. After the value, JSON tolerates only white space, while the compact form ignores
  // further bytes. The tag cap counts elements before duplicates merge, so 8193 elements with 8192
  // distinct tags still fail. The huge count is 4294967295 with no tags behind it. The enclosing
  // object counts towards depth, so 127 nested arrays reach exactly 128.
  const Case cases[] = {
      {"empty", decode_text(""), false, 0},
      {"space first", decode_text(" {}"), false, 0},
      {"array first", decode_text("[]"), false, 0},
      {"empty object", decode_text("{}"), true, 0},
      {"trailing letter", decode_text("{\"tags\":[]} x"), false, 0},
      {"trailing white space", decode_text("{\"tags\":[]} \t\r\n"), true, 0},
      {"compact empty", decode_raw({0x01, 0x00, 0x00}), true, 0},
      {"compact without metadata count", decode_raw({0x01, 0x00}), false, 0},
      {"compact with further bytes", decode_raw({0x01, 0x01, 0x01, 0x78, 0x00, 0xFF, 0x01}), true, 1},
      {"compact truncated tag", decode_raw({0x01, 0x01, 0x02, 0x78}), false, 0},
      {"compact invalid utf-8", decode_raw({0x01, 0x01, 0x01, 0xFF, 0x00}), false, 0},
      {"compact empty tag", decode_raw({0x01, 0x01, 0x00, 0x00}), false, 0},
      {"compact huge count", decode_raw({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false, 0},
      {"other first byte", decode_raw({0x02, 0x00, 0x00}), false, 0},
      {"256-byte tag", decode_text(tags_json(1, 256)), true, 1},
      {"257-byte tag", decode_text(tags_json(1, 257)), false, 0},
      {"compact 256-byte tag", CapabilitySet::decode_bounded(compact_tags(1, 256)), true, 1},
      {"compact 257-byte tag", CapabilitySet::decode_bounded(compact_tags(1, 257)), false, 0},
      {"8192 tags", decode_text(tags_json(8192)), true, 8192},
      {"8193 tags", decode_text(tags_json(8193)), false, 0},
      {"8193 tags, two equal", decode_text(tags_json(8193, 1, true)), false, 0},
      {"compact 8192 tags", CapabilitySet::decode_bounded(compact_tags(8192)), true, 8192},
      {"compact 8193 tags", CapabilitySet::decode_bounded(compact_tags(8193)), false, 0},
      {"depth 128", decode_text("{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}"), true, 0},
      {"depth 129", decode_text("{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.has_value(), c.some);
    // A refused input has no set to look into, so its tag count is not compared.
    if (c.some) {
      EXPECT_EQ(c.got->tags.size(), c.tags);
    }
  }
}

TEST(CapabilitySet, JsonReaderRefusalsCarryTheirTexts) {
  struct Case {
    const char* json;
    const char* text;  // empty: accepted
  };
  // Besides an object, from_json_value takes an array read by position as tags, then metadata.
  // That is why ["a"] fails on its first element and a third element is refused. Unknown fields
  // are skipped whatever they hold, but a repeated known field is an error.
  const Case cases[] = {
      {R"({"tags":["b","a","a"]})", ""},
      {R"({"tags":[],"tags":[]})", "duplicate field `tags`"},
      {R"({"metadata":{},"metadata":{}})", "duplicate field `metadata`"},
      {R"({"extra":[1,{"a":[]}],"other":{"x":1}})", ""},
      {R"({"tags":"a"})", "invalid type: a string, expected a sequence of at most 8192 capability tags"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a capability tag of at most 256 bytes"},
      {R"({"tags":[""]})", "capability tag must be non-empty"},
      {R"({"metadata":{"k":1}})", "invalid type: integer `1`, expected a string"},
      {R"(["a"])", "invalid type: a string, expected a sequence of at most 8192 capability tags"},
      {R"([["a"],{"k":"v"}])", ""},
      {R"([[],{},[]])", "invalid length 3, expected struct CapabilitySet with 2 elements"},
      {R"("set")", "invalid type: a string, expected struct CapabilitySet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = read_strict_json(c.json);
    // The strict reader must accept every row, repeated fields included, so that a refusal below
    // can only come from from_json_value.
    ASSERT_TRUE(v.ok());
    auto set = CapabilitySet::from_json_value(*v);
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(set.ok()) << set.error().message();
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().message(), c.text);
    }
  }
  auto long_tag = read_strict_json(tags_json(1, 257));
  auto refused = CapabilitySet::from_json_value(*long_tag);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "capability tag is 257 bytes, over the cap of 256");
  auto many = CapabilitySet::from_json_value(*read_strict_json(tags_json(8193)));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "capability set carries more than 8192 tags");
}

TEST(CapabilitySet, RepeatedMetadataKeyReadsAsItsLastValue) {
  auto set = decode_text(R"({"tags":["b","a","a"],"metadata":{"k":"1","k":"2"}})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->metadata.size(), 1u);
  EXPECT_EQ(set->metadata.at("k"), "2");
  EXPECT_EQ(set->to_json(), R"({"tags":["a","b"],"metadata":{"k":"2"}})");
  // No tags, then two pairs under the same key, each key and value preceded by its length.
  Bytes compact{0x01, 0x00, 0x02, 0x01, 'k', 0x01, '1', 0x01, 'k', 0x01, '2'};
  auto c = CapabilitySet::decode_bounded(compact);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.at("k"), "2");
}

TEST(CapabilitySet, CompactRoundTrip) {
  CapabilitySet set;
  set.add_tag("hardware.gpu").add_tag("zrpc:svc").with_region_scope("eu");
  // The accented letter takes two bytes in UTF-8, so the text is three bytes long and a length
  // counted in characters would break the round trip.
  set.metadata["a"] = "é\n";
  auto back = CapabilitySet::decode_bounded(set.encode_compact());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, set);
}

TEST(CapabilitySet, ValidateLimits) {
  CapabilitySet ok;
  ok.add_tag(std::string(256, 'a'));
  EXPECT_TRUE(ok.validate_limits().ok());
  CapabilitySet long_tag;
  // add_tag does not enforce the length or count caps; a set built in code can exceed them until
  // validate_limits is called.
  long_tag.add_tag(std::string(257, 'a'));
  auto e = long_tag.validate_limits();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "tag 0 is 257 bytes, over the cap of 256");
  CapabilitySet many;
  for (int i = 0; i < 8193; ++i) many.add_tag("t" + std::to_string(i));
  auto m = many.validate_limits();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "8193 tags, over the cap of 8192");
}

TEST(CapabilitySet, SetToolsRewritesToolEntries) {
  CapabilitySet set;
  set.add_tag("software.tool.0.tool_id=old").add_tag("software.tool.x").add_tag("tool.0.name=keep");
  set.add_tag("hardware.tool.0.name=keep").add_tag("software.model.0.id=m");
  set.metadata["tool::old::input_schema"] = "{}";
  // No tag names the tool "new", yet its schema goes too: metadata is cleared by its key form, not
  // by matching tool ids.
  set.metadata["tool::new::input_schema"] = "{}";
  set.metadata["other"] = "x";
  // An empty list removes the old tool entries, even "software.tool.x" without an index.
  // "tool.0.name" lacks the namespace and "hardware.tool" has another, so both stay.
  set.set_tools({});
  EXPECT_EQ(set.sorted_tag_texts(), (std::vector<std::string>{"hardware.tool.0.name=keep",
                                                              "software.model.0.id=m", "tool.0.name=keep"}));
  EXPECT_EQ(set.metadata.size(), 1u);

  ToolCapability tool;
  tool.tool_id = "search";
  tool.name = "Search";
  tool.output_schema = "{\"o\":1}";
  // Version and stateless were not set above, so their tags show the defaults. The schema goes to
  // metadata under the tool id rather than into a tag.
  set.set_tools({tool});
  EXPECT_EQ(set.sorted_tag_texts(),
            (std::vector<std::string>{"hardware.tool.0.name=keep", "software.model.0.id=m",
                                      "software.tool.0.name=Search", "software.tool.0.stateless=true",
                                      "software.tool.0.tool_id=search", "software.tool.0.version=1.0.0",
                                      "tool.0.name=keep"}));
  EXPECT_EQ(set.metadata.at("tool::search::output_schema"), "{\"o\":1}");
}

TEST(StrictJson, WriterEscapesOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, std::string("a\"\\/\b\t\n\f\r\x01\x1f\x7f") + "é");
  EXPECT_EQ(out, "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f" "é\"");
}

}  // namespace
}  // namespace zev
