// A joined device's standalone channel relations through real processes: an
// enroller holding root-signed grants for two channels serves them and mints
// standalone channel links with `channel invite`; the device's running `up`
// redeems one over its session with the enroller (`channel join`), is
// subscribed there, leaves it, and finds it left again after a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cli/channel_relations.h"
#include "cli/command_process.h"
#include "cli/commands/channel.h"
#include "cli/process_support.h"
#include "cli/subnet_issuer_support.h"
#include "core/identity/entity.h"
#include "platform/hex.h"

namespace zev {
namespace channel_relations_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ChannelRelationConflict, AnotherActiveRelationOfTheChannelConflicts) {
  auto relation = [](std::string key, std::string channel, std::string state) {
    ChannelRelation r;
    r.standalone_key = std::move(key);
    r.status.channel = std::move(channel);
    r.status.state = std::move(state);
    return r;
  };
  const std::vector<ChannelRelation> relations = {relation("", "news", "active"),
                                                  relation("aaaa", "sports", "active"),
                                                  relation("bbbb", "music", "left")};
  struct Case {
    std::string channel;
    std::string identity;
    bool conflict;
  } cases[] = {
      {"news", "cccc", true},     // the join's own relation has no identity
      {"sports", "aaaa", false},  // the same link again
      {"sports", "cccc", true},
      {"music", "cccc", false},   // left relations are inactive
      {"weather", "cccc", false},
      {"sport", "aaaa", false},  // names compare whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.identity);
    EXPECT_EQ(control_entry_matches(relations, c.channel, c.identity), c.conflict);
  }
}

class ChannelRelationsProcess : public test::CommandProcessTest {
 protected:
  std::string identity_file(const std::string& name, uint8_t fill) {
    const std::string path = home_ / name;
    std::ofstream(path) << "seed_hex = \"" << hex_encode(filled(fill)) << "\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }
  static ByteArray<32> filled(uint8_t v) {
    ByteArray<32> b;
    b.fill(v);
    return b;
  }
  static std::string entity_hex(uint8_t fill) {
    return hex_encode(EntityKeypair::from_secret(filled(fill)).entity_id().span());
  }
  std::string grant(const std::string& channel) {
    const std::string out = home_ / (channel + ".grant.json");
    run_json({"channel", "issue-grant", "--root-identity", root_file_, "--issuer", entity_hex(0x52), "--channel",
              channel, "--ttl", "1d", "--out", out});
    return out;
  }
  std::string link(const std::string& channel, const std::string& rights) {
    json minted = run_json({"channel", "invite", channel, "--rights", rights, "--state-dir", owner_dir_, "--ttl", "1h"});
    return minted.value("token", std::string());
  }
  test::ProcessResult device(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.end(), {"--state-dir", device_dir_, "--output", "json"});
    return run(args, input);
  }

  std::string owner_dir_ = home_ / "owner";
  std::string device_dir_ = home_ / "device";
  std::string root_file_ = identity_file("root.toml", 0x51);
};

TEST_F(ChannelRelationsProcess, JoinLeaveAndRestart) {
  std::unique_ptr<test::ChildProcess> owner;
  const std::string issuer_file = identity_file("issuer.toml", 0x52);
  ASSERT_EQ(start_up(owner, {"--state-dir", owner_dir_, "--enroll", "--no-port-mapping", "--issuer-identity",
                             issuer_file, "--channel-grant", grant("news"), "--channel-grant", grant("sports")})["event"],
            "ready");
  for (const char* channel : {"news", "sports"}) {
    run_json({"channel", "serve", channel, "--token-root", entity_hex(0x51), "--state-dir", owner_dir_});
  }
  // The device's join carries a subscription to news.
  json invite = run_json({"invite", "create", "--state-dir", owner_dir_, "--ttl", "1h", "--channel", "news",
                          "--channel-rights", "subscribe"});
  json joined = run_json({"join", invite["token"], "--state-dir", device_dir_, "--yes"});
  ASSERT_EQ(joined["state"], "joined");
  const std::string device_key = joined["device"];

  const std::string news = link("news", "subscribe");
  const std::string sports = link("sports", "publish,subscribe");
  ASSERT_FALSE(sports.empty());
  std::unique_ptr<test::ChildProcess> member;
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir_})["event"], "ready");

  // The join's own relation holds news.
  auto conflict = device({"channel", "join", news, "--yes"});
  EXPECT_EQ(conflict.exit_code, 1);
  EXPECT_EQ(conflict.err, "zev-edev: this device already holds an active credential for news; leave it first "
                          "(`channel leave news`)\n");
  auto unconfirmed = device({"channel", "join", sports});
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_EQ(unconfirmed.err, "zev-edev: " + std::string(kChannelJoinConfirm) + "\n");

  // The link read from standard input.
  auto first = device({"channel", "join", "-", "--yes"}, "  " + sports + "\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  json r = json::parse(first.out);
  EXPECT_EQ(r["channel"], "sports");
  EXPECT_EQ(r["state"], "active");
  EXPECT_EQ(r["rights"], "publish,subscribe");
  EXPECT_EQ(r["root"], entity_hex(0x51));
  EXPECT_EQ(r["subscribed"], true) << r.dump();
  EXPECT_EQ(r["publish_installed"], true);
  // The device does not itself serve sports trusting the root.
  EXPECT_EQ(r["publish_ready"], false);
  EXPECT_EQ(r["device"], device_key);
  const std::string stores = device_dir_ + "/channels";
  EXPECT_EQ(std::filesystem::status(stores).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The same link again attaches again, from the stored chain.
  auto again = device({"channel", "join", sports, "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["subscribed"], true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stores), {}), 1);

  auto status = device({"channel", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  json standalone = json::parse(status.out)["standalone"];
  ASSERT_EQ(standalone.size(), 1u) << status.out;
  EXPECT_EQ(standalone[0]["channel"], "sports");
  EXPECT_EQ(json::parse(status.out)["joined"]["channel"], "news");

  auto several = device({"channel", "leave"});
  EXPECT_EQ(several.exit_code, 1);
  EXPECT_EQ(several.err, "zev-edev: several channel relations are active; name one (`channel leave <name>`)\n");
  auto left = device({"channel", "leave", "sports"});
  ASSERT_EQ(left.exit_code, 0) << left.err;
  r = json::parse(left.out);
  EXPECT_EQ(r["newly_left"], true);
  EXPECT_EQ(r["unsubscribed"], true) << r.dump();
  EXPECT_EQ(r["publish_removed"], true);
  EXPECT_EQ(r["publish_stop"], "confirmed");
  auto left_again = device({"channel", "leave", "sports"});
  ASSERT_EQ(left_again.exit_code, 0) << left_again.err;
  EXPECT_EQ(json::parse(left_again.out), (json{{"channel", "sports"}, {"left", true}, {"newly_left", false}}));
  auto refused = device({"channel", "join", sports, "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("zev-edev: this device left that channel membership at unix ", 0), 0u) << refused.err;

  // After a restart the membership is restored, as left.
  stop(member);
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir_})["event"], "ready");
  status = device({"channel", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  standalone = json::parse(status.out)["standalone"];
  ASSERT_EQ(standalone.size(), 1u) << status.out;
  EXPECT_EQ(standalone[0]["state"], "left");
  EXPECT_FALSE(standalone[0].contains("subscribed"));
  stop(member);

  // Without a node the join's own relation is left on disk.
  auto offline = device({"channel", "leave", "news"});
  ASSERT_EQ(offline.exit_code, 0) << offline.err;
  EXPECT_EQ(json::parse(offline.out)["newly_left"], true) << offline.out;
  auto bad_name = device({"channel", "leave", "/news"});
  EXPECT_EQ(bad_name.exit_code, 2);
  stop(owner);
}

class EnrollerPublishing : public ChannelRelationsProcess {
 protected:
  // The enroller serves sports under its grant; the device joined it and
  // holds a standalone subscription to sports, subscribed on its session.
  void SetUp() override {
    owner_ready_ = start_up(owner_, owner_args_);
    ASSERT_EQ(owner_ready_["event"], "ready");
    run_json({"channel", "serve", "sports", "--token-root", entity_hex(0x51), "--state-dir", owner_dir_});
    json invite = run_json({"invite", "create", "--state-dir", owner_dir_, "--ttl", "1h"});
    ASSERT_EQ(run_json({"join", invite["token"], "--state-dir", device_dir_, "--yes"})["state"], "joined");
    ASSERT_EQ(start_up(member_, {"--state-dir", device_dir_})["event"], "ready");
    auto joined = device({"channel", "join", link("sports", "subscribe"), "--yes"});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    ASSERT_EQ(json::parse(joined.out)["subscribed"], true) << joined.out;
  }
  void TearDown() override {
    if (member_) stop(member_);
    if (owner_) stop(owner_);
  }
  json sports() {
    auto status = device({"channel", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    json standalone = json::parse(status.out)["standalone"];
    return standalone.size() == 1 ? standalone[0] : json();
  }
  json publish() { return run_json({"channel", "publish", "sports", "--data", "score", "--state-dir", owner_dir_}); }

  const std::vector<std::string> owner_args_ = {"--state-dir",       owner_dir_,
                                                "--enroll",          "--no-port-mapping",
                                                "--issuer-identity", identity_file("issuer.toml", 0x52),
                                                "--channel-grant",   grant("sports")};
  const json sent_ = {{"attempted", 1}, {"channel", "sports"}, {"delivered", 1}, {"failed", 0}, {"gate", "passed"}};
  std::unique_ptr<test::ChildProcess> owner_;
  std::unique_ptr<test::ChildProcess> member_;
  json owner_ready_;
};

TEST_F(EnrollerPublishing, TheEnrollerPublishesUnderItsGrantToTheSubscribedDevice) {
  EXPECT_EQ(publish(), sent_) << last_out_;
  EXPECT_EQ(publish(), sent_) << last_out_;
  // Left, the device is sent nothing more.
  auto left = device({"channel", "leave", "sports"});
  ASSERT_EQ(left.exit_code, 0) << left.err;
  EXPECT_EQ(json::parse(left.out)["unsubscribed"], true) << left.out;
  EXPECT_EQ(publish()["attempted"], 0) << last_out_;
}

// The restarted enroller knows neither the device's session nor its
// subscription. The device hears nothing more on its old session, attaches
// again once that is silent past the session timeout, and subscribes again
// on the new one.
TEST_F(EnrollerPublishing, TheSubscriptionIsTakenUpAgainAfterTheEnrollerRestarts) {
  const uint64_t before = sports().value("resubscribes", uint64_t{0});
  stop(owner_);
  std::vector<std::string> again = {"--bind", owner_ready_["bind"].get<std::string>()};
  again.insert(again.end(), owner_args_.begin(), owner_args_.end());
  ASSERT_EQ(start_up(owner_, again)["event"], "ready");
  // Asked once a second: each look is a process of its own.
  json last;
  for (int i = 0; i < 120; ++i) {
    last = sports();
    if (last.value("resubscribes", uint64_t{0}) > before && last.value("subscribed", false)) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_GT(last.value("resubscribes", uint64_t{0}), before) << last.dump();
  EXPECT_EQ(last["subscribed"], true) << last.dump();
  EXPECT_EQ(publish(), sent_) << last_out_;
}

// After the enroller restarts, the device's status never calls a link that
// has been silent for two heartbeat intervals attached (it says how long ago
// the enroller was heard and that the link is stale), and publications reach
// the device again soon after the restarted enroller's ready line.
TEST_F(EnrollerPublishing, AfterTheEnrollerRestartsTheLinkIsStaleUntilAttachedAgainSoon) {
  // The default heartbeat interval, two of which make a link stale; the
  // watch looks once a second, and the handshake and subscription follow.
  constexpr uint64_t kStaleMs = 2 * 5'000;
  constexpr auto kBackWithin = std::chrono::seconds(15);
  stop(owner_);
  std::vector<std::string> again = {"--bind", owner_ready_["bind"].get<std::string>()};
  again.insert(again.end(), owner_args_.begin(), owner_args_.end());
  ASSERT_EQ(start_up(owner_, again)["event"], "ready");
  const auto ready_at = std::chrono::steady_clock::now();
  std::vector<json> links;
  json sent;
  // Each look is a process of its own; a delivery means the device has
  // subscribed again on a new session. The limit only stops a failing run.
  while (std::chrono::steady_clock::now() - ready_at < std::chrono::seconds(90)) {
    auto status = device({"node", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    links.push_back(json::parse(status.out)["link"]);
    sent = publish();
    if (sent.value("delivered", 0) == 1) break;
  }
  const auto delivered_at = std::chrono::steady_clock::now();
  EXPECT_EQ(sent, sent_) << last_out_;
  EXPECT_LE(delivered_at - ready_at, kBackWithin);
  for (const json& link : links) {
    SCOPED_TRACE(link.dump());
    ASSERT_TRUE(link.contains("link_state"));
    const uint64_t heard = link.value("heard_ago_ms", uint64_t{0});
    if (link["attached"] == true) {
      EXPECT_EQ(link["link_state"], "live");
      EXPECT_LE(heard, kStaleMs);
    }
    if (heard > kStaleMs) {
      EXPECT_EQ(link["attached"], false);
      EXPECT_EQ(link["link_state"], "stale");
    }
  }
}

// How a device's link to its enroller stands when the enroller is killed,
// and when the joins start after its restart.
struct CrashRow {
  const char* name;
  // Heartbeats the device hears from the enroller before the kill: none is
  // a link just taken up, whose start traffic was heard a moment ago.
  uint64_t beats_before;
  // How long the device has heard nothing from the enroller when the joins
  // start: long enough, the old session goes stale, and the device attaches
  // again, while the joins still wait for their first answer.
  uint64_t quiet_at_join_ms;
};

// The node's default heartbeat interval; two of them make a link stale.
constexpr uint64_t kHeartbeatMs = 5'000;
// A reply subscription on a session nobody answers waits the node's
// membership ack timeout; a join started this long before the link goes
// stale is still waiting when the device attaches again.
constexpr uint64_t kMembershipAckMs = 6'000;

const CrashRow kCrashRows[] = {
    {"FreshLink", 0, 0},
    {"LinkLiveForAWhile", 3, 2 * kHeartbeatMs - kMembershipAckMs + 2'000},
};

// An enroller killed and started again knows neither the device's session
// nor anything it was asked on it. A `channel join` and a `subnet join` run
// right after its restart go out on the device's old session, which nothing
// answers; the device attaches again once that one is silent, and each
// redemption is sent once more on the new session and answered there,
// within the command's own limit, however long the link had been live and
// whether the device attached again before or while the joins waited.
class EnrollerCrash : public ChannelRelationsProcess, public ::testing::WithParamInterface<CrashRow> {
 protected:
  // The enroller's subnet issuer: scope 3.9 with attach and route.
  std::vector<std::string> subnet_issuer_args() {
    return test::subnet_issuer_flags(
        [this](const std::string& name, ByteSpan bytes) { return write_owner_only(name, bytes); },
        "subnet-issuer.toml");
  }
  // The device's report of its link to the enroller; null when it gave none.
  json device_link() {
    auto status = device({"node", "status"});
    if (status.exit_code != 0) return json();
    json link = json::parse(status.out, nullptr, false).value("link", json());
    return link.is_object() ? link : json();
  }
  // How long ago a live link last heard the enroller.
  static std::optional<uint64_t> heard_ago_ms(const json& link) {
    if (link.is_null() || link.value("link_state", "") != "live") return std::nullopt;
    return link.value("heard_ago_ms", uint64_t{0});
  }
  // Looks at the device's link until `done` says so; false at the limit,
  // which only stops a failing run.
  bool watch_link(const std::function<bool(const json&)>& done) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (done(device_link())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_P(EnrollerCrash, ChannelAndSubnetJoinRightAfterTheEnrollerRestartsSucceed) {
  const CrashRow& row = GetParam();
  std::vector<std::string> owner_args = {"--state-dir",       owner_dir_,
                                         "--enroll",          "--no-port-mapping",
                                         "--issuer-identity", identity_file("issuer.toml", 0x52),
                                         "--channel-grant",   grant("sports")};
  for (const std::string& a : subnet_issuer_args()) owner_args.push_back(a);
  std::unique_ptr<test::ChildProcess> owner;
  const json ready = start_up(owner, owner_args);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  run_json({"channel", "serve", "sports", "--token-root", entity_hex(0x51), "--state-dir", owner_dir_});
  json invite = run_json({"invite", "create", "--state-dir", owner_dir_, "--ttl", "1h"});
  ASSERT_EQ(run_json({"join", invite["token"], "--state-dir", device_dir_, "--yes"})["state"], "joined");
  std::unique_ptr<test::ChildProcess> member;
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir_})["event"], "ready");
  const std::string sports = link("sports", "subscribe");
  json minted = run_json({"subnet", "invite", "3.9.1", "--state-dir", owner_dir_, "--ttl", "1h"});
  const std::string scope = minted.value("token", std::string());
  ASSERT_FALSE(sports.empty());
  ASSERT_FALSE(scope.empty());

  // A heartbeat is the enroller heard again after a quiet while: the time
  // since it was last heard drops.
  uint64_t beats = 0;
  std::optional<uint64_t> last;
  uint64_t reattaches = 0;
  ASSERT_TRUE(watch_link([&](const json& link) {
    const std::optional<uint64_t> ago = heard_ago_ms(link);
    if (ago && last && *ago + kHeartbeatMs / 5 < *last) ++beats;
    if (ago) last = ago;
    reattaches = link.is_null() ? 0 : link.value("reattaches", uint64_t{0});
    return ago && beats >= row.beats_before;
  })) << beats << " heartbeats heard";

  owner->send_signal(SIGKILL);
  owner->wait_exit(std::chrono::seconds(20));
  std::vector<std::string> again = {"--bind", ready["bind"].get<std::string>()};
  again.insert(again.end(), owner_args.begin(), owner_args.end());
  ASSERT_EQ(start_up(owner, again)["event"], "ready");
  // Until the old session has been quiet that long; a loaded machine may
  // take longer to restart the enroller, and the device may have found the
  // link stale or attached again by then: the joins start at once.
  ASSERT_TRUE(watch_link([&](const json& link) {
    const std::optional<uint64_t> ago = heard_ago_ms(link);
    return (ago && *ago >= row.quiet_at_join_ms) || !ago || link.value("reattaches", uint64_t{0}) > reattaches;
  }));
  // The served channel is kept in the enroller's state.
  auto channel = std::async(std::launch::async, [&] { return device({"channel", "join", sports, "--yes"}); });
  auto subnet = std::async(std::launch::async, [&] { return device({"subnet", "join", scope, "--yes"}); });
  const test::ProcessResult joined_channel = channel.get();
  const test::ProcessResult joined_subnet = subnet.get();
  EXPECT_EQ(joined_channel.exit_code, 0) << joined_channel.err;
  EXPECT_EQ(joined_subnet.exit_code, 0) << joined_subnet.err;
  if (joined_channel.exit_code == 0) EXPECT_EQ(json::parse(joined_channel.out)["state"], "active");
  if (joined_subnet.exit_code == 0) EXPECT_EQ(json::parse(joined_subnet.out)["state"], "installed");
  for (const std::string& said : {joined_channel.err, joined_subnet.err}) {
    EXPECT_EQ(said.find("pinned"), std::string::npos) << said;
  }
  stop(member);
  stop(owner);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnrollerCrash, ::testing::ValuesIn(kCrashRows),
                         [](const ::testing::TestParamInfo<CrashRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace channel_relations_test
}  // namespace zev
