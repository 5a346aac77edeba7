/*
 * Puts a channel membership into effect on a node and reports the outcome as a ChannelStatus.
 * attach_channel_link settles left and expired memberships first, then, as the rights ask,
 * installs the token chain for publishing and sends a Subscribe that bears it. The Subscribe goes
 * through subscribe_with_token, which sets one deadline over both the identity proof and the
 * membership request. The publish side works on the node's publish_credentials table, keyed by
 * channel hash, which ensure_own_publish_chain and remove_publish_credential share.
 */
#include "core/control/channel_link.h"

#include "core/identity/credential_bundle.h"

#include <chrono>
#include <memory>
#include <utility>

#include "core/enrollment/invite_args.h"
#include "core/identity/credential_bundle.h"
#include "core/identity/identity_prover.h"
#include "core/node_state/served_channels.h"
#include "core/zori/channel_state.h"
#include "core/zori/membership_request.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "platform/timeout.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

constexpr const char* kChannelLinkLogTarget = "zez_cli::channel_link";

// A wall clock before the epoch reads as 0; cast directly, the negative count would become a huge
// number and make chains look expired.
uint64_t wall_seconds(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A Subscribe that bears a token is judged on the subscriber's proven
// entity, so the proof goes first.
asio::awaitable<void> prepare_identity(ZoriNode& node, NodeId peer) {
  asio::awaitable<Status<AdapterError>> proving = prove_entity_once(node, peer);
  Status<AdapterError> proof = co_await std::move(proving);
  // A failed proof is only logged, so the caller's result comes from the Subscribe request that
  // follows.
  if (!proof.ok()) {
    ZEV_LOG_DEBUG(kChannelLinkLogTarget,
                  "identity preparation for a token-bearing subscribe did not complete; sending "
                  "the Subscribe anyway",
                  log_field("verifier", hex_u64(peer)),
                  log_field("error", proof.error().message()));
  }
}

// The channel and token are taken by value and live in the coroutine frame, while `node` is a
// reference and must outlive the steps.
asio::awaitable<Status<std::string>> token_subscribe_steps(ZoriNode& node, NodeId peer,
                                                           ChannelName channel, Bytes token) {
  co_await prepare_identity(node, peer);
  asio::awaitable<Status<std::string>> request =
      request_channel_membership(node, peer, std::move(channel), std::move(token));
  Status<std::string> r = co_await std::move(request);
  co_return r;
}

}  // namespace

// Success does not mean that a proof was made: without a session there is nothing to prove on, and
// that too returns an ok status.
asio::awaitable<Status<AdapterError>> prove_entity_once(ZoriNode& node, NodeId peer) {
  std::shared_ptr<PeerSession> session = node.sessions().session_of(peer);
  if (!session) co_return Status<AdapterError>{};
  std::optional<SessionId> proven = node.prover_tables()->proven_verifiers.get(peer);
  // The stored entry names the session the proof was made on, so a replaced session is proven
  // anew. An empty entry compares unequal and also leads to a proof.
  if (proven == session->session_id()) co_return Status<AdapterError>{};
  asio::awaitable<Status<AdapterError>> proving = node.prove_identity(peer);
  co_return co_await std::move(proving);
}

// Lets a caller tell one session with the peer from the next by comparing values; no session gives
// nullopt rather than a number.
std::optional<uint64_t> session_incarnation(ZoriNode& node, NodeId peer) {
  std::shared_ptr<PeerSession> session = node.sessions().session_of(peer);
  if (!session) return std::nullopt;
  return static_cast<uint64_t>(session->session_id());
}

std::string untrusted_root_hint(const std::string& channel, const std::string& root_hex) {
  std::string s = "this node does not trust root ";
  s += root_hex;
  s += " for ";
  s += channel;
  s += "; run `zev-edev channel serve ";
  s += channel;
  s += " --token-root ";
  s += root_hex;
  s += "`";
  return s;
}

// Builds the record from the membership alone, without asking the node. The state starts as
// "active", and attach_channel_link overwrites it where that does not hold.
ChannelStatus channel_link_record(const ChannelLinkMembership& membership) {
  ChannelStatus r;
  r.channel = membership.channel.to_string();
  // Only the low eight bits are rendered: rights of 0x103 would be shown as 0x03.
  r.rights = render_channel_rights(static_cast<uint8_t>(membership.rights & 0xFF));
  r.root = hex_encode(membership.root);
  r.state = "active";
  // The last link's expiry stands for the whole chain; an empty chain shows 0.
  r.expires_at = membership.chain.links.empty() ? 0 : membership.chain.links.back().expires;
  return r;
}

// Publish and subscribe are handled independently: a failed install does not stop the Subscribe,
// and neither failure changes the "active" state, only the flags and detail texts. A caller must
// therefore read those as well as the state.
asio::awaitable<ChannelStatus> attach_channel_link(std::optional<NodeId> peer, Duration timeout,
                                                   ZoriNode& node,
                                                   ChannelLinkMembership membership, bool left) {
  ChannelStatus r = channel_link_record(membership);
  if (left) {
    r.state = "left";
    co_return r;
  }
  const uint64_t now = wall_seconds(node.clock());
  // The empty check must come first, since back() on an empty vector is undefined. The expiry
  // second itself is already too late: with expires at 1000, 999 goes on and 1000 is expired.
  if (membership.chain.links.empty() || now >= membership.chain.links.back().expires) {
    r.state = "expired";
    co_return r;
  }
  if ((membership.rights & kRightPublish) != 0) {
    Status<PublishChainConflict> installed = node.channels()->publish_credentials.install_same(
        channel_hash(membership.channel), membership.chain);
    if (!installed.ok()) {
      r.publish_installed = false;
      r.publish_ready = false;
      r.publish_detail = installed.error().message();
    } else {
      r.publish_installed = true;
      std::shared_ptr<ChannelConfigRegistry> registry = node.channels()->registry();
      const bool trusted =
          channel_has_token_root(registry.get(), membership.channel.text(), membership.root);
      // Installed and ready are separate: the chain can be in the table while this node's registry
      // lacks its root, and then the detail text carries the command that adds it.
      r.publish_ready = trusted;
      if (!trusted) r.publish_detail = untrusted_root_hint(r.channel, r.root);
    }
  }
  if ((membership.rights & kRightSubscribe) != 0) {
    // Without a peer the publish half above has still taken effect; only the subscription is
    // reported as missing.
    if (!peer) {
      r.subscribed = false;
      r.subscribe_detail = "not attached";
    } else {
      asio::awaitable<Status<std::string>> subscribing =
          subscribe_with_token(node, *peer, membership, timeout);
      Status<std::string> sub = co_await std::move(subscribing);
      r.subscribed = sub.ok();
      if (!sub.ok()) r.subscribe_detail = sub.error();
    }
  }
  co_return r;
}

// Runs only once awaited, so `membership` and `node` must stay alive until then;
// attach_channel_link awaits it while holding its own copy of the membership.
asio::awaitable<Status<std::string>> subscribe_with_token(ZoriNode& node, NodeId peer,
                                                          const ChannelLinkMembership& membership,
                                                          Duration timeout) {
  // The deadline is taken before the steps; a timeout too large to add
  // saturates, which leaves it decades away.
  asio::awaitable<Status<std::string>> steps =
      token_subscribe_steps(node, peer, membership.channel, membership.chain.encode());
  // One budget covers both steps: with a timeout of 10 seconds, a proof that takes 4 leaves 6 for
  // the Subscribe.
  asio::awaitable<Result<Status<std::string>, TimedOut>> bounded =
      with_timeout(node.clock(), std::move(steps), timeout);
  Result<Status<std::string>, TimedOut> raced = co_await std::move(bounded);
  // The outer result tells only whether time ran out; the inner status, passed on below, carries
  // the request's own success or error text.
  if (!raced.ok()) co_return err(std::string("the publisher did not answer"));
  co_return std::move(raced).value();
}

// Hashes the encoded chain, the same bytes subscribe_with_token sends as the token, so chains with
// equal encodings share a digest.
ByteArray<32> chain_digest(const TokenChain& chain) { return blake3(chain.encode()); }

bool remove_publish_credential(ZoriNode& node, const ChannelName& channel, const ByteArray<32>& digest) {
  return node.channels()->publish_credentials.remove_same(channel_hash(channel), digest);
}

// Returns true when the channel has a chain in the table, found or newly issued, and false when
// the grant lacks the publish right or issuing fails. The lookup comes first, so an existing chain
// counts even if `grant` could not have produced one.
bool ensure_own_publish_chain(ZoriNode& node, const ChannelName& channel, const PermissionToken& grant,
                              const EntityKeypair& issuer) {
  PublishCredentials& table = node.channels()->publish_credentials;
  const ChannelHash hash = channel_hash(channel);
  // A relation's chain, or ours from an earlier publication, stays. Ours
  // lasts as long as the grant, which lasts as long as this process.
  if (table.lookup(hash)) return true;
  if ((grant.rights & kRightPublish) == 0) return false;
  // The chain is issued to this node's own entity and asks for the publish right alone, even when
  // the grant holds more.
  auto chain =
      issue_channel_chain(issuer, grant, node.keypair()->entity_id(), kRightPublish, wall_seconds(node.clock()));
  if (!chain.ok()) return false;
  // A publication racing this one installs the same chain or a relation's.
  (void)table.install_same(hash, std::move(chain).value());
  return true;
}

}  // namespace zev
