// The upkeep task of a joined device, on a manual clock against a scripted
// mesh: the re-attachment back-off, when leaves are renewed, how often the
// active relation is presented, how channel relations are subscribed and
// pending org links asked again, and the task's end once the device left.
#include "cli/subnet_upkeep.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cli/org_links.h"

#include "core/control/control_operations.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/redemption_intent.h"
#include "core/channels/token_chain.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/attachment_table.h"
#include "core/node_state/markers.h"
#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "platform/hex_id.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/zori.h"
#include "support/handshake_keys.h"
#include "support/installed_peer.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using namespace std::chrono_literals;

TEST(SubnetUpkeepSchedule, RenewalLeadsAndAttachBackoff) {
  struct Lead {
    uint64_t lifetime;
    uint64_t lead;
  };
  const Lead leads[] = {{86'400, 28'780}, {3'600, 1'180}, {60, 20}, {30, 10}, {2, 1}, {0, 1}};
  for (const Lead& l : leads) {
    SCOPED_TRACE(l.lifetime);
    EXPECT_EQ(renewal_lead(1'000, 1'000 + l.lifetime), l.lead);
  }
  EXPECT_EQ(renewal_lead(2'000, 1'000), 1u);  // a window turned round

  std::vector<int64_t> waits;
  Duration d = 1s;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    d = next_attach_backoff(d);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
}

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// A mesh that answers from the test's settings and records when it was asked.
class ScriptedMesh final : public UpkeepMesh {
 public:
  explicit ScriptedMesh(Clock& clock) : clock_(clock) {}

  std::optional<uint64_t> session;  // none: the session is gone
  LinkState lost = LinkState::None;  // how a gone session looks: ended, or silent
  bool attach_ok = false;
  std::string attach_path = "direct";  // the path label a successful attachment reports
  bool direct = false;                 // whether the live session runs on a direct path
  std::optional<uint64_t> announced;   // the enroller's announcement version held
  std::deque<bool> present_answers;  // empty: admitted
  std::function<Result<SubnetCredentialSet, std::string>()> renewed;

  std::vector<uint64_t> attaches, presents, renewals;  // unix seconds

  // When set, the sessions are a running node's: asked of its mesh, and a
  // successful attachment runs `handshake`, which installs a new one there.
  std::shared_ptr<UpkeepMesh> node_sessions;
  std::function<void()> handshake;

  std::string self_text() override { return node_sessions ? node_sessions->self_text() : std::string(); }
  LinkSight look(NodeId verifier) override {
    if (node_sessions) return node_sessions->look(verifier);
    std::lock_guard lock(mu_);
    if (!session) return LinkSight{lost, 0, std::nullopt};
    return LinkSight{LinkState::Live, *session, Duration::zero()};
  }
  asio::awaitable<Result<std::string, std::string>> attach() override {
    std::lock_guard lock(mu_);
    attaches.push_back(now());
    if (!attach_ok) co_return err(std::string("unreachable"));
    if (handshake) {
      handshake();
    } else {
      session = 1;
    }
    co_return attach_path;
  }
  std::optional<std::string> direct_address(NodeId verifier) override {
    if (node_sessions) return node_sessions->direct_address(verifier);
    std::lock_guard lock(mu_);
    if (!direct) return std::nullopt;
    return std::string("10.0.0.9:4100");
  }
  std::optional<uint64_t> announced_version(NodeId verifier) override {
    if (node_sessions) return node_sessions->announced_version(verifier);
    std::lock_guard lock(mu_);
    return announced;
  }
  asio::awaitable<Result<SubnetCredentialSet, std::string>> renew(NodeId, const InviteRecord&) override {
    std::lock_guard lock(mu_);
    renewals.push_back(now());
    if (!renewed) co_return err(std::string("renewal refused"));
    co_return renewed();
  }
  asio::awaitable<Status<std::string>> present(NodeId, const SubnetCredentialSet&, const SubnetAdmission&) override {
    std::lock_guard lock(mu_);
    presents.push_back(now());
    bool ok = true;
    if (!present_answers.empty()) {
      ok = present_answers.front();
      present_answers.pop_front();
    }
    if (!ok) co_return err(std::string("subnet admission refused: subnet:revoked"));
    co_return Status<std::string>{};
  }
  asio::awaitable<void> withdraw(NodeId, const SubnetAdmission&) override { co_return; }
  // Answers in order; when empty, "not scripted".
  std::deque<Result<StandaloneOutcome, std::string>> redeem_answers;
  std::deque<std::string> subscribe_failures;  // "" : acknowledged
  std::function<void()> while_subscribing;
  bool trusted = false;
  std::deque<std::string> adopt_failures;  // "" : adopted
  std::vector<uint64_t> redeems, subscribes, adoptions;

  asio::awaitable<Result<StandaloneOutcome, std::string>> redeem(NodeId, const InviteRecord&) override {
    std::lock_guard lock(mu_);
    redeems.push_back(now());
    if (redeem_answers.empty()) co_return err(std::string("not scripted"));
    Result<StandaloneOutcome, std::string> r = std::move(redeem_answers.front());
    redeem_answers.pop_front();
    co_return r;
  }
  asio::awaitable<Status<std::string>> subscribe(NodeId, const ChannelLinkMembership&) override {
    std::function<void()> hook;
    std::string failure;
    {
      std::lock_guard lock(mu_);
      subscribes.push_back(now());
      hook = while_subscribing;
      if (!subscribe_failures.empty()) {
        failure = subscribe_failures.front();
        subscribe_failures.pop_front();
      }
    }
    if (hook) hook();
    if (!failure.empty()) co_return err(failure);
    co_return Status<std::string>{};
  }
  bool trusts_root(const ChannelName&, const TokenRootKey&) override {
    std::lock_guard lock(mu_);
    return trusted;
  }
  // The answer is the whole configuration.
  uint64_t trust_revision() override {
    std::lock_guard lock(mu_);
    return trusted ? 1 : 0;
  }
  asio::awaitable<Status<std::string>> adopt_org(const std::string&, const StandaloneOutcome&, FileOps&) override {
    std::lock_guard lock(mu_);
    adoptions.push_back(now());
    std::string failure;
    if (!adopt_failures.empty()) {
      failure = adopt_failures.front();
      adopt_failures.pop_front();
    }
    if (!failure.empty()) co_return err(failure);
    co_return Status<std::string>{};
  }

  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

 private:
  uint64_t now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count());
  }
  Clock& clock_;
  std::mutex mu_;
};

// A running node whose session to the enroller the test installs and
// makes heard: the task sees it through the node's own look.
struct EnrollerSessions {
  static constexpr NodeId kEnroller = 0x99;  // the bundle's contact
  explicit EnrollerSessions(ManualClock& c) : clock(c) {}
  ManualClock& clock;
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<UpkeepMesh> sessions;
  // The enroller's end of the last handshake, to send heartbeats with.
  testing::InstalledPeer enroller_end{kEnroller, clock};

  SessionId handshake() { return enroller_end.handshake(*node); }
  bool heard() { return enroller_end.heard(*node); }
};

struct SubnetUpkeep : ::testing::Test {
  testing::TempDir tmp;
  const uint64_t t0 = unix_seconds_now();
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(t0)}};
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::shared_ptr<ScriptedMesh> mesh = std::make_shared<ScriptedMesh>(clock);
  ControlState control;
  std::shared_ptr<SubnetRelations> relations = std::make_shared<SubnetRelations>();
  const EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  const EntityKeypair authority = EntityKeypair::from_secret(filled(0x12));
  const EntityKeypair channel_root = EntityKeypair::from_secret(filled(0x13));
  const ZoriIdentity device = ZoriIdentity::from_seed(filled(0x22));
  std::optional<SubnetNodeIssuer> subnet_issuer;
  std::optional<InviteRecord> invite;
  std::optional<JoinHandle<void>> task;
  std::mutex notices_mu;
  std::vector<std::string> notices;  // the lines the task printed

  void SetUp() override {
    relations->control = &control;
    relations->state_root = tmp.path();
    relations->attachments.path = tmp / "subnet.active.json";
    control.link = ReattachReport{};
  }
  void TearDown() override {
    if (task) task->abort();
    rt->stop();
  }

  SubnetCredentialSet leaf(uint64_t ttl) {
    subnet_issuer->leaf_ttl_secs = ttl;
    const SubnetOffer& o = *invite->subnet_offer;
    return issue_delegated_leaf(*subnet_issuer, o.authority, o.scope, o.topology_epoch, o.rights,
                                device.keypair->entity_id(), unix_secs(clock.wall_now()))
        .value();
  }

  // An installed join whose bundle holds a subnet leaf valid for `ttl`,
  // and with `channel_ttl` a channel chain for "ops.alerts" with `rights`,
  // attached as the join's active relation.
  void install_join(uint64_t ttl, std::optional<uint64_t> channel_ttl = std::nullopt,
                    uint8_t rights = kRightPublish | kRightSubscribe) {
    auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                          issuer.entity_id(), 7, 5, t0 - 1000, 86400);
    ASSERT_TRUE(grant.ok());
    subnet_issuer.emplace(SubnetNodeIssuer{issuer.clone(), *grant, ttl, 11});
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = filled(0x44);
    t.issued_at = t0 - 60;
    t.expires_at = t0 + 3600;
    t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse("3.7.2").value(), 4, 1};
    t.relations = {InviteRelation::Zori, InviteRelation::Subnet};
    const ChannelName channel = ChannelName::create("ops.alerts").value();
    if (channel_ttl) {
      t.channel_offer = ChannelOffer{channel, channel_root.entity_id(), rights};
      t.relations = {InviteRelation::Zori, InviteRelation::Subnet, InviteRelation::Channel};
    }
    invite = InviteRecord::mint(t, issuer).value();
    auto state = DeviceJoinState::create(tmp / "join", *invite, device);
    ASSERT_TRUE(state.ok()) << state.error().message();
    const RedemptionIntent intent = RedemptionIntent::for_invite(*invite, device.keypair->entity_id()).value();
    const ByteArray<32> psk = filled(0x77);
    CredentialBundle bundle(MembershipReceipt::issue(issuer, *invite, intent, t0), psk, filled(0x55), 0x99);
    bundle.with_contact_address(SocketAddr::parse("127.0.0.1:4100").value());
    bundle.with_subnet_credentials(leaf(ttl).encode());
    if (channel_ttl) {
      auto token = PermissionToken::issue(channel_root, device.keypair->entity_id(), channel_hash(channel), rights,
                                          0, 0, *channel_ttl, t0);
      ASSERT_TRUE(token.ok());
      bundle.with_channel_chain(TokenChain{{*token}});
    }
    auto installed = state->install_bundle(bundle.encode(), t0);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    control.join = std::make_shared<DeviceJoinState>(std::move(state).value());
    if (channel_ttl) {
      ChannelStatus st;
      st.channel = "ops.alerts";
      st.state = "active";
      if ((rights & kRightPublish) != 0) {
        st.publish_installed = true;
        st.publish_ready = false;
        st.publish_detail = "untrusted";
      }
      control.channel_relations.push_back(ChannelRelation{"", st, std::nullopt});
    }
  }
  ChannelStatus relation() {
    std::lock_guard lock(control.relations_mu);
    return control.channel_relations.at(0).status;
  }

  void start(UpkeepStart s = {}, std::shared_ptr<OrgLinks> org = nullptr) {
    LinkNotice notice = [this](const std::string& line) {
      std::lock_guard lock(notices_mu);
      notices.push_back(line);
    };
    task.emplace(
        spawn(*rt, [r = relations, m = std::static_pointer_cast<UpkeepMesh>(mesh), c = &clock, s, org, notice]() {
          return subnet_renewal_task(r, m, *c, s, org, notice);
        }));
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(notices_mu);
    return notices;
  }
  // A node with a heartbeat every 5 s (silent past 10 s) and no session
  // to the enroller yet; none when it could not be built.
  std::unique_ptr<EnrollerSessions> enroller_sessions() {
    std::shared_ptr<ZoriNode> made = testing::node_on_clock(*rt, clock);
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    auto e = std::make_unique<EnrollerSessions>(clock);
    e->node = std::move(made);
    e->sessions = node_upkeep_mesh(e->node, device.keypair, nullptr);
    return e;
  }
  // Lets the task run to its next sleep, then moves the clock on.
  void step(Duration d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(d);
  }
  // Waits until the task sleeps again.
  void settle() { ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)); }
  std::vector<uint64_t> since_start(std::vector<uint64_t> times) const {
    for (uint64_t& t : times) t -= t0;
    return times;
  }
};

TEST_F(SubnetUpkeep, ALostSessionIsRetriedWithBackoffAndResetOnSuccess) {
  install_join(86'400);
  start();
  for (int waited : {1, 2, 4, 8, 16, 30}) step(std::chrono::seconds(waited));
  settle();
  // Attempts at 0, then after 1, 2, 4, 8, 16 and 30 s.
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->attaches; })),
            (std::vector<uint64_t>{0, 1, 3, 7, 15, 31, 61}));
  {
    std::lock_guard lock(control.relations_mu);
    EXPECT_FALSE(control.link->attached);
    EXPECT_EQ(control.link->detail, "attach failed: unreachable");
  }
  mesh->locked([&] { return mesh->attach_ok = true; });
  step(30s);
  settle();
  std::lock_guard lock(control.relations_mu);
  EXPECT_TRUE(control.link->attached);
  EXPECT_EQ(control.link->path, "direct");
  EXPECT_EQ(control.link->reattaches, 1u);
  EXPECT_FALSE(control.link->detail.has_value());
  EXPECT_EQ(control.link->subnet_admitted, true);
}

// The line a lost link prints says why: no session yet, a session that
// ended (the enroller stopped and said so), or one gone silent.
TEST_F(SubnetUpkeep, TheLostLineTellsASessionEndFromSilence) {
  install_join(86'400);
  mesh->attach_ok = true;
  start();
  settle();
  struct Case {
    const char* what;
    LinkState lost;
    const char* why;
  } cases[] = {
      {"silent", LinkState::Stale, "not heard for two heartbeat intervals"},
      {"ended", LinkState::None, "the session ended"},
  };
  std::vector<std::string> want = {"zev-edev up: the link to the enroller was lost (no session); attaching again",
                                   "zev-edev up: the link to the enroller is back (direct)"};
  EXPECT_EQ(printed(), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mesh->locked([&] {
      mesh->session.reset();
      mesh->lost = c.lost;
      return 0;
    });
    step(1s);
    settle();
    want.push_back(std::string("zev-edev up: the link to the enroller was lost (") + c.why + "); attaching again");
    want.push_back("zev-edev up: the link to the enroller is back (direct)");
    EXPECT_EQ(printed(), want);
  }
}

TEST_F(SubnetUpkeep, ALinkBackOnTheRelaySaysOnceThatItIsDirectAgain) {
  install_join(86'400);
  mesh->attach_ok = true;
  mesh->attach_path = "relay 127.0.0.1:7001";
  start();
  settle();
  std::vector<std::string> want = {"zev-edev up: the link to the enroller was lost (no session); attaching again",
                                   "zev-edev up: the link to the enroller is back (relay 127.0.0.1:7001)"};
  // Quiet passes and busy ones alike: still relayed, nothing to say.
  for (int i = 0; i < 3; ++i) step(1s);
  settle();
  EXPECT_EQ(printed(), want);
  mesh->locked([&] { return mesh->direct = true; });
  for (int i = 0; i < 3; ++i) step(1s);
  settle();
  want.push_back("zev-edev up: the link to the enroller is direct again at 10.0.0.9:4100");
  EXPECT_EQ(printed(), want);
  // Back on a direct attachment after a loss: direct from the start, no line.
  mesh->locked([&] {
    mesh->session.reset();
    mesh->attach_path = "direct";
    return 0;
  });
  for (int i = 0; i < 3; ++i) step(1s);
  settle();
  want.push_back("zev-edev up: the link to the enroller was lost (the session ended); attaching again");
  want.push_back("zev-edev up: the link to the enroller is back (direct)");
  EXPECT_EQ(printed(), want);
}

TEST_F(SubnetUpkeep, PresentedOncePerSessionAndThirtySecondsAfterARefusal) {
  install_join(86'400);
  mesh->session = 7;
  mesh->present_answers = {false};
  start();
  settle();
  for (int i = 0; i < 31; ++i) step(1s);
  settle();
  // Refused at 0, presented again at 30 and admitted; later passes on the
  // same session present nothing.
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->presents; })), (std::vector<uint64_t>{0, 30}));
  {
    std::lock_guard lock(control.relations_mu);
    EXPECT_EQ(control.link->subnet_admitted, true);
    EXPECT_EQ(control.link->subnet_active, true);
    EXPECT_EQ(control.link->readmissions, 1u);
  }
  // A new session incarnation is presented at once.
  mesh->locked([&] { return mesh->session = 8; });
  step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->presents; })), (std::vector<uint64_t>{0, 30, 32}));
  EXPECT_TRUE(mesh->locked([&] { return mesh->renewals.empty(); }));
}

TEST_F(SubnetUpkeep, ALeafIsRenewedAheadOfItsExpiryStoredAndPresented) {
  install_join(60);  // renewal due 20 s before expiry: at 40 s
  mesh->session = 7;
  start();
  settle();
  for (int i = 0; i < 39; ++i) step(1s);
  settle();
  EXPECT_TRUE(mesh->locked([&] { return mesh->renewals.empty(); }));
  // The first renewal fails and is not asked again for 30 s.
  step(1s);
  settle();
  for (int i = 0; i < 29; ++i) step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->renewals; })), (std::vector<uint64_t>{40}));
  mesh->locked([&] {
    mesh->renewed = [this]() -> Result<SubnetCredentialSet, std::string> { return leaf(600); };
    return 0;
  });
  step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->renewals; })), (std::vector<uint64_t>{40, 70}));
  // Stored in the join and presented right away.
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->presents; })), (std::vector<uint64_t>{0, 70}));
  std::lock_guard lock(control.relations_mu);
  auto join = std::static_pointer_cast<DeviceJoinState>(control.join);
  auto stored = SubnetCredentialSet::decode(*join->bundle()->subnet_credentials());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->leaf().not_after, t0 + 70 + 600);
}

TEST_F(SubnetUpkeep, TheTaskEndsOnceTheDeviceLeft) {
  install_join(86'400);
  mesh->session = 7;
  start();
  settle();
  {
    std::lock_guard lock(control.relations_mu);
    auto join = std::static_pointer_cast<DeviceJoinState>(control.join);
    ASSERT_TRUE(join->mark_left(t0).ok());
  }
  clock.advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return task->is_finished(); }));
}

TEST_F(SubnetUpkeep, AChannelRelationIsSubscribedOncePerSessionAndFiveSecondsAfterAFailure) {
  install_join(86'400, 3'600);
  mesh->session = 7;
  mesh->subscribe_failures = {"the publisher did not answer"};
  start();
  settle();
  ChannelStatus st = relation();
  EXPECT_EQ(st.subscribed, false);
  EXPECT_EQ(st.subscribe_detail, "the publisher did not answer");
  EXPECT_EQ(st.publish_ready, false);  // the node does not trust the root yet
  EXPECT_EQ(st.publish_detail, "untrusted");
  // Passes every second; the failure is not asked again before 5 s.
  for (int i = 0; i < 8; ++i) step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })), (std::vector<uint64_t>{0, 5}));
  st = relation();
  EXPECT_EQ(st.subscribed, true);
  EXPECT_FALSE(st.subscribe_detail.has_value());
  EXPECT_EQ(st.resubscribes, 1u);
  // The root trusted by the node: ready, the hint gone.
  mesh->locked([&] { return mesh->trusted = true; });
  step(1s);
  settle();
  st = relation();
  EXPECT_EQ(st.publish_ready, true);
  EXPECT_FALSE(st.publish_detail.has_value());
  // A new session: subscribed again at once, and only once.
  mesh->locked([&] { return mesh->session = 8; });
  for (int i = 0; i < 3; ++i) step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })), (std::vector<uint64_t>{0, 5, 10}));
  EXPECT_EQ(relation().resubscribes, 2u);
  // After a re-attachment every relation is subscribed again, even on the
  // same incarnation.
  mesh->locked([&] {
    mesh->session.reset();
    mesh->attach_ok = true;
    return 0;
  });
  step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })), (std::vector<uint64_t>{0, 5, 10, 13}));
  EXPECT_EQ(relation().resubscribes, 3u);
  // A gap the attachment does not close at once: not said to be subscribed
  // meanwhile, and subscribed again once a session is back, even the same
  // one.
  mesh->locked([&] {
    mesh->session.reset();
    mesh->attach_ok = false;
    return 0;
  });
  step(1s);
  settle();
  st = relation();
  EXPECT_EQ(st.subscribed, std::nullopt);
  EXPECT_EQ(st.state, "active");
  mesh->locked([&] { return mesh->session = 1; });
  step(1s);  // the first back-off
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })),
            (std::vector<uint64_t>{0, 5, 10, 13, 15}));
  st = relation();
  EXPECT_EQ(st.subscribed, true);
  EXPECT_EQ(st.resubscribes, 4u);
}

// The running node's own sessions, on the same manual clock: a session to
// the enroller counts while the enroller is heard from. Once it has been
// silent for two heartbeat intervals (the enroller restarted and holds
// nothing of it), long before the session timeout, the task attaches again,
// and the channel relation, which the enroller no longer has as a
// subscriber, is subscribed again on the new session.
TEST_F(SubnetUpkeep, AnEnrollerSilentForTwoHeartbeatIntervalsIsAttachedAgainAndSubscribedAgain) {
  install_join(86'400, 3'600, kRightSubscribe);
  std::unique_ptr<EnrollerSessions> e = enroller_sessions();
  ASSERT_TRUE(e);
  const NodeId enroller = EnrollerSessions::kEnroller;
  const std::shared_ptr<UpkeepMesh> sessions = e->sessions;
  auto handshake = [&] { return e->handshake(); };
  auto heard = [&] { return e->heard(); };
  const uint64_t& handshakes = e->enroller_end.handshakes();

  EXPECT_EQ(sessions->live_session(enroller), std::nullopt);
  const SessionId first = handshake();
  EXPECT_EQ(sessions->live_session(enroller), first);
  clock.advance(10s);  // silent for two heartbeat intervals: still live
  EXPECT_EQ(sessions->live_session(enroller), first);
  clock.advance(1ms);
  EXPECT_EQ(sessions->live_session(enroller), std::nullopt);
  ASSERT_TRUE(heard());
  EXPECT_EQ(sessions->live_session(enroller), first);

  // The task over those sessions.
  mesh->node_sessions = sessions;
  mesh->handshake = [&] { (void)handshake(); };
  mesh->attach_ok = true;
  const uint64_t began = unix_secs(clock.wall_now());
  start();
  settle();
  EXPECT_EQ(relation().resubscribes, 1u);
  // Heard from every 5 s for a minute: nothing is sent again.
  for (int i = 0; i < 60; ++i) {
    if (i % 5 == 0) {
      ASSERT_TRUE(heard());
    }
    step(1s);
  }
  settle();
  EXPECT_TRUE(mesh->locked([&] { return mesh->attaches.empty(); }));
  EXPECT_EQ(mesh->locked([&] { return mesh->subscribes.size(); }), 1u);
  // Last heard at 55 s: from 66 s on the session is stale.
  for (int i = 0; i < 10; ++i) step(1s);
  settle();
  const std::vector<uint64_t> attaches = mesh->locked([&] { return mesh->attaches; });
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0] - began, 66u);
  EXPECT_EQ(mesh->locked([&] { return mesh->subscribes; }),
            (std::vector<uint64_t>{began, attaches[0]}));
  EXPECT_EQ(handshakes, 2u);
  EXPECT_NE(sessions->live_session(enroller), first);
  const ChannelStatus st = relation();
  EXPECT_EQ(st.subscribed, true);
  EXPECT_EQ(st.resubscribes, 2u);
  std::lock_guard lock(control.relations_mu);
  EXPECT_EQ(control.link->reattaches, 1u);
}

// Another process under the device's identity takes the session at the
// enroller each time this one attaches again: the link goes silent and the
// enroller, still the run whose announcement the node holds, answers the
// next attempt at once. The second such return says so once, naming the
// identity, and each later silence waits the longest back-off before the
// attempt; a link heard for the whole period since counts as taken over no
// longer.
TEST_F(SubnetUpkeep, AnEnrollerLinkTakenOverAgainAndAgainWarnsOnceAndBacksOff) {
  install_join(86'400);
  std::unique_ptr<EnrollerSessions> e = enroller_sessions();
  ASSERT_TRUE(e);
  (void)e->handshake();
  e->enroller_end.announce(*e->node, 1'798'000'000'000'000'000);
  mesh->node_sessions = e->sessions;
  mesh->handshake = [&] { (void)e->handshake(); };
  mesh->attach_ok = true;
  start();
  // Silent from each attempt on: stale 11 s later. The third silence waits
  // 30 s first, and so does the fourth.
  for (int i = 0; i < 105; ++i) step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->attaches; })), (std::vector<uint64_t>{11, 22, 63, 104}));
  const std::string lost = "zev-edev up: the link to the enroller was lost (not heard for two heartbeat intervals); "
                           "attaching again";
  const std::string back = "zev-edev up: the link to the enroller is back (direct)";
  const std::string warning =
      "zev-edev up: warning: the link to the enroller went silent 2 times within 120.0 s and was taken up again at "
      "once each time: another process under this identity (node id " + hex_u64(e->node->node_id()) +
      ") is likely attached to the same node, which keeps one session per identity, and each takes it from the "
      "other. Give each process its own identity; until then this one waits 30.0 s after each such loss before "
      "attaching again";
  const std::string held_off = lost + " in 30.0 s";
  std::vector<std::string> want = {lost, back, lost, back, warning, held_off, back, held_off, back};
  EXPECT_EQ(printed(), want);
  // Heard from now on: after the period it is an ordinary link again, and
  // its next silence is attached again at once.
  for (int i = 0; i < 125; ++i) {
    ASSERT_TRUE(e->heard());
    step(1s);
  }
  // Last heard at 229 s: stale at 240 s.
  for (int i = 0; i < 15; ++i) step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->attaches; })),
            (std::vector<uint64_t>{11, 22, 63, 104, 240}));
  want.insert(want.end(), {lost, back});
  EXPECT_EQ(printed(), want);
}

TEST_F(SubnetUpkeep, QuietPassesLookAgainAfterAWithdrawalOrAnOperation) {
  install_join(86'400, 3'600);
  mesh->session = 7;
  mesh->trusted = true;
  start();
  settle();
  for (int i = 0; i < 5; ++i) step(1s);
  settle();
  // Admitted and subscribed at 0; the passes since had nothing due.
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->presents; })), (std::vector<uint64_t>{0}));
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })), (std::vector<uint64_t>{0}));
  {
    std::lock_guard lock(relations->attachments_mu);
    ASSERT_EQ(attachment_get(relations->attachments, 0x99), "3.7.2");
  }
  // An operation withdrew an admission: presented again in the next pass.
  relations->withdrawals.fetch_add(1);
  step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->presents; })), (std::vector<uint64_t>{0, 6}));
  // An operation made another scope the active one at the verifier: the
  // next pass shows the join's relation stored but inactive.
  {
    RelationsChange change(*relations);
    std::lock_guard lock(relations->attachments_mu);
    ASSERT_TRUE(attachment_set(relations->attachments, 0x99, "3.7.9").ok());
  }
  step(1s);
  settle();
  {
    std::lock_guard lock(control.relations_mu);
    EXPECT_EQ(control.link->subnet_active, false);
    EXPECT_FALSE(control.link->subnet_admitted.has_value());
    EXPECT_EQ(control.link->subnet_detail,
              "stored, not the active attachment at this verifier (`subnet activate 3.7.2` switches)");
  }
  // Nothing else was asked meanwhile.
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->presents; })), (std::vector<uint64_t>{0, 6}));
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(mesh->locked([&] { return mesh->renewals.empty(); }));
}

struct ChannelCase {
  const char* name;
  uint8_t rights;
  uint64_t chain_ttl;
  bool leave_while_subscribing;
  std::vector<uint64_t> subscribes;
  const char* state;
  std::optional<bool> subscribed;
  std::optional<bool> publish_ready;
  uint64_t resubscribes;
};

struct ChannelRelationUpkeep : SubnetUpkeep, ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelRelationUpkeep, ByRightsExpiryAndDeparture) {
  const ChannelCase& c = GetParam();
  install_join(86'400, c.chain_ttl, c.rights);
  mesh->session = 7;
  mesh->trusted = true;
  if (c.leave_while_subscribing) {
    mesh->while_subscribing = [this] {
      std::lock_guard lock(control.relations_mu);
      control.channel_relations.at(0).status.state = "left";
    };
  }
  start();
  settle();
  for (int i = 0; i < 12; ++i) step(1s);
  settle();
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->subscribes; })), c.subscribes);
  const ChannelStatus st = relation();
  EXPECT_EQ(st.state, c.state);
  EXPECT_EQ(st.subscribed, c.subscribed);
  EXPECT_EQ(st.publish_ready, c.publish_ready);
  EXPECT_EQ(st.resubscribes, c.resubscribes);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelRelationUpkeep,
    ::testing::Values(
        // Publish only: never subscribed; readiness follows the configuration.
        ChannelCase{"PublishOnly", kRightPublish, 3'600, false, {}, "active", std::nullopt, true, 0},
        // The leaf lapses at 10 s: "expired", and never subscribed again.
        ChannelCase{"Lapsed", kRightPublish | kRightSubscribe, 10, false, {0}, "expired", std::nullopt, false, 1},
        // Left while the request was out: the departure's status stands.
        ChannelCase{"LeftMeanwhile", kRightSubscribe, 3'600, true, {0}, "left", std::nullopt, std::nullopt, 0}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

TEST_F(SubnetUpkeep, PendingOrgLinksAreAskedEveryThirtySecondsAndAdoptedOnce) {
  install_join(86'400);
  mesh->session = 7;
  auto org = std::make_shared<OrgLinks>();
  org->state_root = tmp.path();
  StandaloneOutcome other;
  other.kind = StandaloneOutcome::Kind::Channel;
  StandaloneOutcome pending;
  pending.kind = StandaloneOutcome::Kind::Pending;
  StandaloneOutcome issued;
  issued.kind = StandaloneOutcome::Kind::Org;
  issued.cert = OrgMembershipCert{};
  mesh->redeem_answers = {err(std::string("redemption failed: no route")), other, pending, issued, issued};
  mesh->adopt_failures = {"org adoption task failed", ""};
  start({}, org);
  settle();
  // Nothing pending: no request, however many passes.
  for (int i = 0; i < 5; ++i) step(1s);
  settle();
  EXPECT_TRUE(mesh->locked([&] { return mesh->redeems.empty(); }));
  // The first pending link is asked about in the next pass.
  std::filesystem::create_directories(org->pending_dir());
  std::ofstream(org->pending_dir() + "/abc") << "link";
  {
    std::lock_guard lock(org->pending_mu);
    org->pending.push_back({"abc", *invite});
  }
  struct Expect {
    std::optional<std::string> org_detail;
    size_t pending;
  };
  const Expect after[] = {
      {"redemption failed: no route", 1},
      {"unexpected answer: another relation", 1},
      {"unexpected answer: another relation", 1},  // pending approval changes nothing
      {"org adoption task failed", 1},
      {std::nullopt, 0},
  };
  Duration wait = 1s;
  for (const Expect& e : after) {
    step(wait);
    wait = 30s;
    settle();
    std::lock_guard lock(control.relations_mu);
    EXPECT_EQ(control.link->org_detail, e.org_detail);
    EXPECT_EQ(org->pending_count(), e.pending);
  }
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->redeems; })), (std::vector<uint64_t>{6, 36, 66, 96, 126}));
  EXPECT_EQ(since_start(mesh->locked([&] { return mesh->adoptions; })), (std::vector<uint64_t>{96, 126}));
  EXPECT_FALSE(std::filesystem::exists(org->pending_dir() + "/abc"));
  // Adopted: nothing is asked any more.
  step(30s);
  settle();
  EXPECT_EQ(mesh->locked([&] { return mesh->redeems.size(); }), 5u);
}

}  // namespace
}  // namespace zev
