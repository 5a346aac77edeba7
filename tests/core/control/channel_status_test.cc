// The channel status record as the control operations write it.
#include "core/control/channel_status.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(ChannelStatusRecord, MembersSortedAndAbsentOnesLeftOut) {
  ChannelStatus s;
  s.channel = "news";
  s.rights = "";
  s.root = std::string(64, 'a');
  s.state = "expired";
  EXPECT_EQ(s.to_json(), "{\"channel\":\"news\",\"expires_at\":0,\"resubscribes\":0,\"rights\":\"\","
                         "\"root\":\"" + std::string(64, 'a') + "\",\"state\":\"expired\"}");

  s.rights = "publish,subscribe";
  s.state = "active";
  s.expires_at = 18446744073709551615ull;
  s.subscribed = false;
  s.subscribe_detail = "not \"attached\"";
  s.resubscribes = 2;
  s.publish_installed = true;
  s.publish_ready = false;
  s.publish_detail = "hint";
  s.published_at = 7;
  EXPECT_EQ(s.to_json(),
            "{\"channel\":\"news\",\"expires_at\":18446744073709551615,\"publish_detail\":\"hint\","
            "\"publish_installed\":true,\"publish_ready\":false,\"published_at\":7,"
            "\"resubscribes\":2,\"rights\":\"publish,subscribe\",\"root\":\"" +
                std::string(64, 'a') +
                "\",\"state\":\"active\",\"subscribe_detail\":\"not \\\"attached\\\"\","
                "\"subscribed\":false}");
}

}  // namespace
}  // namespace zev
