/*
 * Exercises the operations a node answers on its control channel, first by calling the dispatcher
 * directly and then through a real listener and client. Dispatch takes the shared ControlState, an
 * operation name and the raw request, and returns a reply plus a raise_stop flag. A shutdown also
 * sets draining in that state, which alters later answers. Over the channel, the client finds the
 * listener through the control file in a directory, and an accepted shutdown reaches the
 * StopQueue.
 */
#include "core/control/control_operations.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/control/channel_operations.h"
#include "core/control/control_client.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ControlState> ready_state() {
  auto s = std::make_shared<ControlState>();
  // The incarnation is given twice because the shutdown reply uses this field, while status shows
  // report_json as its node member.
  s->incarnation = "00112233445566778899aabbccddeeff";
  s->report_json = R"({"incarnation":"00112233445566778899aabbccddeeff","pid":7})";
  return s;
}

// A listener serving the operations, with its control file in dir; null
// when either fails.
std::unique_ptr<ControlListener> serve_in(const std::string& dir,
                                          const std::shared_ptr<ControlState>& state,
                                          const std::shared_ptr<StopQueue>& stop) {
  ControlSecret secret;
  secret[5] = 9;
  // The listener gets its own clone, because the original is still needed below to write the hex
  // secret into the control file.
  auto l = ControlListener::start(secret.clone(), control_operations_handler(state, stop));
  if (!l.ok()) return {};
  ControlFile f;
  f.incarnation = state->incarnation;
  // The port is known once the listener has started, so the file comes second. If writing it
  // fails, returning destroys l and the listener with it.
  f.port = (*l)->port();
  f.secret = hex_encode(secret.span());
  if (!f.write(dir).ok()) return {};
  return std::move(l).value();
}

TEST(ControlOperations, DispatchTable) {
  const std::string unknown = R"({"error":"unknown control operation"})";
  const std::string draining = R"({"error":"node is draining"})";
  const std::string no_enroll =
      R"x({"error":"enrollment is not enabled on this node (start it with `up --enroll`)"})x";
  // Names match exactly, so case and a trailing space count, while the prefix invite_ leads to
  // enrollment even when nothing follows it. Draining is tested before enrollment: invite_x gets
  // the draining reply although no enrollment runs. The empty name stays unknown while draining.
  struct Case {
    std::string op;
    bool draining;
    std::string reply;  // empty: not checked here
  } cases[] = {
      {"", false, unknown},          {"invite", false, unknown},   {"Status", false, unknown},
      {"statu", false, unknown},     {"status ", false, unknown},  {"", true, unknown},
      {"invite_", false, no_enroll}, {"invite_list", false, no_enroll},
      {"invite_x", true, draining},
  };
  for (const auto& c : cases) {
    auto state = ready_state();
    state->draining = c.draining;
    auto r = dispatch_control_operation(*state, c.op, "{}");
    EXPECT_EQ(r.reply, c.reply) << c.op;
    EXPECT_FALSE(r.raise_stop) << c.op;
  }
}

TEST(ControlOperations, InviteForwardedWhenEnrollmentRuns) {
  auto state = ready_state();
  // The callback gets the whole request text, and its result becomes the reply unchanged.
  state->enrollment = [](const std::string& request) { return R"({"forwarded":)" + request + "}"; };
  auto r = dispatch_control_operation(*state, "invite_make", R"({"op":"invite_make"})");
  EXPECT_EQ(r.reply, R"({"forwarded":{"op":"invite_make"}})");
}

TEST(ControlOperations, StatusAndShutdown) {
  auto state = ready_state();
  auto status = dispatch_control_operation(*state, "status", "{}");
  EXPECT_EQ(status.reply,
            R"({"channel":null,"channels":[],"link":null,"node":{"incarnation":"00112233445566778899aabbccddeeff","pid":7},"org":null,"org_pending":0,"state":"ready","subnet_expires_at":null})");
  // The org of an installed authority, read when asked.
  std::optional<std::string> org;
  // Captures org by reference, so the assignment below shows up in the next status without setting
  // the callback again.
  state->org = [&org] { return org; };
  EXPECT_NE(dispatch_control_operation(*state, "status", "{}").reply.find(R"("org":null)"),
            std::string::npos);
  org = std::string(64, 'c');
  EXPECT_NE(dispatch_control_operation(*state, "status", "{}").reply.find(R"("org":")" + *org + "\""),
            std::string::npos);
  auto shut = dispatch_control_operation(*state, "shutdown", "{}");
  EXPECT_EQ(shut.reply, R"({"accepted":true,"incarnation":"00112233445566778899aabbccddeeff"})");
  // Dispatch has no queue to touch: the flag asks its caller to raise the stop.
  EXPECT_TRUE(shut.raise_stop);
  EXPECT_TRUE(state->draining);
  // Both keep answering while draining.
  EXPECT_NE(dispatch_control_operation(*state, "status", "{}").reply.find(R"("state":"draining")"),
            std::string::npos);
  EXPECT_TRUE(dispatch_control_operation(*state, "shutdown", "{}").raise_stop);
}

// A device's relations and link: the join's relation is `channel` (and
// `joined`), the standalone ones `channels` (and `standalone`) in order.
TEST(ControlOperations, RelationsAndLinkInStatusAndChannelStatus) {
  testing::TempDir dir;
  auto state = ready_state();
  auto relation = [](std::string channel) {
    ChannelStatus s;
    s.channel = std::move(channel);
    s.root = std::string(64, 'e');
    s.state = "active";
    return s;
  };
  const std::string a = relation("a").to_json();
  const std::string b = relation("b").to_json();
  const std::string j = relation("j").to_json();
  // The empty key marks the join's relation and the named keys the standalone ones, so j becomes
  // channel and joined while a and b fill the lists.
  state->channel_relations = {{"k1", relation("a")}, {"", relation("j")}, {"k2", relation("b")}};
  ReattachReport link;
  link.attached = true;
  link.path = "direct";
  state->link = link;
  const std::string reply = dispatch_control_operation(*state, "status", "{}").reply;
  // One contiguous search string checks the order of these members as well as their values.
  EXPECT_NE(reply.find("\"channel\":" + j + ",\"channels\":[" + a + "," + b + "],\"link\":" +
                       link.to_json() + ","),
            std::string::npos)
      << reply;
  EXPECT_EQ(channel_status_reply(dir.path(), state->channel_relations),
            "{\"joined\":" + j + ",\"served\":[],\"standalone\":[" + a + "," + b + "]}");
  EXPECT_EQ(channel_status_reply(dir.path()), R"({"joined":null,"served":[],"standalone":[]})");
}

TEST(ControlOperations, StopQueueHoldsOne) {
  StopQueue q;
  EXPECT_TRUE(q.try_send());
  // A full queue refuses instead of waiting, so repeated shutdowns collapse into one stop. After
  // close, sending fails and receive on the empty queue returns false.
  EXPECT_FALSE(q.try_send());
  EXPECT_TRUE(q.receive());
  EXPECT_FALSE(q.try_receive());
  q.close();
  EXPECT_FALSE(q.try_send());
  EXPECT_FALSE(q.receive());
}

TEST(ControlOperations, ShutdownOverTheChannelStopsOnce) {
  testing::TempDir dir;
  auto state = ready_state();
  auto stop = std::make_shared<StopQueue>();
  auto l = serve_in(dir.path(), state, stop);
  ASSERT_TRUE(l);
  for (int i = 0; i < 2; ++i) {
    auto r = control_request(dir.path(), 5s, R"({"op":"shutdown"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->reply, R"({"accepted":true,"incarnation":"00112233445566778899aabbccddeeff"})");
  }
  // The stop is raised after each reply is written; give the second
  // connection time to find the queue full before taking the message.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stop->receive());
  EXPECT_FALSE(stop->try_receive());
}

// A reply larger than one frame would break the exchange; the node answers
// with its size instead, whatever the operation.
TEST(ControlOperations, ReplyLargerThanOneFrameAnswersItsSize) {
  testing::TempDir dir;
  std::vector<ServedChannel> served;
  for (int i = 0; i < 200; ++i) {
    // The names take 3490 characters and the 64-character strings 12800, 16290 in all, so the JSON
    // quotes alone carry the file past 16352.
    served.push_back({"served-channel-" + std::to_string(i), {std::string(64, 'a')}});
  }
  testing::write_text(dir / "channels.json", encode_channels_json(served));
  const std::string full = channel_status_reply(dir.path());
  // Confirms the premise: a reply that fitted into one frame would be sent whole, and no size
  // error would appear.
  ASSERT_GT(full.size(), kControlBodyMax);

  auto state = ready_state();
  state->channel_status = [root = dir.path()] { return channel_status_reply(root); };
  auto l = serve_in(dir.path(), state, std::make_shared<StopQueue>());
  ASSERT_TRUE(l);
  auto r = control_request(dir.path(), 5s, R"({"op":"channel_status"})");
  // The request itself succeeds, as the size error travels as an ordinary reply.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->reply, R"({"error":"the control reply is )" + std::to_string(full.size()) +
                          R"( bytes; one control message holds at most 16352"})");
}

}  // namespace
}  // namespace zev
