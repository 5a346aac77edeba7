/*
 * Checks that a type holding either a value or an error passes the first error up through nested
 * calls, keeps both sides apart when their types are equal, and can carry move-only values. The
 * helpers form a chain, sum_is_even over sum_two over parse_digit, and the ZEV_TRY macros return
 * early at each level.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zev {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit"));
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  ZEV_TRY_ASSIGN(int x, parse_digit(a));
  ZEV_TRY_ASSIGN(int y, parse_digit(b));
  return x + y;
}

Status<std::string> check_even(int v) {
  if (v % 2) return err(std::string("odd"));
  return {};
}

Status<std::string> sum_is_even(char a, char b) {
  ZEV_TRY_ASSIGN(int s, sum_two(a, b));
  ZEV_TRY(check_even(s));
  return {};
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  auto bad = sum_two('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
  EXPECT_TRUE(sum_is_even('1', '3').ok());
  EXPECT_EQ(sum_is_even('1', '2').error(), "odd");
  // The 'a' fails two levels down; its text arrives unchanged and check_even is not reached.
  EXPECT_EQ(sum_is_even('a', '2').error(), "not a digit");
}

TEST(Result, SameValueAndErrorTypeStayApart) {
  Result<std::string, std::string> ok = std::string("v");
  // err() selects the error side; a bare string would become the value.
  Result<std::string, std::string> bad = err(std::string("e"));
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "e");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(ResultDeathTest, ValueOfErrorIsABug) {
  Result<int, std::string> bad = err(std::string("e"));
  EXPECT_DEATH((void)bad.value(), "BUG: value\\(\\) on an error result");
}

}  // namespace
}  // namespace zev
