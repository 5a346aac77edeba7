/*
 * Brings up a node as the device of a stored join and attaches it to a peer. attach_joined_device
 * copies identity, invite and bundle out of the join, builds and starts the node on the caller's
 * runtime, then connects it to the bundle's contact or to the peer that resolve_joined_peer made
 * from the command line. attach_join_to_enroller does only the connecting, for a node and an open
 * join the caller already holds. joined_kept_link describes the same contact for attaching again
 * later.
 */
#include "cli/joined_attach.h"

#include <chrono>
#include <filesystem>

#include "cli/parsers.h"
#include "core/node_state/markers.h"
#include "platform/hex_id.h"
#include "platform/runtime.h"
#include "sdk/enrollment/connect_enroller.h"
#include "sdk/enrollment/device.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

// A node whose tasks fail to start is not handed out: the adapter's message is rewrapped as an
// SdkError and the built Zori ends with this frame. A build failure passes through unchanged in
// `built`.
asio::awaitable<Result<Zori, SdkError>> build_and_start_zori(ZoriBuilder builder) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder));
  std::optional<SdkError> failure;
  if (built.ok()) {
    Status<AdapterError> started = ZoriNode::start_task(built->node());
    if (!started.ok()) failure = SdkError::of(SdkErrorKind::Adapter, started.error().message());
  }
  if (failure) co_return err(std::move(*failure));
  co_return built;
}

namespace {

// The shared_ptr is taken by value, so the coroutine frame keeps the Zori alive across the
// shutdown. Its result is dropped because the caller already has an attach failure to report.
asio::awaitable<void> release_joined(std::shared_ptr<Zori> zori) {
  (void)co_await Zori::shutdown(std::move(*zori));
}

// The contact's address, then its relay; the path label or why neither.
Result<std::string, std::string> connect_joined(ZoriNode& node, Runtime& runtime,
                                                const EnrollerContact& contact) {
  ZoriNode* n = &node;
  Runtime* rt = &runtime;
  // The lambda copies the contact but holds plain pointers to node and runtime; both stay valid
  // because block_on waits here for the result.
  auto attach = [n, rt, contact]() { return connect_to_enroller(kEnrollerAttachLimit, *n, *rt, contact); };
  auto attached = runtime.block_on(std::move(attach));
  // Two layers of result: an outer error comes from running the task, while the inner value is the
  // attach's own label or failure text and is returned as it is.
  if (!attached.ok()) return err(attached.error().message);
  return std::move(*attached);
}

}  // namespace

Result<std::string, std::string> attach_join_to_enroller(ZoriNode& node, Runtime& runtime,
                                                         const DeviceJoinState& join) {
  // The bundle is optional until the join is complete, and the next line dereferences it.
  if (!join.bundle()) return err(std::string("the join holds no delivered bundle"));
  return connect_joined(node, runtime, EnrollerContact::of(*join.bundle()));
}

Result<std::optional<JoinedPeer>, CliError> resolve_joined_peer(const RemoteAttachArgs& args) {
  if (args.psk_hex) {
    return err(cli_error("--joined supplies the PSK from the join; drop --psk-hex", kExitUsage));
  }
  if (args.psk_from) {
    return err(cli_error("--joined supplies the PSK from the join; drop --psk-from", kExitUsage));
  }
  if (args.inspect_target) {
    return err(cli_error("--inspect-target is not available with --joined", kExitUsage));
  }
  // Counts the three peer options: 0 leaves the choice to the join's own contact, 3 is a full
  // peer, and 1 or 2 is refused. Past these checks the three dereferences below always find a
  // value.
  const int given = int(args.node_addr.has_value()) + int(args.node_pubkey.has_value()) +
                    int(args.remote_node_id.has_value());
  if (given == 0) return std::optional<JoinedPeer>();
  if (given < 3) {
    return err(cli_error("a peer named next to --joined needs --node-addr, --node-pubkey and --node-id",
                         kExitUsage));
  }
  JoinedPeer peer;
  std::optional<SocketAddr> addr = SocketAddr::parse(*args.node_addr);
  if (!addr) {
    return err(cli_error("--node-addr `" + *args.node_addr + "`: invalid socket address syntax",
                         kExitUsage));
  }
  peer.addr = *addr;
  auto key = parse_hex32(*args.node_pubkey);
  if (!key) return err(cli_error("--node-pubkey: " + key.error(), kExitUsage));
  peer.public_key = *key;
  auto id = parse_u64_dec_or_hex(*args.remote_node_id);
  if (!id) return err(cli_error("--node-id: " + id.error(), kExitUsage));
  peer.node_id = *id;
  return std::optional<JoinedPeer>(peer);
}

Result<JoinedDevice, CliError> attach_joined_device(const std::string& state_dir,
                                                    const std::string& bind,
                                                    const std::optional<JoinedPeer>& peer,
                                                    Runtime& runtime,
                                                    const JoinedConnect& connect,
                                                    NoiseKeyAdvert advert) {
  const std::string dir = state_dir + "/join";
  std::error_code ec;
  // With an error_code this overload does not throw; a path that cannot be examined counts as
  // absent and gets the same refusal.
  if (!std::filesystem::exists(dir, ec)) {
    return err(cli_error(state_dir + " has not joined a mesh (no join state)", kExitUsage));
  }
  // Read and let go: the store stays free for `up` and `leave`.
  std::optional<ZoriIdentity> identity;
  std::optional<InviteRecord> invite;
  std::optional<CredentialBundle> bundle;
  {
    // `loaded` lives only to the end of this block, so the store is let go before the build and
    // the attach, which can take long. What is needed later must be copied into the optionals
    // outside.
    auto loaded = DeviceJoinState::open(dir, unix_seconds_now());
    if (!loaded) {
      // A store owned by another process is something the user can resolve, so it gets its own
      // text and the usage code. Other open errors exit as plain failures.
      const DeviceJoinError& e = loaded.error();
      if (e.kind == DeviceJoinError::Kind::Storage &&
          e.storage.kind == EnrollmentStorageError::Kind::AlreadyOwned) {
        return err(cli_error("the join at " + state_dir +
                                 " is in use (is `zev-edev up` running on it? stop it with "
                                 "`zev-edev down` first)",
                             kExitUsage));
      }
      return err(cli_error("join state " + dir + ": " + e.message(), kExitFailure));
    }
    // Tested before the bundle, so a departed device is told that it left even if it has no bundle
    // either.
    if (std::optional<uint64_t> left = loaded->left_at()) {
      return err(cli_error("this device left the mesh at unix " + std::to_string(*left) +
                               "; nothing to run as",
                           kExitUsage));
    }
    if (!loaded->bundle()) {
      return err(cli_error("the join is not complete (no delivered bundle); finish `zev-edev "
                           "join` first",
                           kExitUsage));
    }
    identity = loaded->identity();
    invite = loaded->invite();
    // The round trip through the encoding gives a bundle that does not depend on `loaded`. It
    // relies on a held bundle's own encoding decoding again.
    bundle.emplace(CredentialBundle::decode(loaded->bundle()->encode()).value());
  }

  // Up to the builder, a bad bind address is a usage error; once the build starts, failures exit
  // as connectivity errors.
  ZEV_TRY(validate_bind_addr(bind));
  auto builder = Zori::builder(bind, bundle->psk());
  if (!builder) return err(cli_error("zori bind " + bind + ": " + builder.error().message(), kExitUsage));
  ZoriBuilder b = std::move(builder).value().with_identity(*identity);
  b.advertise_noise_key = advert == NoiseKeyAdvert::Advertised;
  // The builder has the identity now, so the local one is not held through the build and the
  // attach.
  identity.reset();
  auto built = runtime.block_on(build_and_start_zori(std::move(b)));
  if (!built.ok()) return err(cli_error("zori start on " + bind + ": " + built.error().message, kExitConnectivity));
  if (!built->ok()) {
    return err(cli_error("zori start on " + bind + ": " + built->error().message(), kExitConnectivity));
  }
  Zori zori = std::move(*built).value();

  // A peer named on the command line is reached at its address alone.
  EnrollerContact contact = EnrollerContact::of(*bundle);
  // The relay must go too: it belongs to the bundle's contact, and the attach would otherwise fall
  // back to it when the named address fails. The PSK is still the bundle's.
  if (peer) {
    contact.address = peer->addr;
    contact.relay.reset();
    contact.key = peer->public_key;
    contact.node_id = peer->node_id;
  }
  // An empty `connect` selects connect_joined; a caller's own function gets the same, possibly
  // replaced, contact.
  Result<std::string, std::string> attached =
      (connect ? connect : JoinedConnect(connect_joined))(*zori.node(), runtime, contact);
  if (!attached) {
    // The node is already running, so it is shut down before the error returns.
    auto held = std::make_shared<Zori>(std::move(zori));
    (void)runtime.block_on(release_joined(held));
    return err(cli_error("attach to the enrolled node failed: " + attached.error(),
                         kExitConnectivity));
  }
  // Braced initialisers run left to right, so contact.node_id is read before the contact is moved
  // from.
  return JoinedDevice{std::move(zori), contact.node_id, std::move(*invite), std::move(*bundle), std::move(*attached),
                      std::move(contact)};
}

// The link takes the node weakly, so keeping the link does not by itself keep the node alive. The
// address and relay appear in peer_text only if the contact has them.
KeptLink joined_kept_link(std::weak_ptr<ZoriNode> node, Runtime& runtime, const EnrollerContact& contact) {
  KeptLink link;
  link.peer = contact.node_id;
  link.attach = enroller_link_attach(std::move(node), runtime, contact, kEnrollerAttachLimit);
  link.peer_text = "node " + hex_u64(contact.node_id);
  if (contact.address) link.peer_text += " at " + contact.address->to_string();
  if (contact.relay) link.peer_text += " (relay " + contact.relay->endpoint + ")";
  return link;
}

}  // namespace zev
