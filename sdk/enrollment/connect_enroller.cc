/*
 * Connects a device to its enroller by trying the direct UDP address until its time share runs
 * out, then a blind relay if the contact names one. Both routes end in the same handshake and
 * entity proof, and one overall deadline, taken at the start, bounds them. Failures are gathered
 * as text, so the final error tells what went wrong on each route tried. The link upkeep gets the
 * same procedure as a callable that can be run again and holds the node weakly between runs.
 */
#include "sdk/enrollment/connect_enroller.h"

#include <algorithm>

#include "core/control/channel_link.h"
#include "core/relay/relay_client.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/saturating.h"
#include "platform/timeout.h"
#include "sdk/enrollment/session.h"
#include "sdk/shared_handshake.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// The handshake, then a proof of this node's entity on the new session: the
// enroller may still hold a session of this identity (the `join` that made
// it, an earlier run) and passes nothing else on a new one until then. A
// failed proof leaves the session as it is and is logged.
asio::awaitable<Result<NodeId, AdapterError>> enroller_handshake(ZoriNode& node, PeerAddr path,
                                                                 const EnrollerContact& contact) {
  // A call to the same node may be reaching for it at the same time.
  asio::awaitable<Result<NodeId, AdapterError>> connecting =
      connect_shared(node, std::move(path), contact.key, contact.node_id);
  Result<NodeId, AdapterError> connected = co_await std::move(connecting);
  // Without a session there is nothing to prove the entity on, so the connection error goes back
  // as it is.
  if (!connected.ok()) co_return connected;
  asio::awaitable<Status<AdapterError>> proving = prove_entity_once(node, contact.node_id);
  Status<AdapterError> proof = co_await std::move(proving);
  if (!proof.ok()) {
    ZEV_LOG_WARN(kLogZoriConnect, "enroller: the entity proof on the new session failed",
                 log_field("enroller", hex_u64(contact.node_id)),
                 log_field("error", proof.error().message()));
  }
  // The caller sees success even after a failed proof, so it does not retry or move on to the
  // relay for that reason.
  co_return connected;
}

// The relayed path opened at the relay, then the handshake over it.
asio::awaitable<Result<std::string, std::string>> enroller_relay_stage(ZoriNode& node, Runtime& runtime,
                                                                       EnrollerContact contact) {
  // The contact must name a relay. It is a by-value parameter held in the coroutine frame, so this
  // reference stays valid across the awaits below.
  const InviteRelay& relay = *contact.relay;
  const std::vector<SocketAddr> addrs = lookup_endpoint_all(relay.endpoint);
  if (addrs.empty()) {
    std::string text = relay.endpoint;
    text += " does not resolve";
    co_return err(std::move(text));
  }
  // Only the first resolved address is used; the same value later keys the tunnel lookup.
  const SocketAddr at = addrs.front();
  RelayClients clients = RelayClients::of_node(node, runtime);
  std::shared_ptr<BlindRelayClient> client = clients.get_or_create(at);
  Result<uint32_t, RelayClientError> channel = co_await client->open(relay.registration_id);
  if (!channel.ok()) co_return err(channel.error().message());
  // The relay's address and the channel it opened together form the peer path. The handshake takes
  // the contact by reference, so it has to be awaited while this frame is alive.
  auto step = enroller_handshake(node, PeerAddr::relayed(at, *channel), contact);
  Result<NodeId, AdapterError> connected = co_await std::move(step);
  if (!connected.ok()) co_return err(connected.error().message());
  // The tunnel is looked up after the handshake, so the label tells what the transport holds at
  // that point.
  co_return std::string(has_relay_tunnel(node.egress()->transport, at) ? "relay_tcp" : "relay");
}

}  // namespace

EnrollerContact EnrollerContact::of(const CredentialBundle& bundle) {
  EnrollerContact c;
  c.address = bundle.contact_address();
  c.relay = bundle.relay();
  c.key = bundle.contact_key();
  c.node_id = bundle.contact_node_id();
  return c;
}

bool has_relay_tunnel(const Transport& transport, const SocketAddr& relay) {
  return transport.tunnels() != nullptr && transport.tunnels()->get(relay).has_value();
}

asio::awaitable<Result<std::string, std::string>> connect_to_enroller(Duration budget, ZoriNode& node,
                                                                      Runtime& runtime,
                                                                      EnrollerContact contact) {
  Clock& clock = node.clock();
  // The deadline is fixed before the direct stage, so time spent there comes out of the relay's
  // share. The saturating sum keeps a huge budget from wrapping into the past.
  const Instant deadline = saturating_add(clock.now(), budget);
  if (!contact.address && !contact.relay) co_return err(std::string("the contact names no address"));

  std::optional<std::string> direct_failure;
  if (contact.address) {
    const std::string addr = contact.address->to_string();
    // With a 20 s budget and a relay, the direct stage gets 5 s and about 15 s remain; if it gives
    // up sooner, the relay gets more.
    const Duration share = contact.relay ? std::min(budget, kEnrollerDirectShare) : budget;
    const Instant direct_deadline = saturating_add(clock.now(), share);
    for (;;) {
      auto step = enroller_handshake(node, PeerAddr::udp(*contact.address), contact);
      auto bounded = with_deadline(clock, std::optional<Instant>(direct_deadline), std::move(step));
      Result<Result<NodeId, AdapterError>, TimedOut> tried = co_await std::move(bounded);
      // The outer result tells whether time ran out and the inner one how the handshake went. A
      // timeout means the whole direct share is used up, so there is no retry.
      if (!tried.ok()) {
        direct_failure = "direct " + addr + ": timed out";
        break;
      }
      if (tried->ok()) co_return std::string("direct");
      // Each failed attempt overwrites the text, so only the last one is reported.
      direct_failure = "direct " + addr + ": " + tried->error().message();
      // A pause that would not fit is not begun: with 400 ms left of the share the loop ends and
      // the relay's turn comes at once.
      if (direct_deadline - clock.now() < kEnrollerRetryPause) break;
      co_await clock.sleep(kEnrollerRetryPause);
    }
  }
  // The text is set here: with no relay there must have been an address, and the loop above ends
  // only after recording a failure.
  if (!contact.relay) co_return err(std::move(*direct_failure));

  const std::string relay_text = contact.relay->endpoint;
  auto stage = enroller_relay_stage(node, runtime, contact);
  auto bounded = with_deadline(clock, std::optional<Instant>(deadline), std::move(stage));
  Result<Result<std::string, std::string>, TimedOut> relayed = co_await std::move(bounded);
  std::string relay_failure = "relay " + relay_text + ": ";
  if (!relayed.ok()) {
    relay_failure += "timed out";
  } else if (relayed->ok()) {
    co_return std::move(*relayed);
  } else {
    relay_failure += relayed->error();
  }
  // No direct failure means the contact had no address, so the relay's text stands alone.
  if (!direct_failure) co_return err(std::move(relay_failure));
  std::string both = std::move(*direct_failure);
  both += "; ";
  both += relay_failure;
  co_return err(std::move(both));
}

namespace {

asio::awaitable<Result<std::string, std::string>> attach_enroller_again(std::weak_ptr<ZoriNode> weak,
                                                                        Runtime* runtime, EnrollerContact contact,
                                                                        Duration budget) {
  // The strong reference lives in this coroutine's frame, so the node cannot go away in the middle
  // of an attempt.
  std::shared_ptr<ZoriNode> node = weak.lock();
  if (!node) co_return err(std::string("node is draining"));
  auto connecting = connect_to_enroller(budget, *node, *runtime, std::move(contact));
  co_return co_await std::move(connecting);
}

}  // namespace

LinkAttach enroller_link_attach(std::weak_ptr<ZoriNode> node, Runtime& runtime, EnrollerContact contact,
                                Duration budget) {
  // The runtime is kept as a plain pointer and must outlive the returned callable.
  Runtime* rt = &runtime;
  return [node = std::move(node), rt, contact = std::move(contact), budget]() {
    // The contact is copied on each call, so the callable can run again, and the coroutine works
    // on its own parameters rather than on the lambda's captures.
    return attach_enroller_again(node, rt, contact, budget);
  };
}

}  // namespace zev
