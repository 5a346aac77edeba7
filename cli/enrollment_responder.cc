/*
 * Builds and runs the enrollment side of a node that is already up. start_enrollment_responder
 * first maps the port if asked, then picks the default endpoint, sets up the issuer state and the
 * invite service, binds the TCP listener, registers the mesh RPC services and last starts the
 * relay listener. The invite service holds the ledger and is shared by the listener's redeemer,
 * the RPC services and the control requests. The result is one object that owns the handles: it
 * answers reports and invite requests until stop() gives those handles up. The start blocks its
 * calling thread at several steps.
 */
#include "cli/enrollment_responder.h"

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "cli/commands/up_enroll.h"
#include "cli/node_invite_create.h"
#include "core/enrollment/host_port.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/trust_domain.h"
#include "core/nat/nat_traversal.h"
#include "core/nat/port_mapper_task.h"
#include "core/node_state/served_channels.h"
#include "core/relay/relay_client.h"
#include "core/zori/channel_state.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "platform/timeout.h"
#include "sdk/enrollment/portmap.h"
#include "platform/runtime.h"
#include "sdk/enrollment/redeem.h"
#include "sdk/enrollment/renew.h"
#include "sdk/enrollment/responder.h"
#include "sdk/enrollment/standalone.h"
#include "wire/relay_frame.h"

namespace zev {
namespace {

// Prints the address and reads it back through the host:port rule, so an address the rule refuses
// becomes an empty result instead of an endpoint that invites would carry.
std::optional<std::string> checked_endpoint(const SocketAddr& addr) {
  auto parsed = parse_host_port(addr.to_string());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::string grant_report_json(const AcceptedChannelGrant& g) {
  nlohmann::json o;
  o["channel"] = g.channel.to_string();
  o["root"] = hex_encode(g.grant.issuer.span());
  o["rights"] = render_channel_rights(static_cast<uint8_t>(g.grant.rights));
  o["not_after"] = g.grant.expires;
  return o.dump();
}

// The relay side of a running responder: its listener task and status.
struct RelaySide {
  // The relay as the options named it, repeated unchanged in the report.
  std::string text;
  std::shared_ptr<RelayClients> clients;
  std::shared_ptr<RelayTunnels> tunnels;
  // Written by the listener task and read by report(), so its fields are read under its own mutex.
  std::shared_ptr<RelayListenerStatus> status;
  // Shared with the detached listener task. With no join handle kept, setting this is how stop()
  // ends that task.
  std::shared_ptr<ShutdownSignal> shutdown;
};

std::string subnet_report_json(const SubnetIssuerGrant& g) {
  nlohmann::json o;
  o["authority"] = hex_encode(g.authority.span());
  o["issuer_scope"] = g.scope.to_string();
  o["max_rights"] = render_route_flags(g.max_rights);
  o["topology_epoch"] = g.topology_epoch;
  o["verifier"] = true;
  return o.dump();
}

// How long a stop waits for the gateway mapping to be removed.
constexpr Duration kMappingRemovalWait = std::chrono::seconds(5);

// What step 1 of the start found: the enrollment port's TCP mapping (with
// its keeper running) and the node's own UDP mapping.
struct StartMappings {
  // Empty when the mapping failed or ran out of time; the start goes on without it.
  std::optional<EnrollmentPortMap> tcp;
  std::optional<SocketAddr> udp;
};

// Both waits run at once, each bounded by 4 s on the node's clock.
StartMappings map_ports_at_start(ZoriNode& node, Runtime& runtime, uint16_t port) {
  Clock& clock = node.clock();
  std::shared_ptr<PortMapper> mapper = choose_enrollment_port_mapper();
  auto mapping = map_enrollment_port(port, mapper, runtime, clock);
  auto bounded = with_timeout(clock, std::move(mapping), kEnrollmentMappingWait);
  // Both tasks are spawned before either is joined, so the waits overlap: two waits of 4 s cost
  // about 4 s, not 8.
  auto tcp = spawn(runtime, std::move(bounded));
  auto waiting = wait_for_zori_mapping(node.nat()->port_map_status, clock);
  auto udp = spawn(runtime, std::move(waiting));
  StartMappings out;
  auto tcp_done = tcp.blocking_join();
  // The outer check is the task's join, the inner one the time limit. Failing either leaves tcp
  // empty and is not an error of the start.
  if (tcp_done.ok() && tcp_done->ok()) out.tcp = std::move(tcp_done->value());
  auto udp_done = udp.blocking_join();
  if (udp_done.ok()) out.udp = *udp_done;
  return out;
}

// The mesh RPC services of the responder: leaf renewal (only with a subnet
// issuer) and standalone links. Dropping them retires the registrations.
struct ResponderRpc {
  // The service behind the renewal registration, which itself gets only a weak pointer. Members
  // are destroyed in reverse order, so both handles go before this state does.
  std::shared_ptr<const SubnetRenewalService> renewal_state;
  std::optional<ServeHandle> renewal;
  std::optional<ServeHandle> standalone;
};

// Owns the running responder's handles. mu_ covers the handles that stop() takes away and the copy
// that report() makes; the slow part of stopping happens after mu_ is released.
class NodeEnrollmentResponder final : public RunningResponder {
 public:
  NodeEnrollmentResponder(EnrollmentReport report, std::shared_ptr<InviteService> invites,
                          EnrollmentServiceHandle service, std::optional<RelaySide> relay,
                          std::optional<EnrollmentPortMap> port_map, Runtime* runtime,
                          std::unique_ptr<ResponderRpc> rpc)
      : report_(std::move(report)),
        invites_(std::move(invites)),
        service_(std::move(service)),
        relay_(std::move(relay)),
        port_map_(std::move(port_map)),
        runtime_(runtime),
        rpc_(std::move(rpc)) {}
  // Stopping twice is harmless: after an explicit stop() the handles are already empty, so this
  // run only sets the relay shutdown signal again.
  ~NodeEnrollmentResponder() override { stop(); }

  EnrollmentReport report() const override {
    std::lock_guard lock(mu_);
    EnrollmentReport r = report_;
    if (relay_) {
      // Takes the status mutex while mu_ is held. Code that needs both must keep this order, or
      // two threads could each wait for the other.
      std::lock_guard status_lock(relay_->status->mu);
      r.relay = relay_->text;
      r.relay_state = relay_->status->registered ? "registered" : "unavailable";
      r.relay_error = relay_->status->error;
      if (relay_->status->registered && relay_->status->relay) {
        // A tunnel held for the relay's address means tcp; registered without one means udp. While
        // unregistered, no transport is reported.
        r.relay_transport = relay_->tunnels->get(*relay_->status->relay) ? "tcp" : "udp";
      }
    }
    return r;
  }

  // Needs no mu_ for the pointer: invites_ is set by the constructor and stop() leaves it in
  // place.
  std::string invite_request(const std::string& request) override {
    return invite_operation_job(*invites_, request);
  }

  Result<std::string, std::string> members_inventory(std::string_view kind, std::string_view target) override {
    return members_inventory_job(*invites_, kind, target);
  }

  void stop() override {
    // These locals take over the handles, so what their destructors do happens outside mu_. rpc is
    // not reset by hand: its registrations are retired when the function returns, after the
    // mapping removal.
    std::optional<EnrollmentServiceHandle> service;
    std::optional<EnrollmentPortMap> port_map;
    std::unique_ptr<ResponderRpc> rpc;
    {
      std::lock_guard lock(mu_);
      rpc = std::move(rpc_);
      if (relay_) relay_->shutdown->set();
      if (service_) service.emplace(std::move(*service_));
      // An optional that was moved from still holds a value, so it is reset here; otherwise a
      // second stop() would take an emptied handle for a live one.
      service_.reset();
      port_map = std::move(port_map_);
      port_map_.reset();
    }
    // Dropped outside the lock: the accept loop ends, running sessions go on
    // to their own deadlines.
    service.reset();
    // The gateway forgets the port before the process goes: the removal is
    // waited for here rather than cut short by the runtime's stop.
    if (port_map) port_map->stop(*runtime_, kMappingRemovalWait);
  }

 private:
  mutable std::mutex mu_;
  EnrollmentReport report_;
  std::shared_ptr<InviteService> invites_;
  std::optional<EnrollmentServiceHandle> service_;
  std::optional<RelaySide> relay_;
  std::optional<EnrollmentPortMap> port_map_;
  // Borrowed, not owned. The runtime must outlive this object, because the destructor may still
  // use it to remove the mapping.
  Runtime* runtime_ = nullptr;
  std::unique_ptr<ResponderRpc> rpc_;
};

// Starts the relay listener and waits at most 6 s for its first attempt;
// the status tells how it went.
RelaySide start_relay_listener(const std::string& text, const ResponderStart& start,
                               const EnrollmentServiceHandle& service) {
  RelaySide side;
  side.text = text;
  side.clients = std::make_shared<RelayClients>(
      start.node->dispatch_context().relays, RelayClientEnv::of_node(*start.node, *start.runtime));
  side.tunnels = RelayClientEnv::of_node(*start.node, *start.runtime).transport.tunnels();
  side.status = std::make_shared<RelayListenerStatus>();
  side.shutdown = std::make_shared<ShutdownSignal>();
  RelayListenerEnv env;
  env.lookup = lookup_endpoint_all;
  // The callback holds its own reference to the clients, so they last as long as the listener that
  // calls it.
  env.client_for = [clients = side.clients](const SocketAddr& relay) {
    return clients->get_or_create(relay);
  };
  env.keypair = start.node->keypair();
  // Shared with the callback because the wait below may give up first, and the listener can then
  // still report its attempt. A promise takes one value, so the callback must run at most once.
  auto first = std::make_shared<std::promise<void>>();
  std::future<void> attempted = first->get_future();
  spawn(*start.runtime,
        run_relay_enrollment_listener(text, std::move(env), service.service(),
                                      service.session_limit(), side.status,
                                      [first] { first->set_value(); }, side.shutdown))
      .detach();
  (void)attempted.wait_for(std::chrono::seconds(6));
  return side;
}

// Not coroutines: the jobs' captures are made in an ordinary frame.
asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> serve_renewal_on_pool(
    std::shared_ptr<ZoriNode> node, std::weak_ptr<const SubnetRenewalService> service) {
  // The job holds the node strongly but the service weakly, so the registration does not keep the
  // renewal state alive.
  return spawn_blocking([node = std::move(node), service = std::move(service)] {
    return serve_subnet_renewal(node, service);
  });
}

asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> serve_standalone_on_pool(
    std::shared_ptr<ZoriNode> node, std::shared_ptr<const StandaloneRedeemService> service) {
  return spawn_blocking([node = std::move(node), service = std::move(service)] {
    return serve_standalone_redeem(node, service);
  });
}

// The registration may wait for the announce lock: it runs on the pool.
template <typename Serve>
Result<ServeHandle, std::string> register_on_pool(Runtime& runtime, Serve serve) {
  // Three results are nested here: the join of the blocked-on task, the join of the pool job, and
  // the registration itself. Each failure is flattened to its message, and the handle is moved out
  // only when all three succeeded.
  auto served = runtime.block_on(std::move(serve));
  if (!served.ok()) return err(served.error().message);
  if (!served->ok()) return err(served->error().message);
  if (!(*served)->ok()) return err((*served)->error().message());
  return std::move(**served).value();
}

// Renewal first, then standalone links; a failure retires what was made.
Result<std::unique_ptr<ResponderRpc>, CliError> register_responder_rpc(
    const ResponderStart& start, const std::shared_ptr<InviteService>& invites,
    std::shared_ptr<const OrgCredentialStash> org_stash) {
  // Filled step by step. If the standalone registration fails, returning drops this object and
  // with it the renewal handle made before.
  auto rpc = std::make_unique<ResponderRpc>();
  // The floor checks get a weak pointer, so the services holding them do not keep the node alive
  // through it.
  std::weak_ptr<ZoriNode> weak_node = start.node;
  if (start.subnet) {
    auto state = std::make_shared<SubnetRenewalService>();
    state->ledger = invites;
    state->issuer = start.subnet;
    state->floor_revokes = node_floor_check(weak_node);
    rpc->renewal_state = state;
    // Once this block ends, rpc->renewal_state is the strong reference kept here. Dropping the
    // ResponderRpc therefore lets the weak pointer expire.
    std::weak_ptr<const SubnetRenewalService> weak_state = rpc->renewal_state;
    auto served = register_on_pool(*start.runtime, [n = start.node, weak_state] {
      return serve_renewal_on_pool(n, weak_state);
    });
    if (!served) return err(cli_error("subnet renewal service: " + served.error(), kExitFailure));
    rpc->renewal.emplace(std::move(served).value());
  }
  auto standalone = std::make_shared<StandaloneRedeemService>();
  standalone->ledger = invites;
  standalone->subnet = start.subnet;
  for (const AcceptedChannelGrant& g : start.channel_grants) standalone->channels.push_back(g.grant);
  standalone->channel_signer = start.issuer;
  standalone->org_stash = std::move(org_stash);
  standalone->floor_revokes = node_floor_check(weak_node);
  std::shared_ptr<const StandaloneRedeemService> shared = standalone;
  auto served = register_on_pool(*start.runtime, [n = start.node, shared] {
    return serve_standalone_on_pool(n, shared);
  });
  if (!served) return err(cli_error("standalone redemption service: " + served.error(), kExitFailure));
  rpc->standalone.emplace(std::move(served).value());
  return rpc;
}

}  // namespace

// The first case that applies decides, with no falling through: if both mappings exist but the
// mapped TCP address is refused by the host:port rule, the result is empty even when the listen
// address is concrete. With only one mapping and an unspecified listen address it is empty too.
std::optional<std::string> default_enrollment_endpoint(
    const std::optional<std::string>& public_addr, const std::optional<SocketAddr>& mapped_tcp,
    const std::optional<SocketAddr>& mapped_udp, const SocketAddr& listen) {
  if (public_addr) return public_addr;
  if (mapped_tcp && mapped_udp) return checked_endpoint(*mapped_tcp);
  if (!listen.is_unspecified()) return checked_endpoint(listen);
  return std::nullopt;
}

std::string port_mapping_state(bool enabled, const std::optional<SocketAddr>& mapped_tcp,
                               const std::optional<SocketAddr>& mapped_udp) {
  if (!enabled) return "disabled";
  // Counts the mappings held: TCP without UDP gives 1 and so "partial", both give 2 and "active",
  // none gives 0 and "unavailable".
  const int held = (mapped_tcp ? 1 : 0) + (mapped_udp ? 1 : 0);
  return held == 2 ? "active" : held == 1 ? "partial" : "unavailable";
}

// Order matters here. The endpoint needs the mapping results, the listener needs the invite
// service, and the relay listener needs the bound service. A failure at the bind or at the RPC
// registration hands the ledger back and removes the TCP mapping.
Result<std::shared_ptr<RunningResponder>, CliError> start_enrollment_responder(
    const ResponderStart& start) {
  if (!start.options || !start.node || !start.runtime || !start.issuer || !start.ledger) {
    return err(cli_error("enrollment responder: incomplete start", kExitFailure));
  }
  const EnrollOptions& options = *start.options;
  ZoriNode& node = *start.node;
  SocketAddr listen = node.local_addr();
  // Keeps the node's IP but takes the port to listen on from the start request.
  listen.port = start.port;

  StartMappings mappings;
  if (options.port_mapping) mappings = map_ports_at_start(node, *start.runtime, start.port);
  std::optional<SocketAddr> mapped_tcp;
  // A single reading taken at start. The endpoint, the issuer state and the report all use this
  // copy, so a later change in the mapping does not reach them.
  if (mappings.tcp) mapped_tcp = mappings.tcp->status->get();
  const std::optional<SocketAddr> mapped_udp = mappings.udp;
  const std::optional<std::string> endpoint =
      default_enrollment_endpoint(options.public_addr, mapped_tcp, mapped_udp, listen);

  auto state = std::make_shared<IssuerState>();
  state->keypair = start.issuer;
  state->subnet = start.subnet;
  state->psk = node.psk()->clone();
  state->org_stash = std::make_shared<OrgCredentialStash>(start.org_dir + "/certs");
  for (const AcceptedChannelGrant& g : start.channel_grants) state->channels.push_back(g.grant);
  state->contact_key = node.noise_public_key();
  state->contact_node_id = node.node_id();
  state->published_endpoint = mapped_tcp;
  state->contact_address = mapped_udp;
  auto issuer = std::make_shared<EnrollmentIssuer>(state);

  // The default endpoint's contact address is what peers should reach the
  // node at: it becomes the announced reflexive address.
  if (endpoint) {
    // An endpoint that does not resolve is no error: nothing is announced and the start goes on.
    if (std::optional<SocketAddr> contact = issuer->resolve_contact_endpoint(*endpoint)) {
      auto publishing = publish_enrollment_reflex(start.node, *contact);
      (void)start.runtime->block_on(std::move(publishing));
    }
  }

  // start is const, but the ledger is reached through a pointer and is moved out here. From now on
  // each error return has to move it back.
  auto invites = std::make_shared<InviteService>(std::move(*start.ledger), start.org_dir,
                                                 node.clock());
  auto minter = std::make_shared<InviteMinter>();
  minter->issuer = start.issuer;
  minter->trust_domain = options.domain_name;
  minter->trust_domain_id = bootstrap_trust_domain_digest(node.psk()->span());
  // Derived from the issuer key, as the listener is also given that key, so the public key can go
  // into invites before anything is bound.
  minter->responder_key =
      noise::keypair_from_secret(responder_static_key(*start.issuer)).public_key;
  minter->default_endpoint = endpoint;
  if (options.relay) {
    // The registration id comes from the node's own keypair, the same one the relay listener is
    // given, not from the issuer key.
    minter->relay = InviteRelay{*options.relay, registration_id(node.keypair()->entity_id().bytes)};
  }
  minter->channel_grants = start.channel_grants;
  minter->subnet = start.subnet;
  // Read when the invite is made: channels served later count.
  std::weak_ptr<ZoriNode> weak_node = start.node;
  // Holds the node weakly, so the minter does not keep it alive. Once the node is gone, the answer
  // is false.
  minter->serves_with_root = [weak_node](std::string_view channel, const EntityId& root) {
    auto n = weak_node.lock();
    if (!n) return false;
    auto registry = n->channels()->registry();
    return channel_has_token_root(registry.get(), channel, root.bytes);
  };
  minter->resolve = [issuer](std::string_view text) {
    return issuer->resolve_contact_endpoint(text);
  };
  // The service arrives as an argument instead of being captured: a shared pointer to it inside
  // its own callback would form a cycle and never be freed.
  invites->create_invite = [minter](InviteService& service, const JsonValue& request) {
    return node_invite_create(service, *minter, request);
  };
  EnrollmentRedeemer redeemer{invites, issuer};
  // A valid listener handed over in start is used as it is; otherwise the node's IP and the chosen
  // port are bound here.
  auto bound = start.listener && start.listener->valid()
                   ? bind_enrollment_service(*start.runtime, EnrollmentServiceConfig{},
                                             std::move(*start.listener), *start.issuer,
                                             std::move(redeemer), node.clock())
                   : bind_enrollment_service(*start.runtime, EnrollmentServiceConfig{}, listen,
                                             *start.issuer, std::move(redeemer), node.clock());
  if (!bound) {
    // The ledger goes back to `up`, which still owns its directory.
    *start.ledger = std::move(invites->ledger);
    if (mappings.tcp) mappings.tcp->stop(*start.runtime, kMappingRemovalWait);
    return err(cli_error("enrollment listener on TCP " + listen.to_string() + ": " +
                             bound.error().message(),
                         kExitConnectivity));
  }

  // Comes after the bind, so a failure below has a bound service to give up as well; its handle is
  // a local and goes on return.
  auto rpc = register_responder_rpc(start, invites, state->org_stash);
  if (!rpc) {
    *start.ledger = std::move(invites->ledger);
    // The keeper and the gateway mapping would otherwise outlast a start that failed.
    if (mappings.tcp) mappings.tcp->stop(*start.runtime, kMappingRemovalWait);
    return err(rpc.error());
  }

  // Started last because no error return follows: the detached task never has to be undone here,
  // and stop() is what signals it.
  std::optional<RelaySide> relay;
  if (options.relay) relay = start_relay_listener(*options.relay, start, *bound);

  EnrollmentReport report;
  report.endpoint = endpoint;
  // Read from the bound service, so it is the address really held, also when the listener was
  // handed over.
  report.listen = bound->local_addr().to_string();
  report.port_mapping = port_mapping_state(options.port_mapping, mapped_tcp, mapped_udp);
  if (mapped_tcp) report.mapped_tcp = mapped_tcp->to_string();
  if (mapped_udp) report.mapped_udp = mapped_udp->to_string();
  report.enrollment_key = hex_encode(bound->responder_key());
  report.issuer = hex_encode(start.issuer->entity_id().span());
  report.issuer_fingerprint = root_fingerprint(start.issuer->entity_id());
  report.domain_name = options.domain_name;
  report.created = start.created;
  if (start.subnet) report.subnet = subnet_report_json(start.subnet->grant);
  for (const AcceptedChannelGrant& g : start.channel_grants) {
    report.channels.push_back(grant_report_json(g));
  }
  // The report was completed first because it reads bound, which is moved from here. From this
  // point the returned object owns the handles.
  return std::shared_ptr<RunningResponder>(std::make_shared<NodeEnrollmentResponder>(
      std::move(report), std::move(invites), std::move(bound).value(), std::move(relay),
      std::move(mappings.tcp), start.runtime, std::move(rpc).value()));
}

}  // namespace zev
