/*
 * Checks both directions of the tool metadata exchange on text alone, without a network. Answers
 * are JSON objects whose "type" member picks between found, with a descriptor, and not_found, with
 * a name; each refusal must arrive as a decode error of the RPC codec. Requests are encoded in
 * compact and indented layouts and read back through the same decoder.
 */
#include "sdk/tool_metadata.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Fields that ReadsAnswers does not set on its ToolDescriptor, such as stateless and streaming,
// have here the values they must default to, or the found rows would not compare equal.
constexpr std::string_view kMetadataDescriptor =
    R"({"tool_id":"t","name":"n","version":"1","requires":[],"estimated_time_ms":5,)"
    R"("stateless":true,"streaming":false,"tags":["a"],"node_count":2})";

SharedBytes metadata_body(std::string_view text) { return SharedBytes::copy_of(as_bytes(text)); }

TEST(ToolMetadata, ReadsAnswers) {
  ToolDescriptor d;
  d.tool_id = "t";
  d.name = "n";
  d.version = "1";
  d.estimated_time_ms = 5;
  d.tags = {"a"};
  d.node_count = 2;
  const ToolMetadataResponse found{ToolMetadataResponse::Found{d}};
  const ToolMetadataResponse missing{ToolMetadataResponse::NotFound{"x"}};
  struct Case {
    std::string text;
    ToolMetadataResponse want;
  };
  // The tag may come after the members it governs, and members the chosen variant does not use are
  // skipped, even a descriptor that is a number.
  const Case cases[] = {
      {R"({"type":"not_found","name":"x"})", missing},
      {R"({"name":"x","type":"not_found"})", missing},
      {R"({"name":"x","type":"not_found","descriptor":7})", missing},
      {"{\"type\":\"found\",\"descriptor\":" + std::string(kMetadataDescriptor) + "}", found},
      {"{\"descriptor\":" + std::string(kMetadataDescriptor) + ",\"extra\":[],\"type\":\"found\"}\n",
       found},
      {found.encode(), found},
      {missing.encode(), missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_tool_metadata_reply(metadata_body(c.text));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ToolMetadata, RefusesMalformedAnswersAsDecodeFailures) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The last row erases the 15 characters of ,"node_count":2 from the descriptor; it is the last
  // member, so the text stays valid JSON and only the field is missing.
  const Case cases[] = {
      {R"({"type":"Not_found","name":"x"})",
       "unknown variant `Not_found`, expected `found` or `not_found`"},
      {R"({"type":"gone"})", "unknown variant `gone`, expected `found` or `not_found`"},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":1,"name":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"found"})", "missing field `descriptor`"},
      {R"({"type":"not_found","name":"x","type":"found"})", "duplicate field `type`"},
      {R"({"type":"not_found","name":"x"} {})", "trailing characters"},
      {R"(["not_found","x"])",
       "invalid type: a sequence, expected internally tagged enum ToolMetadataResponse"},
      {"{\"type\":\"found\",\"descriptor\":" +
           std::string(kMetadataDescriptor).replace(std::string(kMetadataDescriptor).find(",\"node_count\":2"),
                                            15, "") +
           "}",
       "missing field `node_count`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_tool_metadata_reply(metadata_body(c.text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Codec);
    EXPECT_EQ(r.error().direction, CodecDirection::Decode);
    const std::string prefix =
        "codec (Decode): client decode: invalid configuration: rpc codec decode: ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
    // Searched for rather than compared whole, because the codec's prefix comes before the reason.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
  }
}

TEST(ToolMetadata, RequestsCarryTheNameInEitherLayout) {
  EXPECT_EQ(encode_tool_metadata_request("we\"ather"), R"({"name":"we\"ather"})");
  EXPECT_EQ(encode_tool_metadata_request("w", true), "{\n  \"name\": \"w\"\n}");
  // A line feed in the name has to survive the escaping of both layouts.
  for (bool pretty : {false, true}) {
    auto name = decode_tool_metadata_request(encode_tool_metadata_request("a\nb", pretty));
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_EQ(*name, "a\nb");
  }
  EXPECT_FALSE(decode_tool_metadata_request("{}").ok());
}

}  // namespace
}  // namespace zev
