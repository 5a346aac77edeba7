/*
 * Runs one node in the foreground: it parses the arguments, starts the node, serves control
 * requests and tears everything down on a stop request. run_up is one long sequence that takes the
 * lifetime lock and secrets, settles PSK, identity and port, starts the node and its services,
 * attaches a joined device, opens the control endpoint and prints the ready event. It then blocks
 * on a stop queue shared by the signal watcher and the control handler. The order carries most of
 * the rules: secrets are stored before use, ControlState is complete before the listener exists,
 * and teardown releases the store before the lock. The _on_pool helpers move registration and
 * loading work off the runtime's coroutine threads.
 */
#include "cli/commands/up.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/commands/node_status.h"
#include "cli/commands/up_enroll.h"
#include "cli/channel_relations.h"
#include "cli/departure.h"
#include "cli/grammar/value_parsers.h"
#include "cli/identity_file.h"
#include "cli/joined_attach.h"
#include "cli/joined_subnet.h"
#include "cli/org_links.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/psk_input.h"
#include "cli/subnet_key_file.h"
#include "core/channels/token_chain.h"
#include "cli/subnet_relations.h"
#include "cli/subnet_upkeep.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "sdk/enrollment/connect_enroller.h"
#include "core/control/channel_link.h"
#include "core/control/channel_operations.h"
#include "core/control/control_listener.h"
#include "core/control/control_operations.h"
#include "core/enrollment/enrollment_ledger.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/secret_file.h"
#include "core/node_state/attachment_table.h"
#include "core/node_state/control_file.h"
#include "core/node_state/markers.h"
#include "core/node_state/node_secrets.h"
#include "core/node_state/psk_source.h"
#include "core/node_state/served_channels.h"
#include "core/node_state/state_root.h"
#include "core/node_state/up_lock.h"
#include "core/org/authority_directory.h"
#include "core/subnet/floor_readback_service.h"
#include "core/aggregator/registry_server.h"
#include "core/zori/subnet_error.h"
#include "core/zori/transport.h"
#include "platform/hex.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "sdk/authority_state.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/node_observations.h"
#include "sdk/zori.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// Used when neither --bind nor the profile names an address. Port 0 lets the system pick a free
// port.
constexpr const char* kDefaultBind = "0.0.0.0:0";
constexpr const char* kRandomFailure = "operating-system CSPRNG unavailable";
// Stores the record back through the held store; the record on disk stays
// as it was when that fails.
Status<CliError> write_back(LoadedNodeSecrets& loaded, const std::string& node_dir) {
  SecretBuffer encoded = encode_node_secrets(loaded.secrets);
  auto written = loaded.store.replace_snapshot(encoded.span());
  // Released before the result is looked at, so the encoded secrets are gone on the error path as
  // well.
  encoded.reset();
  if (!written) return err(from_state(node_state_error(node_dir, written.error())));
  return {};
}

// Callers put the result into NodeSecrets and call write_back before going on. A secret that was
// used but not stored would be a different one at the next start.
SecretBytes<32> fresh_secret() {
  SecretBytes<32> s;
  random_bytes(s.mutable_span(), kRandomFailure);
  return s;
}

// Names this run rather than the node: 16 random bytes, so 32 hex characters, drawn anew at each
// start. The same value goes into the report, the control state, the control file and the leave
// operations.
std::string fresh_incarnation() {
  ByteArray<16> id{};
  random_bytes(id, kRandomFailure);
  return hex_encode(id);
}

// The org state the report carries: {"detail":…,"state":…}.
std::string org_state_json(std::string_view state, const std::string& detail) {
  OutValue v = OutValue::object();
  v.set("detail", detail);
  v.set("state", std::string(state));
  auto text = render_json(v, false);
  // Text that cannot be rendered becomes an empty string instead of an error, so a report field
  // cannot stop the start.
  return text ? *text : std::string();
}

// A node whose authority directory carries a departure marker.
std::string left_org_state(const LeftMarker& m) {
  // A marker may lack either field. With neither recorded, the detail reads "left org ? at unix 0"
  // followed by the hint about rejoining.
  return org_state_json("left", "left org " + m.org.value_or("?") + " at unix " +
                                    std::to_string(m.left_at.value_or(0)) +
                                    "; a new approved org link rejoins");
}

// On a runtime thread, so that the install's re-announce can start.
asio::awaitable<Status<NodeAuthorityError>> apply_authority_on_runtime(
    std::shared_ptr<ZoriNode> node, std::string dir) {
  co_return apply_authority_state(*node, dir);
}

// SIGINT and SIGTERM reach the run through a pipe: the handler only writes
// one byte, a watcher thread turns it into a stop request.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. errno is
// put back because the signal may land between a failed call and the code that reads its errno.
// The byte 1 means stop; the destructor of StopSignals uses 0 to end the watcher.
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char one = 1;
  (void)!::write(g_signal_pipe[1], &one, 1);
  errno = saved;
}

// Owns process-wide state, namely g_signal_pipe and the handlers of two signals, so only one
// instance may exist at a time. Construction replaces the handlers and destruction puts the
// previous ones back.
class StopSignals {
 public:
  explicit StopSignals(std::shared_ptr<StopQueue> stop) : stop_(std::move(stop)) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      // Without a handler the run stops right after it is ready.
      stop_->try_send();
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // System calls that SA_RESTART covers resume after the handler, so a signal does not surface
    // as EINTR in unrelated code. The stop itself travels through the pipe.
    sa.sa_flags = SA_RESTART;
    bool installed = ::sigaction(SIGINT, &sa, &old_int_) == 0;
    // The call stands to the left of &&, so the SIGTERM handler is tried even when the one for
    // SIGINT failed; installed is true only if both succeeded.
    installed = ::sigaction(SIGTERM, &sa, &old_term_) == 0 && installed;
    // With a handler lacking, the run could not be stopped as promised, so a stop is queued right
    // away, as for a failed pipe.
    if (!installed) stop_->try_send();
    watcher_ = std::thread([this] { watch(); });
  }
  // The order matters: the handlers are restored first, so that no later signal writes to a closed
  // descriptor, then the watcher is told to end and joined, and only then are the pipe ends it
  // reads from closed.
  ~StopSignals() {
    // pipe2 failed in the constructor, so no handler was installed and no thread started.
    if (g_signal_pipe[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    const char quit = 0;
    (void)!::write(g_signal_pipe[1], &quit, 1);
    if (watcher_.joinable()) watcher_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  // Reads one byte at a time. Two Ctrl-C presses put 1 and 1 into the pipe and cause two stop
  // requests; the 0 from the destructor then ends the loop.
  void watch() {
    for (;;) {
      char c = 0;
      ssize_t n = ::read(g_signal_pipe[0], &c, 1);
      // A signal delivered to this thread can interrupt the read; that is no reason to give up
      // watching.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      stop_->try_send();
    }
  }

  // Shared with the control handler, which feeds the same queue.
  std::shared_ptr<StopQueue> stop_;
  // The actions in force before construction, saved by sigaction and restored by the destructor.
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

// Not a coroutine: the job's captures are made in an ordinary frame.
asio::awaitable<Result<Result<OpenedNodeState, NodeStateError>, JoinError>> open_node_state_on_pool(
    std::string node_dir, bool generate_psk) {
  // Callers unwrap three layers after block_on: whether the awaitable finished, whether the pool
  // job finished, and what the operation itself answered. The innermost value may be touched only
  // once the outer two are ok.
  return spawn_blocking([node_dir = std::move(node_dir), generate_psk] {
    return open_node_state(node_dir, generate_psk);
  });
}

// Not a coroutine, as above.
asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> serve_floor_on_pool(
    std::shared_ptr<ZoriNode> node) {
  return spawn_blocking([node = std::move(node)] { return serve_subnet_floor_readback(node); });
}

// Not a coroutine, as above. The node hosts no aggregator groups: the
// remote `aggregator` forms list none and are refused the rest.
asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> serve_aggregator_registry_on_pool(
    std::shared_ptr<ZoriNode> node) {
  return spawn_blocking([node = std::move(node)] {
    return serve_aggregator_registry(node, std::make_shared<AggregatorRegistry>());
  });
}

// Not a coroutine, as above.
asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> serve_observation_on_pool(
    std::shared_ptr<ZoriNode> node, bool members) {
  return spawn_blocking([node = std::move(node), members] {
    return members ? serve_members_observe(node) : serve_org_floor_apply(node);
  });
}

// Every node answers signed member and org-floor requests.
Status<CliError> serve_observations(Runtime& rt, const std::shared_ptr<ZoriNode>& node,
                                    std::optional<ServeHandle>& members, std::optional<ServeHandle>& org_floor) {
  // Members first, then the org floor. The handles land in the caller's optionals and so live
  // until run_up resets them in its stop sequence; if the second registration fails, the first
  // handle is dropped when run_up returns.
  for (const bool is_members : {true, false}) {
    const std::string what = is_members ? "members service: " : "org floor service: ";
    auto served = rt.block_on([node, is_members] { return serve_observation_on_pool(node, is_members); });
    // A task that did not finish has no service error to show, so it gets a fixed text; the next
    // check reports the service's own message.
    if (!served.ok() || !served->ok()) return err(cli_error(what + "the registration task failed", kExitFailure));
    if (!(*served)->ok()) return err(cli_error(what + (*served)->error().message(), kExitFailure));
    (is_members ? members : org_floor).emplace(std::move(**served).value());
  }
  return {};
}

// Not a coroutine, as above.
asio::awaitable<Result<Result<std::vector<StandaloneMembership>, std::string>, JoinError>> load_subnets_on_pool(
    std::string dir) {
  return spawn_blocking([dir = std::move(dir)] {
    return load_standalone_memberships(dir, StandaloneKind::Subnet, unix_seconds_now());
  });
}

// The link state's entries of the standalone subnet memberships loaded at
// start: admission unknown until presented.
void observe_enroller_link(const std::weak_ptr<ZoriNode>& weak, NodeId verifier, ReattachReport& r) {
  // Holds only a weak reference, so a status request cannot keep the node alive. Once the node is
  // gone the report stays as it was.
  std::shared_ptr<ZoriNode> node = weak.lock();
  if (!node) return;
  const LinkSight sight = look_at_link(*node, verifier);
  r.link_state = std::string(to_string(sight.state));
  // An unknown time leaves the field untouched rather than reporting zero, which would read as
  // heard just now.
  if (sight.heard_ago) {
    r.heard_ago_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*sight.heard_ago).count());
  }
  // This only ever clears the flag. A live link leaves attached at the value the report came in
  // with, so a false from the start is not turned into true here.
  if (sight.state != LinkState::Live) r.attached = false;
}

// Adds an entry for each membership that has a subnet offer and has not been left. Without issued
// credentials the entry is "pending_approval" and gets neither an active flag nor an expiry from
// here.
void note_loaded_subnets(const SubnetRelations& relations, ReattachReport& link) {
  for (const StandaloneMembership& m : relations.standalone) {
    const StandaloneMembershipRecord& r = m.record();
    if (r.left_at || !r.invite.subnet_offer) continue;
    const std::string scope = r.invite.subnet_offer->scope.to_string();
    SubnetAttachmentEntry entry = new_attachment_entry(r.invite.subnet_offer->scope, r.invite.subnet_offer->rights,
                                                       r.subnet ? "installed" : "pending_approval");
    if (r.subnet) {
      // The table holds one active scope for each issuer node. If it records scope A for an issuer
      // and two memberships from that issuer have scopes A and B, only the one with A is marked
      // active.
      std::optional<std::string> active = attachment_get(relations.attachments, r.issuer_node);
      entry.active = active && *active == scope;
      entry.expires_at = r.subnet->leaf().not_after;
    }
    // Keyed by membership name, so a second membership of the same name would replace the first
    // entry.
    link.standalone[m.name()] = std::move(entry);
  }
}

// Step 14: the installed join, kept open (and locked) for the run. A
// departed or not yet approved join does not start.
Result<DeviceJoinState, CliError> read_join_for_up(const std::string& dir) {
  auto opened = DeviceJoinState::open(dir, unix_seconds_now());
  if (!opened) {
    const DeviceJoinError& e = opened.error();
    // A join directory held by another process gets its own wording, because the answer is to stop
    // that process and not to repair the state.
    if (e.kind == DeviceJoinError::Kind::Storage &&
        e.storage.kind == EnrollmentStorageError::Kind::AlreadyOwned) {
      return err(cli_error("join state " + dir + " is in use by another process", kExitFailure));
    }
    return err(cli_error("join state " + dir + ": " + e.message(), kExitFailure));
  }
  // Checked before the bundle, so a device that left is told about the departure and --rejoin even
  // if no bundle remains.
  if (std::optional<uint64_t> left = opened->left_at()) {
    return err(cli_error("this device left the mesh at unix " + std::to_string(*left) +
                             "; run `zev-edev join <token> --rejoin` to join again",
                         kExitUsage));
  }
  // From here on the join is known to hold a bundle. run_up and start_joined_device dereference
  // bundle() without a further test and depend on this check.
  if (!opened->bundle()) {
    return err(cli_error("the join in this state directory is still pending approval; run "
                         "`zev-edev join` again once approved",
                         kExitUsage));
  }
  return std::move(opened).value();
}

// What the enrollment set-up settled before the node is built.
struct EnrollSetup {
  // May carry sockets that already hold the port: the UDP one goes to the node and the TCP one to
  // the responder.
  EnrollPort port;
  EntityKeypairHandle issuer;
  std::shared_ptr<EnrollmentLedger> ledger;
  // Names what this start set up for the first time, from "port", "issuer" and "ledger", in that
  // order. The responder receives the list.
  std::vector<std::string> created;
};

// How long a credential under the subnet root this node verifies may live.
constexpr uint64_t kSubnetRootGrantLifetime = 2'592'000;

// Step 18: the subnet issuer of --subnet-issuer-grant and --subnet-issuer-key.
Result<std::shared_ptr<const SubnetNodeIssuer>, CliError> load_subnet_issuer(const UpArgs& args) {
  // Both paths are dereferenced unchecked; run_up calls this only when the grant and the key are
  // both given.
  const std::string& path = *args.subnet_issuer_grant;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  Bytes bytes;
  if (!ec) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      ec = std::error_code(errno, std::generic_category());
    } else {
      // The buffer takes the size measured above and has to be filled completely. A file measured
      // at 200 bytes that yields only 150 is an I/O error, not a short grant.
      bytes.resize(static_cast<size_t>(size));
      if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        ec = std::make_error_code(std::errc::io_error);
      }
      std::fclose(f);
    }
  }
  // The one exit for a failed size query, open or read, as each of them leaves its reason in ec.
  if (ec) return err(cli_error("--subnet-issuer-grant " + path + ": " + ec.message(), kExitUsage));
  auto grant = SubnetIssuerGrant::decode(bytes);
  if (!grant.ok()) {
    return err(cli_error("--subnet-issuer-grant: subnet:" +
                             std::string(subnet_error_name(grant.error())),
                         kExitUsage));
  }
  ZEV_TRY_ASSIGN(EntityKeypair key, load_subnet_key_file(*args.subnet_issuer_key, false));
  // Credentials are signed with this key but refer to the grant, so the key has to belong to the
  // issuer the grant names; any other pair is refused before the node starts.
  if (key.entity_id() != grant->issuer) {
    return err(cli_error("subnet issuer: the issuer key is not the issuer the grant names",
                         kExitUsage));
  }
  // A lifetime of zero would give credentials that have expired the moment they are issued.
  if (args.subnet_leaf_ttl.secs == 0) {
    return err(cli_error("subnet issuer: leaf lifetime must be positive", kExitUsage));
  }
  return std::make_shared<const SubnetNodeIssuer>(SubnetNodeIssuer{
      std::move(key), *grant, args.subnet_leaf_ttl.secs, args.subnet_generation});
}

// Step 15: port, issuer key, ledger. A chosen port is stored later, once
// the node and the responder both hold it.
Result<EnrollSetup, CliError> set_up_enrollment(const EnrollOptions& options,
                                                const SocketAddr& bind, LoadedNodeSecrets& loaded,
                                                const std::string& node_dir,
                                                const EnrollPortProbe& probe) {
  EnrollSetup setup;
  NodeSecrets& secrets = loaded.secrets;
  // The port stored by an earlier start goes in with the bind address, and an empty probe stands
  // for the system one. chosen tells a newly picked port from one that was already settled.
  ZEV_TRY_ASSIGN(setup.port,
                 enroll_port(bind, secrets.enrollment_port,
                             probe ? probe : system_enroll_port_probe()));
  if (setup.port.chosen) setup.created.push_back("port");

  // An issuer named on the command line is loaded at each start and not copied into the node
  // secrets, so dropping the flag later brings back the node's own issuer.
  if (options.issuer_identity) {
    ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(*options.issuer_identity));
    setup.issuer = std::make_shared<const EntityKeypair>(EntityKeypair::from_secret(seed.span()));
  } else {
    // The seed is on disk before the ledger is opened under its identity. If it were lost after
    // that, the next start would make another issuer and fail below because the ledger belongs to
    // a different one.
    if (!secrets.enrollment_issuer_seed) {
      secrets.enrollment_issuer_seed = fresh_secret();
      ZEV_TRY(write_back(loaded, node_dir));
      setup.created.push_back("issuer");
    }
    setup.issuer = std::make_shared<const EntityKeypair>(
        EntityKeypair::from_secret(secrets.enrollment_issuer_seed->span()));
  }

  const std::string& dir = options.ledger();
  std::error_code ec;
  // Decided before the ledger is loaded, since afterwards the directory would exist in either
  // case. Only the default location may be created; a directory given with --ledger does not
  // count, whatever its state. symlink_status does not follow links, so a dangling link counts as
  // present.
  const bool counts_as_created =
      !options.ledger_dir && std::filesystem::symlink_status(dir, ec).type() ==
                                 std::filesystem::file_type::not_found;
  auto ledger = load_enrollment_ledger(dir, counts_as_created, setup.issuer->entity_id());
  if (!ledger) {
    const EnrollmentLedgerError& e = ledger.error();
    // A usage error, because the user paired this ledger with the wrong issuer; trouble with the
    // storage itself is reported as a plain failure below.
    if (e.kind == EnrollmentLedgerError::Kind::DifferentIssuer) {
      return err(cli_error("ledger " + dir + " belongs to a different issuer", kExitUsage));
    }
    if (e.kind == EnrollmentLedgerError::Kind::Storage &&
        e.storage.kind == EnrollmentStorageError::Kind::AlreadyOwned) {
      return err(cli_error("ledger " + dir + " is already owned by another process", kExitFailure));
    }
    return err(cli_error("ledger " + dir + ": " + e.message(), kExitFailure));
  }
  setup.ledger = std::make_shared<EnrollmentLedger>(std::move(ledger).value());
  // Added only once the ledger has opened, so a failed load is not listed as created.
  if (counts_as_created) setup.created.push_back("ledger");
  return setup;
}

// The path to the enroller: straight to the join's contact address.
Result<std::string, std::string> attach_directly(ZoriNode& node, Runtime& runtime,
                                                 const DeviceJoinState& join) {
  const CredentialBundle& bundle = *join.bundle();
  // A bundle may come without an address, for example when only a relay is known. This is an
  // ordinary error text, which start_joined_device records without ending the start.
  if (!bundle.contact_address()) return err(std::string("the join holds no direct contact"));
  auto connected = runtime.block_on(
      node.connect_via(PeerAddr::udp(*bundle.contact_address()), bundle.contact_key(),
                       bundle.contact_node_id()));
  // The first check covers the task on the runtime, the second the connection attempt itself.
  if (!connected.ok()) return err(connected.error().message);
  if (!connected->ok()) return err(connected->error().message());
  return std::string("direct");
}

// attach_channel_link takes the node by reference. The shared pointer in this coroutine's frame
// keeps that node alive until the awaited attach is over, which is bounded by 20 seconds.
asio::awaitable<ChannelStatus> attach_link_on_runtime(std::optional<NodeId> peer,
                                                      std::shared_ptr<ZoriNode> node,
                                                      ChannelLinkMembership membership,
                                                      bool left) {
  asio::awaitable<ChannelStatus> attaching =
      attach_channel_link(peer, std::chrono::seconds(20), *node, std::move(membership), left);
  ChannelStatus status = co_await std::move(attaching);
  co_return status;
}

// Step 26 for a joined device: attach, its subnet relation, then its
// channel link.
struct JoinedStart {
  // The joined part of the ready event; link carries much the same facts for the control status,
  // where they are refreshed on request.
  JoinedReport report;
  ReattachReport link;
  std::vector<ChannelRelation> relations;
  // Credentials obtained while attaching. run_up saves them only after the control file has been
  // written.
  std::optional<SubnetCredentialSet> renewed_subnet;
};

// Being unable to reach the enroller is not an error here: the node starts unattached with the
// reason in report.detail. Only start_joined_subnet can make this function fail. The join must
// hold a bundle.
Result<JoinedStart, CliError> start_joined_device(const std::shared_ptr<ZoriNode>& node,
                                                  Runtime& runtime, const DeviceJoinState& join,
                                                  const std::string& state_root,
                                                  AttachmentTable& attachments,
                                                  const UpServices& services) {
  JoinedStart out;
  const CredentialBundle& bundle = *join.bundle();
  // A supplied attach service replaces the direct route; both give back a short name for the path
  // or an error text.
  auto attached = services.attach_to_enroller
                      ? services.attach_to_enroller(*node, runtime, join)
                      : attach_directly(*node, runtime, join);
  out.report.attached = attached.ok();
  if (attached.ok()) {
    out.report.path = attached.value();
  } else {
    out.report.detail = "attach failed: " + attached.error();
  }

  const bool subnet_left = read_subnet_left_marker(state_root).has_value();
  // Takes the time from the node's own clock, so the credential checks agree with the node if that
  // clock differs from the system's.
  const uint64_t now = unix_secs(node->clock().wall_now());
  ZEV_TRY_ASSIGN(std::optional<JoinedSubnetStart> subnet,
                 start_joined_subnet(join.invite().subnet_offer, bundle.subnet_credentials(),
                                     bundle.contact_node_id(), subnet_left, attachments,
                                     out.report.attached, now,
                                     node_subnet_legs(node, runtime, join)));
  // When nothing comes back, the subnet fields of report and link stay unset.
  if (subnet) {
    out.report.subnet = subnet->status_json;
    out.link.subnet_active = subnet->active;
    out.link.subnet_admitted = subnet->admitted;
    out.link.subnet_detail = subnet->detail;
    out.renewed_subnet = std::move(subnet->renewed);
  }

  const std::optional<ChannelOffer>& offer = join.invite().channel_offer;
  std::optional<TokenChain> chain = bundle.channel_chain();
  // Takes both the offer from the invitation and the chain issued for it; with only one of them
  // there is no channel link to set up.
  if (offer && chain) {
    const bool left = read_channel_left_marker(state_root).has_value();
    ChannelLinkMembership membership{offer->name, offer->token_root.bytes, offer->rights,
                                     std::move(*chain)};
    std::optional<NodeId> peer;
    // An unattached device passes no peer, so the link's status is still worked out and reported,
    // but nothing is addressed to the enroller.
    if (out.report.attached) peer = bundle.contact_node_id();
    auto status = runtime.block_on(attach_link_on_runtime(peer, node, std::move(membership), left));
    if (status.ok()) {
      out.report.channel = status->to_json();
      std::optional<uint64_t> subscribed_on;
      // A subscription belongs to one session with the peer, so the session's incarnation is noted
      // only when the subscription was confirmed. It is read here because status is moved away on
      // the next line.
      if (peer && status->subscribed == true) subscribed_on = session_incarnation(*node, *peer);
      out.relations.push_back(ChannelRelation{std::string(), std::move(status).value(), subscribed_on});
    }
  }

  out.report.issuer_fingerprint = root_fingerprint(join.invite().issuer);
  out.report.domain_name = join.invite().trust_domain;
  if (bundle.contact_address()) out.report.contact = bundle.contact_address()->to_string();
  if (bundle.relay()) out.report.relay = bundle.relay()->endpoint;

  // Copied last, when path and detail have their final values, so the event and the control status
  // start out in agreement.
  out.link.attached = out.report.attached;
  out.link.path = out.report.path;
  out.link.detail = out.report.detail;
  return out;
}

// What the run holds on disk for its whole life. The store and the lock are optionals so that the
// stop sequence can release each one at a chosen moment.
struct Running {
  std::string state_root;
  std::string node_dir;
  std::optional<LoadedNodeSecrets> secrets;
  std::optional<FileLock> up_lock;
};

}  // namespace

// The ids given here are the keys used by up_args_from_matches, so the two functions change
// together. Options that make sense only for an enrollment owner say so through
// with_requires("enroll"), which lets run_up skip checking such combinations itself.
grammar::Command up_definition() {
  grammar::Command c("up");
  c.with_about("Start one long-lived production node for this profile (foreground)");
  c.arg(grammar::Arg::option("state_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("Node state directory: identity, generated PSK, lifetime lock and control "
                       "endpoint. Defaults to `<platform data dir>/zev-edev/nodes/<profile>`"));
  c.arg(grammar::Arg::option("bind").with_value_name("ADDR").with_help(
      "Zori bind address (IP:port). Defaults to the profile `bind`, else `0.0.0.0:0`"));
  c.arg(grammar::Arg::option("psk_from")
            .with_value_name("SOURCE")
            .with_help("PSK source: `file:<path>` (32 raw bytes or 64 hex characters) or `stdin` "
                       "(piped, not a terminal). Omit to generate one on first start and reuse "
                       "it. Never a literal PSK"));
  c.arg(grammar::Arg::option("identity")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Node identity file. Defaults to the profile `identity`, else an identity "
                       "generated on first start and kept in the state directory"));
  c.arg(grammar::Arg::flag("enroll").with_help(
      "Make this node the enrollment owner: serve join-token redemption and accept `zev-edev "
      "invite` operations. On first run it creates and keeps an issuer key, a ledger and a fixed "
      "port (explicit flags override), and asks the router to forward that port (UPnP / NAT-PMP / "
      "PCP) unless `--no-port-mapping` is given"));
  c.arg(grammar::Arg::option("public_addr")
            .with_value_name("HOST:PORT")
            .with_requires("enroll")
            .with_help("Address joiners reach this node at (`host:port`), signed into join tokens "
                       "by default. Optional: without it the router-mapped address, or a concrete "
                       "bind address, is used. The same port number must reach the node over TCP "
                       "(enrollment) and UDP (mesh)"));
  c.arg(grammar::Arg::option("issuer_identity")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_requires("enroll")
            .with_help("Issuer identity file that signs invitations and membership receipts. "
                       "Defaults to an issuer key created once and kept in the state directory"));
  c.arg(grammar::Arg::option("ledger")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_requires("enroll")
            .with_help("Enrollment ledger directory (must exist). Defaults to "
                       "`<state-dir>/ledger`, created on first `--enroll` run"));
  c.arg(grammar::Arg::flag("no_port_mapping")
            .with_requires("enroll")
            .with_help("Do not ask the router to forward the enrollment/zori port. Tokens then need "
                       "`--public-addr`, a concrete `--bind` address or `invite create --addr`"));
  c.arg(grammar::Arg::option("domain_name")
            .with_value_name("NAME")
            .with_requires("enroll")
            .with_help("Trust-domain label shown to joiners (`[A-Za-z0-9._-]`, at most 64). "
                       "Defaults to the profile name"));
  c.arg(grammar::Arg::option("relay")
            .with_value_name("HOST:PORT")
            .with_requires("enroll")
            .with_help("Blind relay (`host:port`) to register with, so joiners that cannot reach "
                       "this node directly fall back to it; tokens then carry both paths and "
                       "joiners try the direct one first. Defaults to the profile `relay`"));
  // Kept apart from relay because leaving --relay out means the profile's relay is used; only this
  // flag can ask for none.
  c.arg(grammar::Arg::flag("no_relay")
            .with_requires("enroll")
            .with_conflicts("relay")
            .with_help("Do not register with any relay (overrides the profile and default)"));
  c.arg(grammar::Arg::option("subnet_issuer_grant")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_requires("enroll")
            .with_requires("subnet_issuer_key")
            .with_help("Root-signed subnet issuer grant (from `subnet issue-issuer`). With "
                       "`--subnet-issuer-key`, this node verifies subnet admission for the grant's "
                       "authority (floors persisted, readback served) and issues delegated subnet "
                       "credentials to devices joining with a subnet invite. The subnet root key "
                       "never sits on this node"));
  // The parser does not follow requirements through: the key needs what
  // the grant needs.
  c.arg(grammar::Arg::option("subnet_issuer_key")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_requires("subnet_issuer_grant")
            .with_requires("enroll")
            .with_help("The issuer key file named by `--subnet-issuer-grant`"));
  // Has a default and no requirement on enroll, so a value is there on every run. It is used only
  // when an issuer grant and key are loaded.
  c.arg(grammar::Arg::option("subnet_leaf_ttl")
            .with_parser(wide_duration_value())
            .with_value_name("DURATION")
            .with_default("24h")
            .with_help("Lifetime of each delegated subnet credential (never beyond the grant)"));
  c.arg(grammar::Arg::option("subnet_generation")
            .with_parser(grammar::u32_value())
            .with_value_name("SUBNET_GENERATION")
            .with_default("1")
            .with_help("Generation stamped on delegated subnet credentials"));
  // Repeatable with one path each: `--channel-grant a --channel-grant b` gives the list a, b under
  // the plural id.
  c.arg(grammar::Arg::option("channel_grants")
            .with_long("channel-grant")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .repeatable()
            .with_requires("enroll")
            .with_help("Root-signed channel grant (from `channel issue-grant`) naming this node's "
                       "enrollment issuer; repeat for several channels. Devices joining with a "
                       "`--channel` invite receive a chain `root → this node → device` minted from "
                       "it. The channel root never sits on this node"));
  return c;
}

// Only flags and the two options with defaults can end in a ReadError. The rest are optional or
// lists, and their absence is passed on for run_up to resolve against the profile.
Result<UpArgs, grammar::ReadError> up_args_from_matches(grammar::ArgMatches& m) {
  UpArgs a;
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  a.bind = grammar::read_optional<std::string>(m, "bind");
  a.psk_from = grammar::read_optional<std::string>(m, "psk_from");
  a.identity = grammar::read_optional<std::string>(m, "identity");
  ZEV_TRY_ASSIGN(a.enroll, grammar::read_flag(m, "enroll"));
  a.public_addr = grammar::read_optional<std::string>(m, "public_addr");
  a.issuer_identity = grammar::read_optional<std::string>(m, "issuer_identity");
  a.ledger = grammar::read_optional<std::string>(m, "ledger");
  ZEV_TRY_ASSIGN(a.no_port_mapping, grammar::read_flag(m, "no_port_mapping"));
  a.domain_name = grammar::read_optional<std::string>(m, "domain_name");
  a.relay = grammar::read_optional<std::string>(m, "relay");
  ZEV_TRY_ASSIGN(a.no_relay, grammar::read_flag(m, "no_relay"));
  a.subnet_issuer_grant = grammar::read_optional<std::string>(m, "subnet_issuer_grant");
  a.subnet_issuer_key = grammar::read_optional<std::string>(m, "subnet_issuer_key");
  ZEV_TRY_ASSIGN(a.subnet_leaf_ttl, grammar::read_required<WideDuration>(m, "subnet_leaf_ttl"));
  ZEV_TRY_ASSIGN(a.subnet_generation, grammar::read_required<uint32_t>(m, "subnet_generation"));
  a.channel_grants = grammar::read_list<std::string>(m, "channel_grants");
  return a;
}

// Copies the node report's fields to the top level, between the event name and the state
// directory, so each event is one flat record. run_up passes the same report for "ready" and
// "stopped", so the second line repeats the facts of the start.
OutValue up_event_record(std::string_view event, const NodeReport& report,
                         const std::string& state_dir) {
  OutValue v = OutValue::object();
  v.set("event", std::string(event));
  OutValue node = node_report_record(report);
  for (const auto& [key, value] : node.as_object()) v.set(key, value);
  v.set("state_dir", state_dir);
  return v;
}

// A digest of the PSK in hex: nodes that share a PSK show the same domain, and the key itself is
// not printed.
std::string trust_domain_of(const SecretBytes<32>& psk) {
  return hex_encode(bootstrap_trust_domain_digest(psk.span()));
}

// Blocks the calling thread until the node has stopped. Flags and inputs are checked before the
// state directory is created, so a usage error there leaves no trace on disk. Any failure before
// the ready event returns directly and leaves the cleanup to the destructors.
Status<CliError> run_up(const UpArgs& args, const std::string& profile_name,
                        const Profile& profile, std::optional<OutputFormat> format,
                        OutputSink& out, const UpStopSettings& stop_settings,
                        const UpServices& services) {
  Running run;
  auto root = default_nodes_dir(args.state_dir, profile_name);
  if (!root) return err(from_state(root.error()));
  run.state_root = *root;
  run.node_dir = node_dir_of(run.state_root);

  auto psk_source = parse_psk_from(args.psk_from);
  if (!psk_source) return err(from_state(psk_source.error()));
  // The flag wins over the profile, and the profile over the default. The winner is validated at
  // once, which the later parse relies on.
  const std::string bind_text = args.bind.value_or(profile.bind.value_or(kDefaultBind));
  ZEV_TRY(validate_bind_addr(bind_text));
  const std::optional<std::string> identity_path = args.identity ? args.identity : profile.identity;
  const OutputFormat out_format = resolve_output_format_stream(format);

  std::optional<EnrollOptions> enroll;
  if (args.enroll) {
    ZEV_TRY_ASSIGN(EnrollOptions options,
                   enroll_options(run.state_root, profile_name, args, profile.relay));
    enroll.emplace(std::move(options));
  }

  std::error_code ec;
  const std::string join_dir = run.state_root + "/join";
  // Any answer except not_found counts as joined, including an entry that cannot be examined. Such
  // a node goes on to read_join_for_up instead of quietly starting with a PSK of its own.
  const bool joined = std::filesystem::symlink_status(join_dir, ec).type() !=
                      std::filesystem::file_type::not_found;
  if (joined) {
    if (enroll) {
      return err(cli_error(
          "this node joined another operator's mesh; --enroll would hand that mesh's PSK to others",
          kExitUsage));
    }
    // A joined device takes its PSK from the bundle and its identity from the join. Only the flags
    // are refused; an identity set in the profile is passed over below.
    if (args.psk_from || args.identity) {
      return err(cli_error("this node runs from its installed join; --psk-from and --identity do not apply",
                           kExitUsage));
    }
  }
  // Checked this early because start_responder is called further down without another test, at a
  // point where keys and a ledger would already have been created.
  if (enroll && !services.start_responder) {
    return err(cli_error("--enroll: the enrollment responder is not available in this build",
                         kExitUsage));
  }

  // Read ahead of create_directories, so an unreadable source fails before there is any state.
  std::optional<SecretBytes<32>> given_psk;
  if (psk_source->kind != PskSource::Kind::None) {
    ZEV_TRY_ASSIGN(SecretBytes<32> key, read_psk(*psk_source));
    given_psk = std::move(key);
  }

  std::filesystem::create_directories(run.state_root, ec);
  if (ec) {
    return err(cli_error("create state directory " + run.state_root + ": " + ec.message(), kExitFailure));
  }

  auto rt_made = Runtime::create();
  if (!rt_made) return err(cli_error("runtime: " + rt_made.error(), kExitFailure));
  // Declared after run and before the node, so an early return destroys the node first, then the
  // runtime it works on, and the store and lock last.
  std::unique_ptr<Runtime> rt = std::move(rt_made).value();
  const bool generate_psk = !given_psk.has_value();
  const std::string node_dir = run.node_dir;
  // The lifetime lock before any store: a predecessor killed a moment ago
  // may hold both for a few more milliseconds, and only the lock waits.
  auto opened = rt->block_on([node_dir, generate_psk] { return open_node_state_on_pool(node_dir, generate_psk); });
  if (!opened.ok()) return err(cli_error("node state task failed: " + opened.error().message, kExitFailure));
  if (!opened->ok()) return err(cli_error("node state task failed: " + opened->error().message, kExitFailure));
  if (!(*opened)->ok()) return err(from_state((*opened)->error()));
  {
    // Moves the store and the lock out of the temporary result into run, where they stay held
    // until the stop sequence.
    OpenedNodeState held = std::move(**opened).value();
    run.secrets.emplace(std::move(held.loaded));
    run.up_lock.emplace(std::move(held.up_lock));
  }

  NodeSecrets& secrets = run.secrets->secrets;
  // Made on the first start and kept, so the node shows the same noise public key after a restart.
  if (!secrets.noise_static_key) {
    secrets.noise_static_key = fresh_secret();
    ZEV_TRY(write_back(*run.secrets, run.node_dir));
  }
  // Generated only when no other source applies. A state directory that has so far run with
  // --psk-from has no stored PSK and gets one on the first start without the flag. After this step
  // secrets.psk is set whenever neither a given PSK nor a join supplies one.
  if (!given_psk && !joined && !secrets.psk) {
    secrets.psk = fresh_secret();
    ZEV_TRY(write_back(*run.secrets, run.node_dir));
  }
  // Shared because the control state keeps the join as well; the stop sequence has to drop both
  // references to close it.
  std::shared_ptr<DeviceJoinState> join;
  if (joined) {
    ZEV_TRY_ASSIGN(DeviceJoinState state, read_join_for_up(join_dir));
    join = std::make_shared<DeviceJoinState>(std::move(state));
  }

  std::optional<EnrollSetup> enrolled;
  // bind_text has already passed validate_bind_addr, so the fallback is not expected to be used.
  SocketAddr bind_addr = SocketAddr::parse(bind_text).value_or(SocketAddr{});
  if (enroll) {
    ZEV_TRY_ASSIGN(EnrollSetup setup,
                   set_up_enrollment(*enroll, bind_addr, *run.secrets, run.node_dir,
                                     services.enroll_port_probe));
    enrolled.emplace(std::move(setup));
    bind_addr.port = enrolled->port.port;
  }
  const std::string node_bind = enrolled ? bind_addr.to_string() : bind_text;

  // Order of choice: the PSK given on the command line, the one of the join, the stored one. The
  // last dereference is backed by the generation step above.
  const SecretBytes<32>& psk =
      given_psk ? *given_psk : (join ? join->bundle()->psk() : *secrets.psk);

  ZoriIdentity identity;
  // The join comes first, then an identity file from the flag or the profile, then the seed kept
  // with the node secrets.
  if (join) {
    identity = join->identity();
  } else if (identity_path) {
    ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(*identity_path));
    identity = ZoriIdentity::from_seed(seed.span());
  } else {
    identity = ZoriIdentity::from_seed(secrets.identity_seed.span());
  }

  std::shared_ptr<const SubnetNodeIssuer> subnet_issuer;
  // The grammar makes each of the two options require the other; a caller that fills UpArgs by
  // hand with just one gets a node without a subnet issuer.
  if (args.subnet_issuer_grant && args.subnet_issuer_key) {
    ZEV_TRY_ASSIGN(subnet_issuer, load_subnet_issuer(args));
  }

  auto builder = Zori::builder(node_bind, psk);
  if (!builder) {
    return err(cli_error("zori bind " + node_bind + ": " + builder.error().message(), kExitUsage));
  }
  ZoriBuilder b = std::move(builder).value().with_identity(identity).with_node_secret(
      *secrets.noise_static_key);
  // An enrollment owner asks the gateway for its mesh port too: the UDP
  // mapping becomes the contact address its invites hand out.
  b.port_mapping = enrolled && enroll->port_mapping;
  // A port chosen on this start has been held since: the node's bind takes
  // the socket that holds it rather than binding the port again.
  std::optional<HeldUdpSocket> held_udp;
  if (enrolled && enrolled->port.held) {
    // Only the UDP half is given up here. The TCP half stays in enrolled->port.held and becomes
    // the responder's listener.
    auto held = HeldUdpSocket::set_aside(std::move(enrolled->port.held->udp));
    if (!held) {
      return err(cli_error("zori start on " + node_bind + ": bind failed: " + held.error(),
                           kExitConnectivity));
    }
    held_udp.emplace(std::move(held).value());
  }
  if (subnet_issuer) {
    // The node verifies what its issuer hands out.
    const ByteArray<32> authority = subnet_issuer->grant.authority.bytes;
    b.subnet_authorities.push_back(SubnetAuthorityConfig{authority, {authority},
                                                         kSubnetRootGrantLifetime});
    // Its own leaves carry the grant's epoch: judged under any other, none
    // would be admitted.
    b.subnet_topology_epoch = subnet_issuer->grant.topology_epoch;
    // Lies inside the node's own directory, so the floors are found again at the next start.
    b.subnet_floor_dir = run.node_dir + "/subnet-floors";
  }
  auto started = rt->block_on(build_and_start_zori(std::move(b)));
  if (!started.ok()) return err(cli_error("zori start on " + node_bind + ": " + started.error().message, kExitConnectivity));
  if (!started->ok()) {
    return err(cli_error("zori start on " + node_bind + ": " + started->error().message(), kExitConnectivity));
  }
  // An optional, so that the stop sequence can hand the node to the shutdown task and then drop
  // the emptied shell.
  std::optional<Zori> zori(std::move(*started).value());

  // The channels this node serves, registered again in file order. A file
  // that was deleted would otherwise leave the node serving none in silence.
  switch (served_channels_presence(run.state_root)) {
    case ServedChannelsPresence::Missing: {
      // Goes to standard error, because standard output is for the event records that other
      // programs may parse.
      const std::string line = "zev-edev: warning: " + run.state_root + "/" + std::string(kServedChannelsFile) +
                               " is missing, though this node has served channels: it serves none until "
                               "`zev-edev channel serve` registers them again\n";
      std::fputs(line.c_str(), stderr);
      break;
    }
    // Sets the mark for a node that has not got one yet, so that a file deleted later is noticed
    // as Missing. The start does not depend on it, hence the ignored result.
    case ServedChannelsPresence::Unmarked: (void)mark_served_channels(run.state_root); break;
    case ServedChannelsPresence::Never:
    case ServedChannelsPresence::Present: break;
  }
  auto served = read_channels_json(run.state_root);
  if (!served) return err(cli_error(served.error(), kExitFailure));
  // One entry that cannot be registered ends the start, naming the channel, rather than leaving
  // the node serving fewer channels than recorded.
  for (const ServedChannel& entry : *served) {
    if (auto registered = register_channel_entry(*zori->node(), entry); !registered.ok()) {
      return err(cli_error("served channel " + entry.channel + ": " + registered.error(),
                           kExitFailure));
    }
  }

  std::optional<ServeHandle> floor_readback;
  if (subnet_issuer) {
    // The registration may wait for the announce lock: it runs on the pool.
    auto served_floor = rt->block_on([n = zori->node()] { return serve_floor_on_pool(n); });
    if (!served_floor.ok() || !served_floor->ok()) {
      return err(cli_error("subnet floor readback: the registration task failed", kExitFailure));
    }
    if (!(*served_floor)->ok()) {
      return err(cli_error("subnet floor readback: " + (*served_floor)->error().message(),
                           kExitFailure));
    }
    // The handle is kept for the length of the run and reset explicitly before the node shuts
    // down.
    floor_readback.emplace(std::move(**served_floor).value());
  }
  std::optional<ServeHandle> members_service;
  std::optional<ServeHandle> org_floor_service;
  ZEV_TRY(serve_observations(*rt, zori->node(), members_service, org_floor_service));
  std::optional<ServeHandle> aggregator_registry;
  {
    auto served = rt->block_on([n = zori->node()] { return serve_aggregator_registry_on_pool(n); });
    if (!served.ok() || !served->ok()) {
      return err(cli_error("aggregator registry: the registration task failed", kExitFailure));
    }
    if (!(*served)->ok()) return err(cli_error("aggregator registry: " + (*served)->error().message(), kExitFailure));
    aggregator_registry.emplace(std::move(**served).value());
  }

  std::vector<AcceptedChannelGrant> grants;
  // The grants are read against the issuer settled above, so this has to follow set_up_enrollment.
  // Without --enroll the list stays empty and the publish operation finds no grant in it.
  if (enrolled) {
    auto read = read_channel_grants(enroll->channel_grants, enrolled->issuer->entity_id());
    if (!read) return err(cli_error(read.error(), kExitUsage));
    grants = std::move(read).value();
  }

  std::optional<std::string> org_state;
  std::optional<std::string> org;
  const std::string authority_dir = authority_dir_of(run.state_root);
  // A departure marker takes precedence: the authority state is not applied even if its directory
  // is still there. Without a marker or a directory, both org and org_state stay unset.
  if (std::optional<LeftMarker> left = read_left_marker(authority_dir)) {
    org_state = left_org_state(*left);
  } else if (std::filesystem::is_directory(authority_dir, ec)) {
    std::shared_ptr<ZoriNode> n = zori->node();
    auto applied =
        rt->block_on([n, authority_dir] { return apply_authority_on_runtime(n, authority_dir); });
    if (!applied.ok()) {
      return err(cli_error("org authority " + authority_dir + ": " + applied.error().message,
                           kExitFailure));
    }
    if (applied->ok()) {
      org = hex_encode(n->installed_authority()->config.owner_org);
    } else if (auto name = authority_state_name(applied->error())) {
      // The node runs without the authority; the report says why.
      org_state = org_state_json(*name, applied->error().message());
    } else {
      return err(cli_error("org authority " + authority_dir + ": " + applied->error().message(),
                           kExitFailure));
    }
  }

  std::shared_ptr<RunningResponder> responder;
  if (enrolled) {
    ResponderStart start;
    // Points into the local enroll, which stays in place until run_up returns.
    start.options = &*enroll;
    start.node = zori->node();
    start.runtime = rt.get();
    start.port = enrolled->port.port;
    if (enrolled->port.held) {
      // Hands over the socket that has been holding the TCP side of a newly chosen port, so the
      // responder need not bind it again and nobody can take it in between.
      start.listener = std::make_shared<UniqueFd>(std::move(enrolled->port.held->tcp));
    }
    start.issuer = enrolled->issuer;
    start.ledger = enrolled->ledger;
    start.ledger_dir = enroll->ledger();
    start.org_dir = org_dir_for(enroll->ledger());
    start.channel_grants = grants;
    start.created = enrolled->created;
    start.subnet = subnet_issuer;
    ZEV_TRY_ASSIGN(responder, services.start_responder(start));
    if (enrolled->port.chosen) {
      // Both the node's socket and the responder's listener hold the port
      // now: only from here on may a later start reuse it.
      secrets.enrollment_port = enrolled->port.port;
      if (auto stored = write_back(*run.secrets, run.node_dir); !stored.ok()) {
        // The responder is already running at this point, so it is stopped before the error is
        // returned.
        responder->stop();
        return stored;
      }
    }
  }

  // Loaded ahead of the joined start, which works on this table through a reference. Only
  // afterwards is it moved into subnet_relations.
  auto attachments = load_attachment_table(run.state_root);
  if (!attachments) return err(cli_error(attachments.error(), kExitFailure));

  std::optional<JoinedReport> joined_report;
  std::optional<ReattachReport> link;
  std::vector<ChannelRelation> relations;
  std::optional<SubnetCredentialSet> renewed_subnet;
  if (join) {
    ZEV_TRY_ASSIGN(JoinedStart device, start_joined_device(zori->node(), *rt, *join, run.state_root,
                                                           *attachments, services));
    joined_report = std::move(device.report);
    link = std::move(device.link);
    relations = std::move(device.relations);
    renewed_subnet = std::move(device.renewed_subnet);
  }

  // The shared record behind the subnet, channel and leave operations and the upkeep task, each of
  // which holds a reference to it.
  auto subnet_relations = std::make_shared<SubnetRelations>();
  subnet_relations->state_root = run.state_root;
  subnet_relations->runtime = rt.get();
  subnet_relations->node = zori->node();
  subnet_relations->attachments = std::move(attachments).value();
  subnet_relations->join_subnet_left = read_subnet_left_marker(run.state_root).has_value();
  if (join) {
    // Step 31: the standalone subnet memberships of the joined device.
    auto loaded_subnets = rt->block_on([dir = subnet_relations->subnets_dir()] { return load_subnets_on_pool(dir); });
    if (!loaded_subnets.ok() || !loaded_subnets->ok()) {
      return err(cli_error("subnet memberships: the load task failed", kExitFailure));
    }
    if (!(*loaded_subnets)->ok()) return err(cli_error((*loaded_subnets)->error(), kExitFailure));
    subnet_relations->standalone = std::move(**loaded_subnets).value();
    // Looks up active scopes in relations.attachments, so it has to come after the table was moved
    // in and the memberships were loaded.
    if (link) note_loaded_subnets(*subnet_relations, *link);
    // Then its standalone channel relations, after the join's own.
    auto restored = restore_standalone_channels(*subnet_relations);
    if (!restored.ok()) return err(cli_error(restored.error(), kExitFailure));
    for (ChannelRelation& r : *restored) relations.push_back(std::move(r));
  }

  ControlSecret control_secret;
  // Drawn anew at each start, so a control file left by an earlier run does not open this
  // endpoint.
  random_bytes(control_secret.mutable_span(), kRandomFailure);
  auto state = std::make_shared<ControlState>();
  // A plain pointer on purpose: the closures in state own subnet_relations, and an owning pointer
  // back would form a cycle that keeps both alive.
  subnet_relations->control = state.get();
  state->subnet_join = [subnet_relations](const std::string& request) {
    return subnet_join_operation(*subnet_relations, request);
  };
  state->subnet_leave = [subnet_relations](const std::string& request) {
    return subnet_leave_operation(*subnet_relations, request);
  };
  state->subnet_activate = [subnet_relations](const std::string& request) {
    return subnet_activate_operation(*subnet_relations, request);
  };
  state->subnet_expires_at = [subnet_relations] { return join_subnet_expiry(*subnet_relations); };
  // The operations do not keep the node: it goes with the shutdown, and a
  // request that outlives it is refused.
  std::weak_ptr<ZoriNode> weak_node = zori->node();
  state->channel_serve = [weak_node, root = run.state_root](const std::string& request) {
    // Locking also keeps the node alive for the length of this one request. When it fails, the
    // shutdown has already taken the node.
    auto n = weak_node.lock();
    if (!n) return control_error_json("node is draining");
    return channel_serve_job(channel_registrar(n), root, request);
  };
  // The state outlives its listener, whose operations call this.
  state->channel_status = [root = run.state_root, held = state.get()] {
    std::vector<ChannelRelation> relations;
    {
      std::lock_guard lock(held->relations_mu);
      // Copied under the mutex and formatted outside it, so a slow reply does not hold up a
      // publication that wants to note itself.
      relations = held->channel_relations;
    }
    return channel_status_reply(root, relations);
  };
  // Without a responder the enrollment operation stays unset, and the observations get no
  // inventory source either.
  if (responder) {
    state->enrollment = [responder](const std::string& request) {
      return responder->invite_request(request);
    };
  }
  auto observations = std::make_shared<NodeObservations>();
  observations->node = weak_node;
  observations->runtime = rt.get();
  if (responder) {
    observations->inventory = [responder](std::string_view kind, std::string_view target) {
      return responder->members_inventory(kind, target);
    };
  }
  state->observations = [observations](const std::string& op, const std::string& request) {
    return observation_operation(*observations, op, request);
  };
  state->join = join;
  state->link = link;
  state->channel_relations = relations;
  // Asks the node each time, so an authority installed or removed during the run shows up here,
  // whereas the org in the report stays as it was at the start.
  state->org = [weak_node]() -> std::optional<std::string> {
    auto n = weak_node.lock();
    if (!n) return std::nullopt;
    auto authority = n->installed_authority();
    if (!authority) return std::nullopt;
    return hex_encode(authority->config.owner_org);
  };
  state->channel_publish = [weak_node, r = rt.get(), held = state.get(), hold = stop_settings.during_publish,
                            grants, issuer = enrolled ? enrolled->issuer : EntityKeypairHandle()](
                               const std::string& request) {
    auto n = weak_node.lock();
    if (!n) return control_error_json("node is draining");
    // Called while the node is held, just before the publish proceeds.
    if (hold) hold();
    // An enroller publishes on a channel it holds a grant for under a chain
    // of its own, as the devices it admits subscribe under theirs.
    if (issuer) {
      // Exceptions are off, so malformed text yields a discarded value, is_object() is false and
      // the lookup is skipped. The request then goes to channel_publish_reply unchanged, which
      // produces the answer.
      const auto req = nlohmann::json::parse(request, nullptr, false);
      const auto channel = req.is_object() ? req.find("channel") : req.end();
      if (req.is_object() && channel != req.end() && channel->is_string()) {
        // Stops at the first grant whose channel text equals the requested one; with no match, the
        // publish goes ahead without a chain from here.
        for (const AcceptedChannelGrant& g : grants) {
          if (g.channel.text() == channel->get<std::string>()) {
            ensure_own_publish_chain(*n, g.channel, g.grant, *issuer);
            break;
          }
        }
      }
    }
    // The publish itself runs without the mutex, since it may take a while; only noting its
    // outcome in the shared relations needs it.
    std::string reply = channel_publish_reply(n, *r, request);
    std::lock_guard lock(held->relations_mu);
    note_publication(held->channel_relations, request, reply, unix_secs(n->clock().wall_now()));
    return reply;
  };

  const std::string incarnation = fresh_incarnation();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const uint64_t started_at = unix_seconds_now();

  NodeReport report;
  const std::shared_ptr<ZoriNode>& node = zori->node();
  report.incarnation = incarnation;
  report.pid = pid;
  report.node_id = hex_u64_padded(node->node_id());
  report.entity_id = hex_encode(node->keypair()->entity_id().span());
  report.public_key = hex_encode(node->noise_public_key());
  // Taken from the running node and not from node_bind, whose port may still be 0.
  report.bind = node->local_addr().to_string();
  report.psk_source = std::string(psk_source_name(*psk_source, joined));
  if (responder) report.enrollment = responder->report();
  report.joined = joined_report;
  report.trust_domain = trust_domain_of(psk);
  report.started_at = started_at;
  report.org = org;
  report.org_state = org_state;

  state->incarnation = incarnation;
  state->leave = [subnet_relations, incarnation](const std::string&) {
    return leave_operation(*subnet_relations, incarnation);
  };
  // A node without a join has no device relation to build on, so these two operations stay unset
  // for it.
  if (join) {
    state->channel_join = [subnet_relations](const std::string& request) {
      return channel_join_operation(*subnet_relations, request);
    };
    state->channel_leave = [subnet_relations](const std::string& request) {
      return channel_leave_operation(*subnet_relations, request);
    };
  }
  // Holds the node weakly, like the operations above. Leaving an org and counting pending links
  // work on any node, while org_join also needs the relations of a joined device.
  auto org_links = std::make_shared<OrgLinks>();
  {
    org_links->node = weak_node;
    org_links->state_root = run.state_root;
    load_pending_org_links(*org_links);
    state->org_leave = [org_links, incarnation](const std::string&) {
      return org_leave_operation(*org_links, incarnation);
    };
    state->org_pending_count = [org_links] { return org_links->pending_count(); };
    if (join) {
      state->org_join = [org_links, subnet_relations](const std::string& request) {
        return org_join_operation(*org_links, *subnet_relations, request);
      };
    }
  }
  // Encoded once, when all fields are filled. Later changes to report would not reach the control
  // endpoint.
  state->report_json = report.encode_json();

  // Step 31: the upkeep task of a joined device that holds credentials.
  std::optional<JoinHandle<void>> upkeep;
  if (join && join->bundle()) {
    std::shared_ptr<ZoriNode> n = zori->node();
    UpkeepStart start;
    // Already admitted during the start: the session it happened in is noted for the upkeep task.
    // The session may have ended since, and then the field stays at its default.
    if (link && link->subnet_admitted == true) {
      if (auto session = n->sessions().session_of(join->bundle()->contact_node_id())) {
        start.admitted_incarnation = static_cast<uint64_t>(session->session_id());
      }
    } else if (link && link->subnet_admitted == false) {
      // Not admitted: the task is given a time 30 seconds ahead, so at unix 1000 it receives 1030.
      start.admission_time = unix_seconds_now() + 30;
    }
    const EnrollerContact contact = EnrollerContact::of(*join->bundle());
    std::weak_ptr<ZoriNode> weak = n;
    LinkAttach attach = enroller_link_attach(weak, *rt, contact, kEnrollerAttachLimit);
    // The status says how the link stands when it is asked, not when the
    // upkeep last looked.
    const NodeId verifier = contact.node_id;
    state->observe_link = [weak, verifier](ReattachReport& r) { observe_enroller_link(weak, verifier, r); };
    // Set before the task is spawned, so the task does not run while the relations still say
    // otherwise.
    subnet_relations->presented_by_task = true;
    auto mesh = node_upkeep_mesh(weak, join->identity().keypair, attach);
    // The clock is captured by reference and belongs to the node, so this task must not outlive
    // it. The remaining captures are shared or weak pointers and values.
    upkeep.emplace(spawn(*rt, [subnet_relations, mesh, &clock = n->clock(), start, org_links]() {
      return subnet_renewal_task(subnet_relations, mesh, clock, start, org_links);
    }));
  }
  // Connection threads read the state unguarded: it is complete before they exist.
  auto stop = std::make_shared<StopQueue>();
  // The listener gets a copy of the secret because the control file below still needs the
  // original.
  auto listener = ControlListener::start(control_secret.clone(),
                                         control_operations_handler(state, stop));
  if (!listener) return err(cli_error("control endpoint bind: " + listener.error(), kExitFailure));

  {
    // The record wipes its copy of the secret when it goes out of scope.
    ControlFile file;
    file.incarnation = incarnation;
    // The port is known only once the listener is up. Writing the file after that also means
    // whoever finds it can connect straight away.
    file.port = (*listener)->port();
    file.secret = hex_encode(control_secret.span());
    file.pid = pid;
    file.started_at = started_at;
    // The local copy is no longer needed: the listener and the file record each have their own.
    control_secret.wipe();
    if (auto written = file.write(run.node_dir); !written.ok()) {
      return err(cli_error("control file: " + written.error().message(), kExitFailure));
    }
  }

  // Set only by start_joined_device, so join is known to be present here.
  if (renewed_subnet) {
    // Not fatal: the credentials on disk stay the old ones and are renewed
    // again later.
    auto persisted = join->persist_renewed_subnet(*renewed_subnet, unix_seconds_now());
    if (!persisted.ok()) {
      ZEV_LOG_WARN(kLogZori, "renewed subnet credentials were not persisted",
                   log_field("error", persisted.error().message()));
    }
  }

  std::optional<StopSignals> signals;
  // The handlers are in place before the ready event goes out, so a program that waits for that
  // line can send SIGTERM and get an orderly stop. A signal that arrives earlier has whatever
  // effect it had before.
  signals.emplace(stop);
  if (auto printed = print_event_line(up_event_record("ready", report, run.state_root), out_format, out);
      !printed.ok()) {
    return err(cli_error("write readiness: " + printed.error(), kExitFailure));
  }

  // Returns on the first request, from the signal watcher or the control endpoint.
  stop->receive();

  // Stop: refuse new operations, close the endpoint and end its
  // connections (an operation in flight gives up its wait; the task it
  // waited on owns what it uses and ends with the runtime), then the node.
  const auto stop_deadline = std::chrono::steady_clock::now() + stop_settings.shutdown_limit;
  // Raised before operations_in_flight is read, so refusal of new work has begun when the count is
  // taken.
  state->draining.store(true, std::memory_order_seq_cst);
  // The upkeep task sleeps on the node's clock: it ends before the node does.
  if (upkeep) upkeep->abort();
  if ((*listener)->operations_in_flight() > 0 && stop_settings.waiting_for_operations) {
    stop_settings.waiting_for_operations();
  }
  (*listener)->stop();
  // False means an operation was still running at the deadline; both the wait for the node and the
  // fate of the runtime below depend on it.
  const bool settled = (*listener)->wait_for_operations(stop_deadline);
  // The services are dropped while the node is still running, before it is handed to the shutdown
  // task.
  floor_readback.reset();
  members_service.reset();
  aggregator_registry.reset();
  org_floor_service.reset();
  // Comes after the control listener has stopped, because invite requests reach the responder
  // through it.
  if (responder) responder->stop();
  // Shared with the shutdown task, which may set the value after this function has given up
  // waiting and returned.
  auto done = std::make_shared<std::promise<Status<SdkError>>>();
  std::future<Status<SdkError>> finished = done->get_future();
  spawn(*rt, [z = std::make_shared<Zori>(std::move(*zori)), done,
              hold = stop_settings.before_shutdown]() -> asio::awaitable<void> {
    if (hold) hold();
    Status<SdkError> r = co_await Zori::shutdown(std::move(*z));
    done->set_value(std::move(r));
  });
  // The node itself now belongs to the task; this drops only the object it was moved from.
  zori.reset();
  const bool in_time =
      settled && finished.wait_until(stop_deadline) == std::future_status::ready;
  // Removed even when the shutdown is late, as the endpoint it describes has been closed. A
  // removal error lands in ec and is not acted on.
  std::filesystem::remove(control_file_path(run.node_dir), ec);
  {
    std::lock_guard lock(state->relations_mu);
    // The control state and the local pointer both hold the join, and both have to let go before
    // its directory is released. The mutex is taken because an unsettled operation may still be
    // using the state.
    state->join.reset();
  }
  join.reset();
  // The store goes first: once up.lock is free, `down` reports the node
  // stopped and a new start must find the store free too.
  run.secrets.reset();
  run.up_lock.reset();
  // Restores the earlier signal actions. From here on Ctrl-C has its previous effect again,
  // usually ending the process.
  signals.reset();
  if (!settled) {
    // An operation still runs on the runtime: it is left to the exiting
    // process rather than freed under that operation.
    (void)rt.release();
  }
  // Reported only now, so the control file, the store and the lock have been released even when
  // the shutdown timed out.
  if (!in_time) return err(cli_error("zori shutdown did not complete in time", kExitTimeout));
  // The future is known to be ready, so this does not block.
  Status<SdkError> shut = finished.get();
  if (!shut.ok()) return err(cli_error("zori shutdown: " + shut.error().message(), kExitFailure));
  // Printed only after the node reported a successful shutdown; the error paths above return
  // without a "stopped" event.
  if (auto printed = print_event_line(up_event_record("stopped", report, run.state_root), out_format, out);
      !printed.ok()) {
    return err(cli_error("write stop event: " + printed.error(), kExitFailure));
  }
  return {};
}

}  // namespace zev
