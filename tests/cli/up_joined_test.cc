// `up` on a state directory holding an installed join: it runs as that
// device, attaches to the node it enrolled with and subscribes its channel
// link there; a departed or unapproved join does not start.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/commands/down.h"
#include "cli/commands/up.h"
#include "cli/output/printer.h"
#include "core/control/channel_operations.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/control_file.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "core/zori/channel_state.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using nlohmann::json;

// Gathers the output of `run_up`, which runs on a thread of its own; reads copy the text under the
// same mutex that guards the appends.
class JoinedOutput final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Gives keys and seeds fixed, distinct contents, so identities are the same in each run and can be
// compared.
ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The builder is taken by value so that it lives in the coroutine frame while the build is
// awaited. The node's task is started only for a successful build; an error goes back to the
// caller as it is.
asio::awaitable<Result<Zori, SdkError>> build_started(ZoriBuilder builder) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder));
  if (built.ok()) (void)ZoriNode::start_task(built->node());
  co_return built;
}

// The shared pointer is a by-value parameter, so the coroutine itself keeps the object alive until
// shutdown has finished.
asio::awaitable<void> shut(std::shared_ptr<Zori> z) {
  (void)co_await Zori::shutdown(std::move(*z));
}

// Two nodes take part: the enroller, built here on `rt`, and the device, which `run_up` starts
// from `state_dir`. Tests call `install_join` first and `run_device` after it. `issuer` signs
// invites and receipts, while `root` signs the channel permission.
struct UpJoined : ::testing::Test {
  testing::TempDir home;
  std::string state_dir = home / "device";
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::optional<Zori> enroller;  // the node the device enrolled with
  const ByteArray<32> psk_bytes = filled(0x77);
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  const EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  const EntityKeypair root = EntityKeypair::from_secret(filled(0x33));
  const ZoriIdentity device = ZoriIdentity::from_seed(filled(0x22));
  // Read once, so that the invite, the receipt and a recorded departure all refer to the same
  // moment.
  const uint64_t now = unix_seconds_now();

  void SetUp() override {
    auto b = Zori::builder("127.0.0.1:0", psk);
    ASSERT_TRUE(b.ok());
    auto built = rt->block_on(build_started(std::move(b).value()));
    // Two results are nested: the outer one is from running the coroutine, the inner one from the
    // build itself.
    ASSERT_TRUE(built.ok() && built->ok());
    enroller.emplace(std::move(*built).value());
    // The enroller serves the channel of the link, trusting its root.
    ASSERT_TRUE(register_channel_entry(*enroller->node(),
                                       ServedChannel{"news", {hex_encode(root.entity_id().bytes)}})
                    .ok());
  }
  void TearDown() override {
    // Empty if `SetUp` failed early, since GoogleTest calls `TearDown` even then. The shutdown has
    // to complete before the runtime that executes it is stopped.
    if (enroller) {
      auto z = std::make_shared<Zori>(std::move(*enroller));
      enroller.reset();
      (void)rt->block_on(shut(z));
    }
    rt->stop();
  }

  InviteRecord invite() const {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(psk.span());
    // The enroller was bound to port 0, so its real address is known only from the running node.
    t.direct_endpoint = enroller->node()->local_addr().to_string();
    t.channel_offer = ChannelOffer{ChannelName::create("news").value(), root.entity_id(),
                                   static_cast<uint8_t>(kRightSubscribe)};
    // Issued a minute ago and valid for another hour, so `now` lies well inside the window.
    t.issued_at = now - 60;
    t.expires_at = now + 3600;
    t.relations = {InviteRelation::Zori, InviteRelation::Channel};
    return InviteRecord::mint(t, issuer).value();
  }
  // The device's join as `join` leaves it: approved and delivered unless
  // `pending`, departed when `left_at` is given.
  void install_join(bool pending = false, std::optional<uint64_t> left_at = std::nullopt) {
    const InviteRecord inv = invite();
    std::filesystem::create_directories(state_dir);
    auto state = DeviceJoinState::create(state_dir + "/join", inv, device);
    ASSERT_TRUE(state.ok()) << state.error().message();
    // A pending join is one that was created but has no bundle installed, so stopping here is
    // enough to produce it.
    if (pending) return;
    // Ties the redemption to this device's entity; the receipt below is issued for the same invite
    // and intent.
    const RedemptionIntent intent =
        RedemptionIntent::for_invite(inv, device.keypair->entity_id()).value();
    const ZoriNode& a = *enroller->node();
    CredentialBundle bundle(MembershipReceipt::issue(issuer, inv, intent, now), psk.span(),
                            a.noise_public_key(), a.node_id());
    bundle.with_contact_address(a.local_addr());
    TokenChain chain;
    // A single link from `root`, the key the enroller trusts for `news`, straight to the device,
    // granting subscription only.
    chain.links.push_back(PermissionToken::issue(root, device.keypair->entity_id(),
                                                 channel_hash("news"), kRightSubscribe, 0, 0, 3600,
                                                 now - 60)
                              .value());
    bundle.with_channel_chain(chain);
    // The bundle passes through its encoded form, so the installation also has to decode it.
    auto installed = state->install_bundle(bundle.encode(), now);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    // The departure is marked on top of a complete installation, so a refusal to start cannot be
    // blamed on a missing bundle.
    if (left_at) {
      ASSERT_TRUE(state->mark_left(*left_at).ok());
    }
  }

  // One run until its ready line, then a stop; the ready line or the
  // start's refusal.
  Result<json, CliError> run_device() {
    // Nothing about the mesh is passed in: key, identity and contact can only come from the
    // installed join.
    UpArgs args;
    args.state_dir = state_dir;
    args.bind = "127.0.0.1:0";
    JoinedOutput out;
    std::optional<Status<CliError>> ran;
    std::atomic<bool> done{false};
    std::thread up([&] {
      ran = run_up(args, "device", Profile{}, OutputFormat::Ndjson, out);
      done = true;
    });
    const std::string node_dir = node_dir_of(state_dir);
    // Ends when the node's control file appears or when `run_up` returns, so a refused start is
    // noticed at once.
    const bool ready = zev::testing::eventually(
        [&] { return done.load() || ControlFile::read(node_dir).has_value(); });
    if (ready && !done.load()) {
      EXPECT_TRUE(stop_node(node_dir, WideDuration::from_secs(30)).ok());
    }
    // Only after the join may `ran` be read, and the locals used by the thread must not go away
    // before it.
    up.join();
    if (!ran->ok()) return err(ran->error());
    const std::string text = out.text();
    return json::parse(text.substr(0, text.find('\n')));
  }
};

TEST_F(UpJoined, RunsAsTheDeviceAttachedAndSubscribed) {
  install_join();
  auto ready = run_device();
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  const json& r = *ready;
  ASSERT_TRUE(r.contains("joined")) << r.dump();
  // The values below are compared with the fixture's own keys, which shows that the node took its
  // secret and identity from the join and did not make new ones.
  EXPECT_EQ(r["psk_source"], "joined");
  EXPECT_EQ(r["entity_id"], hex_encode(device.keypair->entity_id().bytes));
  EXPECT_EQ(r["trust_domain"], trust_domain_of(psk));
  const json& joined = r["joined"];
  EXPECT_EQ(joined["attached"], true) << joined.dump();
  EXPECT_EQ(joined["path"], "direct");
  EXPECT_EQ(joined["contact"], enroller->node()->local_addr().to_string());
  EXPECT_EQ(joined["domain_name"], "home.lab");
  EXPECT_EQ(joined["issuer_fingerprint"], root_fingerprint(issuer.entity_id()));
  const json& channel = joined["channel"];
  EXPECT_EQ(channel["channel"], "news");
  EXPECT_EQ(channel["rights"], "subscribe");
  EXPECT_EQ(channel["state"], "active");
  EXPECT_EQ(channel["subscribed"], true) << channel.dump();
  // The permission covers subscribing only, so nothing about publishing may be reported.
  EXPECT_FALSE(channel.contains("publish_installed"));
}

TEST_F(UpJoined, ALeftLinkIsReportedAndNotSubscribed) {
  install_join();
  // Recorded after the installation and for the channel alone. The device must still attach to the
  // enroller, and `subscribed` must be absent rather than false.
  ASSERT_TRUE(record_channel_departure(state_dir, "news", now).ok());
  auto ready = run_device();
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ((*ready)["joined"]["attached"], true);
  EXPECT_EQ((*ready)["joined"]["channel"]["state"], "left");
  EXPECT_FALSE((*ready)["joined"]["channel"].contains("subscribed"));
}

// The three states are built one after another in the same directory, each with its own message.
TEST_F(UpJoined, ADepartedPendingOrHeldJoinDoesNotStart) {
  // The second argument is the departure time, five seconds back, which the message has to repeat.
  install_join(false, now - 5);
  auto left = run_device();
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error(), cli_error("this device left the mesh at unix " + std::to_string(now - 5) +
                                        "; run `zev-edev join <token> --rejoin` to join again",
                                    kExitUsage));
  // The departed join is cleared away so that the pending one is created from scratch.
  std::filesystem::remove_all(state_dir + "/join");

  install_join(true);
  auto pending = run_device();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(),
            cli_error("the join in this state directory is still pending approval; run "
                      "`zev-edev join` again once approved",
                      kExitUsage));

  // `held` keeps the join state open while the device starts. The join is still pending, yet the
  // error is about its use by another holder, so that is met first; it carries the failure code,
  // not the usage code of the other two.
  auto held = DeviceJoinState::open(state_dir + "/join", now);
  ASSERT_TRUE(held.ok());
  auto busy = run_device();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), cli_error("join state " + state_dir + "/join is in use by another process",
                                    kExitFailure));
}

}  // namespace
}  // namespace zev
