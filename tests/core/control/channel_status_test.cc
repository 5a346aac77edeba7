// The channel status record as the control operations write it.
#include "core/control/channel_status.h"

#include <gtest/gtest.h>

#include "core/enrollment/invite_args.h"
#include "core/identity/subnet_id.h"

namespace zev {
namespace {

// The first record sets no optional member and shows what is written regardless: empty rights and
// zero counts appear, while unset members vanish.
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
  // The largest 64-bit unsigned value must come out digit for digit; a signed or floating-point
  // number on the way would change it.
  s.expires_at = 18446744073709551615ull;
  // An optional that holds false is written as false; only an unset one is left out.
  s.subscribed = false;
  // The quotes inside the text must be escaped, or the record would no longer be valid JSON.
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

// An empty key marks the relation the node joined through; relations with a key are the standalone
// ones.
TEST(ChannelStatusRecord, JoinedAndStandaloneViewsOfTheRelationList) {
  auto relation = [](std::string key, std::string channel) {
    ChannelStatus st;
    st.channel = std::move(channel);
    st.state = "active";
    return ChannelRelation{std::move(key), st, std::nullopt};
  };
  struct Case {
    std::vector<ChannelRelation> list;
    std::optional<std::string> joined;
    std::vector<std::string> standalone;
  };
  // In the last case the joined relation sits between the two others. It is found there and left
  // out of the standalone view, which keeps the list's order, `ops.b` before `ops.a`, and does not
  // sort by key.
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{relation("aa", "ops.a"), relation("bb", "ops.b")}, std::nullopt, {"ops.a", "ops.b"}},
      {{relation("bb", "ops.b"), relation("", "ops.join"), relation("aa", "ops.a")}, "ops.join", {"ops.b", "ops.a"}},
  };
  for (const Case& c : cases) {
    const std::optional<ChannelStatus> joined = joined_channel_status(c.list);
    EXPECT_EQ(joined ? std::optional<std::string>(joined->channel) : std::nullopt, c.joined);
    std::vector<std::string> names;
    for (const ChannelStatus& st : standalone_channel_statuses(c.list)) names.push_back(st.channel);
    // Comparing whole vectors checks the order as well as the names.
    EXPECT_EQ(names, c.standalone);
  }
}

// The rights go in as flags and come out as names joined by a comma. Everything the entry does not
// know yet is absent from the JSON, not null.
TEST(ChannelStatusRecord, ANewAttachmentEntryKnowsOnlyItsScopeRightsAndState) {
  const SubnetAttachmentEntry e =
      new_attachment_entry(SubnetId::parse("3.7.2").value(), kRouteAttach | kRouteExport, "pending_approval");
  EXPECT_EQ(e.to_json(), "{\"rights\":\"attach,export\",\"scope\":\"3.7.2\",\"state\":\"pending_approval\"}");
}

TEST(ChannelStatusRecord, LinkStateLeavesOutWhatItDoesNotHold) {
  ReattachReport link;
  // A fresh report still writes its flag and both counters, so false and 0 here are real values
  // and not gaps.
  EXPECT_EQ(link.to_json(), "{\"attached\":false,\"readmissions\":0,\"reattaches\":0}");
  link.attached = true;
  link.path = "direct";
  link.subnet_active = true;
  link.subnet_admitted = false;
  link.subnet_detail = "not attached";
  // Entries in identity order; unknown admissions left out.
  link.standalone["b"] = SubnetAttachmentEntry{"1.2", "attach", "installed", std::nullopt, true, false, 90};
  // Added after "b" but written first, because the key decides the order; the key itself does not
  // appear in the output. The empty braces leave the active, admitted and expiry members unset, so
  // this entry shows only its detail, rights, scope and state.
  link.standalone["a"] = SubnetAttachmentEntry{"3", "attach", "pending_approval", "left", {}, {}, {}};
  EXPECT_EQ(link.to_json(),
            "{\"attached\":true,\"path\":\"direct\",\"readmissions\":0,\"reattaches\":0,"
            "\"standalone\":[{\"detail\":\"left\",\"rights\":\"attach\",\"scope\":\"3\","
            "\"state\":\"pending_approval\"},{\"active\":true,\"admitted\":false,\"expires_at\":90,"
            "\"rights\":\"attach\",\"scope\":\"1.2\",\"state\":\"installed\"}],"
            "\"subnet_active\":true,\"subnet_admitted\":false,\"subnet_detail\":"
            "\"not attached\"}");
}

}  // namespace
}  // namespace zev
