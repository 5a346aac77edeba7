/*
 * Pins down how a tag text is sorted into one of four alternatives: reserved, namespaced, key with
 * value, or plain. Parsing keeps enough detail to render the same text back, and ordering and
 * equality work on the parsed fields rather than that text. split_namespaced offers a narrower
 * path that yields just the key and value.
 */
#include "core/capabilities/capability_tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zev {
namespace {

TEST(CapabilityTag, ParsesEachAlternativeAndRendersBack) {
  struct Case {
    const char* text;
    CapabilityTag::Variant want;
  };
  // Matching is case-sensitive and includes the punctuation: "redaduduv." opens a namespace,
  // whereas "redaduduv:" is a reserved prefix. The first separator ends the key, so "a:b=c" gives
  // key "a" and value "b=c". Empty keys, values and bodies are accepted.
  const Case cases[] = {
      {"scope:subnet-local", ReservedTag{"scope:", "subnet-local"}},
      {"heat:", ReservedTag{"heat:", ""}},
      {"heat", PlainTag{"heat"}},
      {"Scope:x", PlainTag{"Scope:x"}},
      {"redaduduv.blob.overflow", NamespacedTag{TagNamespace::Redaduduv, "blob.overflow"}},
      {"redaduduv:blob-storage-unhealthy", ReservedTag{"redaduduv:", "blob-storage-unhealthy"}},
      {"hardware.", NamespacedTag{TagNamespace::Hardware, ""}},
      {"hardware.=5", KeyValueTag{TagNamespace::Hardware, "", "5", TagSeparator::Equals}},
      {"hardware.gpu=", KeyValueTag{TagNamespace::Hardware, "gpu", "", TagSeparator::Equals}},
      {"software.model.0.family=llama",
       KeyValueTag{TagNamespace::Software, "model.0.family", "llama", TagSeparator::Equals}},
      {"software.a:b=c", KeyValueTag{TagNamespace::Software, "a", "b=c", TagSeparator::Colon}},
      {"devices.gpu=a:b", KeyValueTag{TagNamespace::Devices, "gpu", "a:b", TagSeparator::Equals}},
      {"zrpc:my-service", PlainTag{"zrpc:my-service"}},
      {"ai-tool:x", PlainTag{"ai-tool:x"}},
      {"tool.0.tool_id=x", PlainTag{"tool.0.tool_id=x"}},
      {"nat:full-cone", PlainTag{"nat:full-cone"}},
      {"Hardware.gpu", PlainTag{"Hardware.gpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tag = CapabilityTag::parse(c.text);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(tag->variant(), c.want);
    // The stored separator is what lets ':' and '=' forms each return to their own text.
    EXPECT_EQ(tag->to_string(), c.text);
  }
}

TEST(CapabilityTag, RefusalsCarryTheirTexts) {
  auto empty = CapabilityTag::parse("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "capability tag must be non-empty");
  // CapabilityTag::parse accepts this same text; the reserved prefix check belongs to
  // parse_user_tag.
  auto user = CapabilityTag::parse_user_tag("scope:subnet-local");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message(),
            "tag scope:subnet-local starts with reserved prefix scope:; user code cannot emit "
            "reserved-prefix tags");
  EXPECT_TRUE(CapabilityTag::parse_user_tag("zrpc:x").ok());
  EXPECT_FALSE(CapabilityTag::parse_user_tag("").ok());
}

TEST(CapabilityTag, OrdersByAlternativeThenFields) {
  std::vector<CapabilityTag> tags;
  for (const char* t : {"aaa", "scope:z", "hardware.z=1", "software.a", "hardware.b", "hardware.a:1",
                        "hardware.a=1"}) {
    tags.push_back(*CapabilityTag::parse(t));
  }
  std::sort(tags.begin(), tags.end());
  std::vector<std::string> texts;
  for (const auto& t : tags) texts.push_back(t.to_string());
  // Alternatives rank namespaced, key with value, reserved, plain. Within one, the namespace is
  // compared before the key, so "hardware.b" precedes "software.a". With equal key and value, '='
  // comes before ':', the reverse of their byte order.
  EXPECT_EQ(texts, (std::vector<std::string>{"hardware.b", "software.a", "hardware.a=1",
                                             "hardware.a:1", "hardware.z=1", "scope:z", "aaa"}));
}

TEST(CapabilityTag, EqualTagsHashEqually) {
  auto a = *CapabilityTag::parse("hardware.gpu=1");
  auto b = *CapabilityTag::parse("hardware.gpu=1");
  auto c = *CapabilityTag::parse("hardware.gpu:1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // Hashes of a and c are not compared, since unequal tags may collide.
  EXPECT_NE(a, c);
}

TEST(CapabilityTag, SplitsNamespacedTagsInPlace) {
  struct Case {
    const char* text;
    bool some;
    const char* key;
    const char* value;
  };
  // A result needs both a known namespace and a separator, so a bare "software.gpu", a reserved
  // tag and the unknown "other." yield none.
  const Case cases[] = {
      {"software.model.0.id=m1", true, "model.0.id", "m1"},
      {"software.gpu:a=b", true, "gpu", "a=b"},
      {"software.gpu", false, "", ""},
      {"scope:region:x", false, "", ""},
      {"other.a=b", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = split_namespaced(c.text);
    ASSERT_EQ(v.has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ(v->key, c.key);
    EXPECT_EQ(v->value, c.value);
  }
}

}  // namespace
}  // namespace zev
