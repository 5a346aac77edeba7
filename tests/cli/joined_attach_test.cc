// A command running as the device of an installed join: the flags next to
// --joined, and the attach steps with their refusals.
#include "cli/joined_attach.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/capabilities/capability_fold.h"
#include "core/control/channel_operations.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/trust_domain.h"
#include "core/nat/nat_traversal.h"
#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_serve_state.h"
#include "core/relay/relay_service.h"
#include "core/node_state/markers.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "sdk/enrollment/connect_enroller.h"
#include "sdk/enrollment/device.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// Checks how a command runs as a device that has already joined: first which peer flags may stand
// next to --joined, then the attach from the join store on disk. The fixture starts only an
// enroller node. It writes the store itself in install_join(), signing the receipt with the issuer
// key, so no enrollment service takes part. attach() reads that store, starts a device node and
// connects it to the join's contact or to a named peer. On success the test owns a running node,
// which has to be shut down before the runtime stops.
TEST(JoinedPeerFlags, RefusalsAndThePeer) {
  // 64 hex digits make 32 bytes, so this has the form of a valid key and the rows that use it are
  // refused for another flag.
  const std::string key(64, 'a');
  struct Case {
    const char* label;
    RemoteAttachArgs args;
    std::string refusal;  // empty: accepted
  };
  // Starts from default arguments, so each row sets only the flags it is about.
  auto with = [](std::function<void(RemoteAttachArgs&)> f) {
    RemoteAttachArgs a;
    f(a);
    return a;
  };
  // The first row breaks several rules at once and must still get the PSK message, which pins that
  // check as the first. The address row shows that a host name is refused even when it is
  // `localhost`: a literal address is needed.
  const Case cases[] = {
      {"psk wins over everything",
       with([](RemoteAttachArgs& a) {
         a.psk_hex = "00";
         a.inspect_target = true;
         a.node_addr = "bad";
       }),
       "--joined supplies the PSK from the join; drop --psk-hex"},
      {"inspect target", with([](RemoteAttachArgs& a) { a.inspect_target = true; }),
       "--inspect-target is not available with --joined"},
      {"two of three",
       with([](RemoteAttachArgs& a) {
         a.node_addr = "127.0.0.1:9";
         a.remote_node_id = "7";
       }),
       "a peer named next to --joined needs --node-addr, --node-pubkey and --node-id"},
      {"address",
       with([&](RemoteAttachArgs& a) {
         a.node_addr = "localhost:9";
         a.node_pubkey = key;
         a.remote_node_id = "7";
       }),
       "--node-addr `localhost:9`: invalid socket address syntax"},
      {"key",
       with([](RemoteAttachArgs& a) {
         a.node_addr = "127.0.0.1:9";
         a.node_pubkey = "zz";
         a.remote_node_id = "7";
       }),
       "--node-pubkey: "},
      {"node id",
       with([&](RemoteAttachArgs& a) {
         a.node_addr = "127.0.0.1:9";
         a.node_pubkey = key;
         a.remote_node_id = "seven";
       }),
       "--node-id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = resolve_joined_peer(c.args);
    ASSERT_FALSE(r.ok());
    // A prefix comparison. Rows that end in ": " leave the parser's detail after it open.
    EXPECT_EQ(r.error().message.substr(0, c.refusal.size()), c.refusal) << r.error().message;
    EXPECT_EQ(r.error().code, kExitUsage);
  }
  // No peer flags at all is a success without a peer, not a refusal; the attach then uses the
  // join's contact.
  EXPECT_EQ(resolve_joined_peer(RemoteAttachArgs{}).value(), std::nullopt);
  auto named = resolve_joined_peer(with([&](RemoteAttachArgs& a) {
    a.node_addr = "127.0.0.1:9";
    a.node_pubkey = key;
    // The 0x prefix makes this hexadecimal, so the node id is 31.
    a.remote_node_id = "0x1f";
  }));
  ASSERT_TRUE(named.ok()) << named.error().message;
  ASSERT_TRUE(named->has_value());
  EXPECT_EQ((*named)->addr, SocketAddr::v4_loopback(9));
  EXPECT_EQ((*named)->node_id, 0x1fu);
}

ByteArray<32> seed_of(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

asio::awaitable<Result<Zori, SdkError>> build_enroller(ZoriBuilder builder) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder));
  // The task is started only after a successful build; an error is returned as it is.
  if (built.ok()) (void)ZoriNode::start_task(built->node());
  co_return built;
}

asio::awaitable<void> release_node(std::shared_ptr<Zori> z) {
  (void)co_await Zori::shutdown(std::move(*z));
}

// The runtime is declared above both optional nodes, so it is destroyed after them. The order
// within the join files is kept by install_join().
struct JoinedAttach : ::testing::Test {
  testing::TempDir home;
  std::string state_dir = home / "device";
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::optional<Zori> enroller;
  const ByteArray<32> psk_bytes = seed_of(0x77);
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  const EntityKeypair issuer = EntityKeypair::from_secret(seed_of(0x11));
  // A fixed seed, so a test can compare the attached node's entity id with this one.
  const ZoriIdentity device = ZoriIdentity::from_seed(seed_of(0x22));
  const uint64_t now = unix_seconds_now();

  void SetUp() override {
    // Port 0 lets the system choose; everything else reads the real port from local_addr().
    auto built = rt->block_on(build_enroller(Zori::builder("127.0.0.1:0", psk).value()));
    ASSERT_TRUE(built.ok() && built->ok());
    enroller.emplace(std::move(*built).value());
  }
  void TearDown() override {
    // Walks over pointers because each optional is emptied in place. Tests that kept no device
    // node leave device_mesh empty, and it is skipped. Both shutdowns run on the runtime, so it
    // stops last.
    for (std::optional<Zori>* z : {&enroller, &device_mesh}) {
      if (!*z) continue;
      auto held = std::make_shared<Zori>(std::move(**z));
      z->reset();
      (void)rt->block_on(release_node(held));
    }
    rt->stop();
  }
  // Writes the store in the order a real join passes through: created, then the bundle installed,
  // then possibly marked as left. `pending` stops after the first step. The store is closed on
  // return, so attach() can open it. A failed assertion in here ends only this helper, not the
  // test that called it.
  void install_join(bool pending = false, std::optional<uint64_t> left_at = std::nullopt,
                    std::optional<InviteRelay> relay = std::nullopt, bool address = true) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(psk.span());
    t.direct_endpoint = enroller->node()->local_addr().to_string();
    t.issued_at = now - 60;
    t.expires_at = now + 3600;
    t.relations = {InviteRelation::Zori};
    const InviteRecord inv = InviteRecord::mint(t, issuer).value();
    // Creates the parent only; the "join" entry below it is left to DeviceJoinState::create.
    std::filesystem::create_directories(state_dir);
    auto state = DeviceJoinState::create(state_dir + "/join", inv, device);
    ASSERT_TRUE(state.ok()) << state.error().message();
    if (pending) return;
    const ZoriNode& a = *enroller->node();
    // Holds what the device needs for attaching: a receipt for this invite and this device signed
    // by the issuer, the mesh key, and the enroller's key and node id.
    CredentialBundle bundle(
        MembershipReceipt::issue(issuer, inv,
                                 RedemptionIntent::for_invite(inv, device.keypair->entity_id()).value(),
                                 now),
        psk.span(), a.noise_public_key(), a.node_id());
    // Address and relay are added separately, so a test can build a contact with either one or
    // both. The invite's own endpoint is set in every case and does not depend on this flag.
    if (address) bundle.with_contact_address(a.local_addr());
    if (relay) bundle.with_contact_relay(*relay);
    ASSERT_TRUE(state->install_bundle(bundle.encode(), now).ok());
    if (left_at) {
      ASSERT_TRUE(state->mark_left(*left_at).ok());
    }
  }
  // A null `connect` leaves the connection to the default step. One supplied by a test receives
  // the node and the contact and returns a label or an error text. Each call uses the shared
  // state_dir, so install_join() decides what it finds.
  Result<JoinedDevice, CliError> attach(const std::string& bind = "127.0.0.1:0",
                                        const JoinedConnect& connect = nullptr,
                                        const std::optional<JoinedPeer>& peer = std::nullopt,
                                        NoiseKeyAdvert advert = NoiseKeyAdvert::Withheld) {
    return attach_joined_device(state_dir, bind, peer, *rt, connect, advert);
  }
  std::optional<Zori> device_mesh;  // a successful attach's, released at teardown
};

TEST_F(JoinedAttach, AttachesToTheEnrollerAndLetsTheJoinGo) {
  install_join();
  auto attached = attach();
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  EXPECT_EQ(attached->peer, enroller->node()->node_id());
  EXPECT_EQ(attached->zori.node()->keypair()->entity_id(), device.keypair->entity_id());
  // Shows that a session with the enroller really exists, beyond the peer id reported above.
  EXPECT_TRUE(attached->zori.node()->sessions().session_of(enroller->node()->node_id()));
  EXPECT_EQ(attached->invite.trust_domain, "home.lab");
  // Moved into the fixture so that TearDown shuts the node down while the runtime is still
  // running.
  device_mesh.emplace(std::move(attached->zori));
  // The store was only read: it can be opened again at once.
  EXPECT_TRUE(DeviceJoinState::open(state_dir + "/join", now).ok());
}

// A joined wrapper's announcement carries its Noise key, so that a caller
// that only hears of it through the enroller can open a session to it.
TEST_F(JoinedAttach, AnAdvertisingDeviceAnnouncesItsNoiseKey) {
  install_join();
  // Both rounds run as the same device and so under the same node id. Withheld comes first,
  // because after an advertising round the enroller could still hold the key it had learned.
  for (const NoiseKeyAdvert advert : {NoiseKeyAdvert::Withheld, NoiseKeyAdvert::Advertised}) {
    const bool advertised = advert == NoiseKeyAdvert::Advertised;
    SCOPED_TRACE(advertised);
    auto attached = attach("127.0.0.1:0", nullptr, std::nullopt, advert);
    ASSERT_TRUE(attached.ok()) << attached.error().message;
    auto held = std::make_shared<Zori>(std::move(attached->zori));
    const std::shared_ptr<ZoriNode> device_node = held->node();
    CapabilitySet set;
    // A different tag per round, so the wait below cannot be satisfied by the previous round's
    // announcement.
    set.add_tag(advertised ? "advertised" : "withheld");
    auto announced = rt->block_on(held->announce(std::move(set)));
    ASSERT_TRUE(announced.ok() && announced->ok());
    ZoriNode& e = *enroller->node();
    const NodeId id = device_node->node_id();
    // The announcement arrives asynchronously. Without waiting for its tag, the withheld round
    // would find no key simply because nothing had arrived yet.
    ASSERT_TRUE(testing::eventually([&] {
      const std::vector<std::string> tags = e.folds().capability->tags_of(id);
      return std::find(tags.begin(), tags.end(), advertised ? "advertised" : "withheld") != tags.end();
    }));
    EXPECT_EQ(nat_node_of(e).announced_noise_key_of(id),
              advertised ? std::optional<ByteArray<32>>(device_node->noise_public_key()) : std::nullopt);
    (void)rt->block_on(release_node(held));
  }
}

TEST_F(JoinedAttach, RefusalsInTheirOrder) {
  // Nothing has been installed yet. Each later step removes the cause of the previous refusal, so
  // the next check is the one that answers.
  auto none = attach();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), cli_error(state_dir + " has not joined a mesh (no join state)", kExitUsage));

  install_join(true);
  EXPECT_EQ(attach().error(),
            cli_error("the join is not complete (no delivered bundle); finish `zev-edev join` first",
                      kExitUsage));
  // Only the join entry is removed; the next install_join() creates a new store in its place.
  std::filesystem::remove_all(state_dir + "/join");
  install_join(false, now - 3);
  EXPECT_EQ(attach().error(),
            cli_error("this device left the mesh at unix " + std::to_string(now - 3) +
                          "; nothing to run as",
                      kExitUsage));
  std::filesystem::remove_all(state_dir + "/join");
  install_join();
  {
    // Keeps the store open during the attach; the block ends the hold before the next case.
    auto held = DeviceJoinState::open(state_dir + "/join", now);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(attach().error(),
              cli_error("the join at " + state_dir +
                            " is in use (is `zev-edev up` running on it? stop it with `zev-edev "
                            "down` first)",
                        kExitUsage));
  }
  // The store is complete and free by now, so what is refused is the bind address. Only the exit
  // code is checked here.
  auto multicast = attach("224.0.0.1:0");
  ASSERT_FALSE(multicast.ok());
  EXPECT_EQ(multicast.error().code, kExitUsage);
  // The callback's error text is carried into the message, and the exit code changes from usage to
  // connectivity, since the failure now lies in reaching the peer.
  auto unreachable = attach("127.0.0.1:0", [](ZoriNode&, Runtime&, const EnrollerContact&) {
    return Result<std::string, std::string>(err(std::string("no route")));
  });
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(),
            cli_error("attach to the enrolled node failed: no route", kExitConnectivity));
}

// The join's contact goes to the connection step whole, the relay
// included, so that a dead address falls back to it; a peer named on the
// command line is reached at its address alone.
TEST_F(JoinedAttach, TheConnectionStepGetsEveryPathOfTheContact) {
  // No relay is needed at this address: the test replaces the connection step, so nothing is
  // dialled.
  const InviteRelay relay{"127.0.0.1:9", {}};
  install_join(false, std::nullopt, relay);
  const ZoriNode& a = *enroller->node();
  const JoinedPeer named{SocketAddr::v4_loopback(7), seed_of(0x33), 0x1f};
  struct Case {
    const char* name;
    std::optional<JoinedPeer> peer;
    SocketAddr want_address;
    std::optional<InviteRelay> want_relay;
    ByteArray<32> want_key;
    NodeId want_node;
  };
  // The stored join has a relay in both rows. The second must still get none, because that relay
  // belongs to the join's contact and not to the named peer.
  const Case cases[] = {
      {"the join's contact", std::nullopt, a.local_addr(), relay, a.noise_public_key(), a.node_id()},
      {"a named peer", named, named.addr, std::nullopt, named.public_key, named.node_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if the callback is never called. The contact is copied, since the reference is
    // only passed for the length of the call.
    std::optional<EnrollerContact> seen;
    auto attached = attach("127.0.0.1:0",
                           [&](ZoriNode&, Runtime&, const EnrollerContact& contact) {
                             seen = contact;
                             // Reports success without opening a session, and the label has to
                             // come back unchanged in the attach result.
                             return Result<std::string, std::string>(std::string("relay"));
                           },
                           c.peer);
    ASSERT_TRUE(attached.ok()) << attached.error().message;
    EXPECT_EQ(attached->label, "relay");
    EXPECT_EQ(attached->peer, c.want_node);
    // Released before the remaining assertions, so a failure there does not leave the node
    // running.
    auto held = std::make_shared<Zori>(std::move(attached->zori));
    (void)rt->block_on(release_node(held));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->address, c.want_address);
    EXPECT_EQ(seen->relay, c.want_relay);
    EXPECT_EQ(seen->key, c.want_key);
    EXPECT_EQ(seen->node_id, c.want_node);
  }
}

// With a relay-only contact the default step goes to the relay instead of
// refusing for want of an address: the enroller's registration at a live
// relay is opened and the device attaches over the relayed path.
TEST_F(JoinedAttach, ARelayOnlyContactIsTriedThroughTheRelay) {
  auto bound = bind_relay_sockets(rt->executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(bound.ok()) << bound.error();
  // Bound with port 0, so the port the tokens and clients need is read back from the socket.
  const SocketAddr relay_addr = SocketAddr::v4_loopback(bound->udp->local_endpoint().port());
  auto served = std::make_shared<RelayServeState>(bound->udp, BlindRelayServer::create({}).value(),
                                                  SystemClock::instance());
  // The relay serves in the background on the runtime while this thread waits for the registration
  // and the attach.
  JoinHandle<void> relay = spawn(*rt, serve_relay(served, *bound));
  // A plain pointer is enough here, because the fixture keeps the enroller until TearDown.
  ZoriNode* e = enroller->node().get();
  std::shared_ptr<BlindRelayClient> registered = RelayClients::of_node(*e, *rt).get_or_create(relay_addr);
  auto reg = [registered, e]() { return registered->register_node(*e->keypair()); };
  // value() unwraps the outcome of block_on; the registration's own result is checked on the next
  // line. The enroller has to be registered before the attach, since the device finds it at the
  // relay by that registration.
  auto lifetime = rt->block_on(std::move(reg)).value();
  ASSERT_TRUE(lifetime.ok()) << lifetime.error().message();

  // The last argument leaves the address out of the bundle. The relay entry's id is computed from
  // the enroller's entity id, the same keypair it registered with above.
  install_join(false, std::nullopt,
               InviteRelay{relay_addr.to_string(), registration_id(e->keypair()->entity_id().bytes)}, false);
  auto attached = attach();
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  EXPECT_EQ(attached->label, "relay");
  // The session is open although the contact held no address, so the label is backed by a working
  // path through the relay.
  EXPECT_TRUE(attached->zori.node()->sessions().session_of(e->node_id()));
  device_mesh.emplace(std::move(attached->zori));
  // The serving task is ended explicitly once the checks are done; both nodes are shut down
  // afterwards in TearDown.
  relay.abort();
}

}  // namespace
}  // namespace zev
