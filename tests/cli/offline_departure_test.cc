// Leaving a channel relation while no node runs: the join's relation gets
// the `channel.left` marker, a standalone membership its `left_at`, and the
// record says what could not be confirmed without a node.
#include "cli/offline_departure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/output/printer.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/markers.h"
#include "platform/faulty_file_ops.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/standalone_membership.h"
#include "sdk/zori.h"
#include "support/temp_dir.h"

namespace zev {
namespace offline_departure_test {
namespace {

using nlohmann::json;

// Runs `channel_leave` in-process on a device directory built on disk, with no node anywhere, and
// checks both the reply and what the directory holds afterwards. The fixture first installs signed
// state under root_dir, a join or standalone memberships, because a relation must exist before it
// can be left. leave() then works on that same directory through the fault-injecting file
// operations and returns the printed JSON. The marker reader and memberships_left() load the
// directory again, so the tests see what was persisted. One `now`, read once per fixture, serves
// every step, so left_at can be compared exactly.
ByteArray<32> seed_of(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The rights are separate bits: `kSubscribe | kPublish` is 2 | 1 = 3 and grants both.
constexpr uint8_t kPublish = 1;
constexpr uint8_t kSubscribe = 2;

struct OfflineChannelLeave : ::testing::Test {
  testing::TempDir home;
  std::string root_dir = home / "device";
  FaultyFileOps faulty{default_file_ops()};
  // Two signers with different roles: issuer mints the invites and the receipt, root issues the
  // channel tokens and is the entity named in the channel offer.
  const EntityKeypair issuer = EntityKeypair::from_secret(seed_of(0x11));
  const EntityKeypair root = EntityKeypair::from_secret(seed_of(0x33));
  const ZoriIdentity device = ZoriIdentity::from_seed(seed_of(0x22));
  const uint64_t now = unix_seconds_now();

  InviteRecord link(const std::string& channel, uint8_t rights, bool join) const {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(seed_of(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = seed_of(0x44);
    t.channel_offer = ChannelOffer{ChannelName::create(channel).value(), root.entity_id(), rights};
    t.issued_at = now - 60;
    t.expires_at = now + 3600;
    // The relations separate the two uses of this helper: a join invite carries Zori and Channel,
    // a standalone one Channel alone.
    t.relations = join ? std::vector<InviteRelation>{InviteRelation::Zori, InviteRelation::Channel}
                       : std::vector<InviteRelation>{InviteRelation::Channel};
    return InviteRecord::mint(t, issuer).value();
  }
  TokenChain chain(const std::string& channel, uint8_t rights) const {
    TokenChain c;
    // The chain has a single link, from root straight to the device's own id. It takes the same
    // channel and rights as the offer in link(), so the two agree.
    c.links.push_back(PermissionToken::issue(root, device.keypair->entity_id(), channel_hash(channel), rights, 0, 0,
                                             3600, now - 60)
                          .value());
    return c;
  }
  // The join of the device, holding the channel "news".
  void install_join(uint8_t rights) {
    const InviteRecord inv = link("news", rights, true);
    // The join is created inside root_dir, so the parent must exist first. A test that removes
    // root_dir between rounds relies on this too.
    std::filesystem::create_directories(root_dir);
    auto state = DeviceJoinState::create(root_dir + "/join", inv, device);
    // ASSERT macros need a void function, so the install helpers return nothing. A failure here
    // ends the helper, not the test that called it.
    ASSERT_TRUE(state.ok()) << state.error().message();
    const RedemptionIntent intent = RedemptionIntent::for_invite(inv, device.keypair->entity_id()).value();
    // seed_of(0x77) is the value whose digest link() stores as trust_domain_id, which ties the
    // bundle to the invite's trust domain. The receipt is issued for this same invite and intent.
    CredentialBundle bundle(MembershipReceipt::issue(issuer, inv, intent, now), seed_of(0x77),
                            seed_of(0x55), 42);
    bundle.with_contact_address(*SocketAddr::parse("127.0.0.1:4100"));
    bundle.with_channel_chain(chain("news", rights));
    auto installed = state->install_bundle(bundle.encode(), now);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
  }
  // A standalone membership of `channel` with its chain delivered.
  void add_membership(const std::string& channel, uint8_t rights) {
    const InviteRecord inv = link(channel, rights, false);
    // The directory name is derived from the kind and the invite. It lies under `channels`, the
    // directory that load_standalone_memberships is given later.
    const std::string dir =
        root_dir + "/channels/" + standalone_membership_dir_name(StandaloneKind::Channel, inv);
    std::filesystem::create_directories(root_dir + "/channels");
    auto m = StandaloneMembership::create(dir, StandaloneKind::Channel, inv, device.keypair->entity_id(), 42);
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto persisted = m->persist_channel(chain(channel, rights), now);
    ASSERT_TRUE(persisted.ok()) << persisted.error().message();
  }
  // Marks the membership of `channel` left directly in its store.
  bool leave_standalone(const std::string& channel) {
    // Goes round channel_leave on purpose, so a lookup test can start from a left record without
    // running the command. False means that loading failed, no record has the name, or the mark
    // was not stored.
    auto loaded = load_standalone_memberships(root_dir + "/channels", StandaloneKind::Channel, now);
    if (!loaded.ok()) return false;
    for (StandaloneMembership& m : *loaded) {
      // The offer is dereferenced unchecked; this holds because link() puts a channel offer in
      // each invite it mints.
      if (m.record().invite.channel_offer->name.to_string() == channel) return m.mark_left(now).ok();
    }
    return false;
  }
  Result<json, CliError> leave(std::optional<std::string> channel) {
    // An error from channel_leave returns here at once. A success is rendered and parsed again, so
    // tests compare the JSON as printed.
    ZEV_TRY_ASSIGN(OutValue v, channel_leave(root_dir, channel, now, faulty));
    return json::parse(render_json(v, false).value());
  }
  std::vector<std::optional<uint64_t>> memberships_left() {
    // One entry per stored membership, with nullopt for one that is still active. If loading
    // fails, the expectation records it and the result is empty.
    std::vector<std::optional<uint64_t>> out;
    auto loaded = load_standalone_memberships(root_dir + "/channels", StandaloneKind::Channel, now);
    EXPECT_TRUE(loaded.ok());
    if (loaded.ok()) {
      for (const auto& m : *loaded) out.push_back(m.record().left_at);
    }
    return out;
  }
};

TEST_F(OfflineChannelLeave, RecordsNameTheRightsEffects) {
  const std::string subscribe_detail =
      "unconfirmed: no node is running; the publisher dropped the subscription with its session, which this command "
      "cannot observe";
  struct Case {
    uint8_t rights;
    // Compared as a whole object, so a surplus key fails as well: the publish case also proves
    // that no `unsubscribed` field is reported, and the subscribe case that no `publish_stop` is.
    json want;
  } cases[] = {
      {kSubscribe,
       {{"channel", "news"}, {"left", true}, {"newly_left", true}, {"runtime", "not_running"},
        {"unsubscribe_detail", subscribe_detail}, {"unsubscribed", false}}},
      {kPublish,
       {{"channel", "news"}, {"left", true}, {"newly_left", true}, {"publish_stop", "confirmed"},
        {"publish_stop_detail", "no runtime holds the credential; it is never installed again"},
        {"runtime", "not_running"}}},
  };
  for (const Case& c : cases) {
    // The marker of the previous round would make the next first leave report `newly_left` false,
    // so each round starts from an empty disk.
    std::filesystem::remove_all(root_dir);
    install_join(c.rights);
    auto first = leave(std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, c.want);
    ASSERT_TRUE(read_channel_left_marker(root_dir).has_value());
    // Again: recorded before, so only that is said.
    auto second = leave("news");
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(*second, (json{{"left", true}, {"newly_left", false}, {"runtime", "not_running"}}));
  }
}

TEST_F(OfflineChannelLeave, ChoosesOneActiveRelationOrRefuses) {
  install_join(kSubscribe);
  add_membership("sports", kSubscribe | kPublish);
  const std::string several = "several channel relations are active; name one (`channel leave <name>`)";
  auto unnamed = leave(std::nullopt);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().message, several);
  EXPECT_EQ(unnamed.error().code, kExitUsage);
  // The refusal comes before any write: an ambiguous request must not mark the join's relation as
  // left.
  EXPECT_FALSE(read_channel_left_marker(root_dir).has_value());

  auto unknown = leave("weather");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "this device holds no channel credential to leave");
  EXPECT_EQ(unknown.error().code, kExitUsage);

  // The standalone one by name: its chain goes, its departure stays.
  auto sports = leave("sports");
  ASSERT_TRUE(sports.ok()) << sports.error().message;
  EXPECT_EQ((*sports)["channel"], "sports");
  EXPECT_EQ((*sports)["newly_left"], true);
  EXPECT_EQ((*sports)["publish_stop"], "confirmed");
  // The left membership still loads and carries `now`; it is marked, not deleted. The join's
  // marker is a separate record and stays absent.
  EXPECT_EQ(memberships_left(), (std::vector<std::optional<uint64_t>>{now}));
  EXPECT_FALSE(read_channel_left_marker(root_dir).has_value());

  // Now the join's relation is the only active one.
  auto news = leave(std::nullopt);
  ASSERT_TRUE(news.ok()) << news.error().message;
  EXPECT_EQ((*news)["channel"], "news");
  // With nothing active any more, an unnamed leave still succeeds and reports the earlier
  // departure instead of refusing.
  auto again = leave(std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["newly_left"], false);
}

TEST_F(OfflineChannelLeave, RefusalsLeaveTheDiskAsItWas) {
  auto no_join = leave(std::nullopt);
  ASSERT_FALSE(no_join.ok());
  EXPECT_EQ(no_join.error().message, root_dir + " has not joined a mesh; nothing to leave");
  EXPECT_EQ(no_join.error().code, kExitUsage);

  install_join(kSubscribe);
  // The fault hits the rename onto the marker's final name, so the departure fails at the moment
  // it would become visible.
  faulty.fail_path(FileOp::Rename, root_dir + "/channel.left", EIO);
  auto failed = leave(std::nullopt);
  ASSERT_FALSE(failed.ok());
  // `rfind(prefix, 0) == 0` is a starts-with test; the text after the prefix comes from the file
  // error and is left open.
  EXPECT_EQ(failed.error().message.rfind("the departure was not recorded: ", 0), 0u) << failed.error().message;
  EXPECT_EQ(failed.error().code, kExitFailure);
  EXPECT_FALSE(read_channel_left_marker(root_dir).has_value());
}

TEST_F(OfflineChannelLeave, NamedEntriesMatchExactlyLeftOnesIncluded) {
  add_membership("news", kSubscribe);
  add_membership("sports", kSubscribe);
  ASSERT_TRUE(leave_standalone("sports"));
  auto loaded = load_standalone_memberships(root_dir + "/channels", StandaloneKind::Channel, now);
  ASSERT_TRUE(loaded.ok());
  const std::vector<StandaloneMembership> none;
  // Without a name, any record will do, so only the empty list fails. With a name, the match is on
  // exact bytes: "News" and "news " find nothing, while "sports" is found although it has been
  // left.
  struct Case {
    const std::vector<StandaloneMembership>* records;
    std::optional<std::string> name;
    bool found;
  } cases[] = {
      {&none, std::nullopt, false}, {&none, "news", false},   {&*loaded, std::nullopt, true},
      {&*loaded, "news", true},     {&*loaded, "News", false}, {&*loaded, "sports", true},
      {&*loaded, "news ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iter_find_named_entry(*c.records, c.name), c.found) << c.name.value_or("(none)");
  }

  // The errors are built from default values, so only the fixed prefix and the exit code are
  // checked. The later lines index this array, so its order matters.
  const CliError errors[] = {
      departure_not_recorded_error(DeviceJoinError{}),
      attachment_record_error(SysError{}),
      corrupt_membership_error(),
  };
  EXPECT_EQ(errors[2].message, "corrupt membership");
  for (const CliError& e : errors) EXPECT_EQ(e.code, kExitFailure) << e.message;
  EXPECT_EQ(errors[0].message.rfind("the departure was not recorded: ", 0), 0u);
  EXPECT_EQ(errors[1].message.rfind("the active attachment record: ", 0), 0u);
}

}  // namespace
}  // namespace offline_departure_test
}  // namespace zev
