/*
 * Reads payment failure objects from JSON, writes them back and checks what is refused. Two
 * constant texts feed the tests: a full one with optional and unknown members, and a bare one that
 * the refusal cases edit to break one rule at a time. FailureSchematic::from_json reports the
 * exact reason for a refusal, while payment_failure_of takes raw text and just yields no value.
 */
#include "adapters/mcp/failure_schematic.h"

#include <gtest/gtest.h>

#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

// zz_extra and aa are members the schematic does not know. aa is null on purpose: an unknown
// member must survive the round trip even then, unlike an absent optional.
const char kFull[] =
    R"({"object":"zez.payment.failure@1","code":"quote_expired","stage":"settle","reason":"r",)"
    R"("message":"m","retryable":false,"recovery":{"class":"c","actor":"caller","safe_to_retry":true,)"
    R"("safe_to_requote":false,"next_action":"requote"},"handler_executed":false,"funds_moved":"none",)"
    R"("prior_payment":"none","quote_id":"q1","tool_id":"t","zz_extra":[1,{"b":2,"a":1}],"aa":null})";

// Without the optional members: quote_id, tool_id and next_action.
const char kBare[] =
    R"({"object":"zez.payment.failure@1","code":"c","stage":"s","reason":"r","message":"m",)"
    R"("retryable":true,"recovery":{"class":"c","actor":"a","safe_to_retry":false,"safe_to_requote":true},)"
    R"("handler_executed":true,"funds_moved":"held","prior_payment":"p"})";

TEST(FailureSchematic, RoundTripKeepsExtrasAndLeavesOutAbsentOptionals) {
  auto full = FailureSchematic::from_json(parse_json(kFull));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(compact(full.value().to_json()),
            R"({"aa":null,"code":"quote_expired","funds_moved":"none","handler_executed":false,)"
            R"("message":"m","object":"zez.payment.failure@1","prior_payment":"none","quote_id":"q1",)"
            R"("reason":"r","recovery":{"actor":"caller","class":"c","next_action":"requote",)"
            R"("safe_to_requote":false,"safe_to_retry":true},"retryable":false,"stage":"settle",)"
            R"("tool_id":"t","zz_extra":[1,{"a":1,"b":2}]})");
  // An absent optional must be left out of the output and not written as null, both at the top
  // level and inside recovery.
  auto bare = FailureSchematic::from_json(parse_json(kBare));
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  const std::string text = compact(bare.value().to_json());
  EXPECT_EQ(text.find("quote_id"), std::string::npos);
  EXPECT_EQ(text.find("tool_id"), std::string::npos);
  EXPECT_EQ(text.find("next_action"), std::string::npos);
  EXPECT_NE(text.find(R"("recovery":{"actor":"a","class":"c","safe_to_requote":true,"safe_to_retry":false})"),
            std::string::npos);
}

TEST(FailureSchematic, Refusals) {
  struct Case {
    std::string json;
    const char* error;
  };
  std::string no_code = kBare;
  // The count is the length of the text cut out, comma included, so that the rest stays valid JSON
  // and the missing field is the sole fault.
  no_code.replace(no_code.find(R"("code":"c",)"), 11, "");
  std::string twice = kBare;
  // Position 1 is just after the opening brace, so stage now occurs here and again further on. The
  // reader has to report the repeat, not let one of the two win.
  twice.insert(1, R"("stage":"x",)");
  std::string bad_recovery = kBare;
  bad_recovery.replace(bad_recovery.find(R"("safe_to_retry":false)"), 21, R"("safe_to_retry":"no")");
  std::string recovery_kind = kBare;
  const size_t at = recovery_kind.find(R"({"class")");
  // The recovery object holds no nested object, so the first closing brace after its start ends
  // it, and the whole object becomes the number 7.
  recovery_kind.replace(at, recovery_kind.find('}', at) - at + 1, "7");
  const Case cases[] = {
      {no_code, "missing field `code`"},
      {twice, "duplicate field `stage`"},
      {bad_recovery, "invalid type: a string, expected a boolean"},
      {recovery_kind, "invalid type: integer `7`, expected struct Recovery"},
      {"[]", "missing field `object`"},
      {"true", "invalid type: boolean `true`, expected struct FailureSchematic"},
  };
  // An empty array fails on the first missing field and not on its type, so arrays count as a
  // positional form; a bare boolean is refused as the wrong type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = FailureSchematic::from_json(parse_json(c.json));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(FailureSchematic, PaymentFailureOnlyWithItsObjectTag) {
  EXPECT_TRUE(payment_failure_of(kBare).has_value());
  std::string other = kBare;
  other.replace(other.find("zez.payment.failure@1"), 21, "zez.payment.failure@2");
  EXPECT_FALSE(payment_failure_of(other).has_value());
  EXPECT_FALSE(payment_failure_of("{not json").has_value());
  // The right tag is not enough: the required members must be there too, or there is no payment
  // failure.
  EXPECT_FALSE(payment_failure_of(R"({"object":"zez.payment.failure@1"})").has_value());
}

}  // namespace
}  // namespace zev::mcp
