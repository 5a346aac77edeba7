#include "cli/control_request.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zev {
namespace control_request_test {

TEST(ControlRequest, OnlyAStringErrorMemberIsARefusal) {
  struct Case {
    std::string reply;
    std::string refusal;  // empty: success
  };
  const Case cases[] = {
      {R"({"error":"unknown offer"})", "unknown offer"},
      {R"({"error":7})", ""},
      {R"({"offers":[]})", ""},
      {R"(["error"])", ""},
      {R"("error")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = control_reply_result(c.reply);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.reply);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.refusal);
      EXPECT_EQ(r.error().code, kExitFailure);
    }
  }
}

TEST(ControlRequest, NoRunningNodeNamesTheEnrollingUp) {
  testing::TempDir tmp;
  auto r = send_control_request(tmp.path(), "default", R"({"op":"invite_status"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kExitConnectivity);
  EXPECT_EQ(r.error().message,
            ControlError{ControlError::Kind::NoControlFile}.message() +
                "; is `zev-edev up --enroll` running?");
}

}  // namespace control_request_test
}  // namespace zev
