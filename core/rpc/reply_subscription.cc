/*
 * Makes sure a caller can hear its answers before its first request leaves.
 * ensure_reply_subscription asks the registry first, and on a miss runs the subscribe coroutine
 * under the call's deadline. That coroutine asks the target up to three times, answers an
 * Unauthorized refusal with a corrective announcement and one identity proof, then installs the
 * local handler and records the pair. The entry carries the roster generation read before the
 * subscribe, so a session lost meanwhile is noticed. The registry and the announcement claims
 * belong to the node's RPC state and are shared by its calls.
 */
#include "core/rpc/reply_subscription.h"

#include <algorithm>
#include <chrono>

#include "core/announce/announcer.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/membership_request.h"
#include "core/zori/node.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/timeout.h"
#include "platform/xxh3.h"

namespace zev {

namespace {
// Only an Unauthorized refusal uses more than one of these; any other failure ends the loop at
// once.
constexpr int kAttempts = 3;

// Folds a reply channel's events into the node's pending calls, one event
// at a time.
class ReplyChannelHandler final : public ChannelHandler {
 public:
  explicit ReplyChannelHandler(std::shared_ptr<PendingCallTable> table) : table_(std::move(table)) {}
  void deliver(SharedBytes event, SessionId session, ChannelHash, OriginHash, NodeId sender) override {
    std::lock_guard lock(mu_);
    table_->fold_client_event(event, sender, session);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<PendingCallTable> table_;
};

std::string debug_reason(const std::optional<RejectReason>& r) {
  if (!r) return "None";
  return "Some(" + std::string(to_string(*r)) + ")";
}

}  // namespace

// A hash hit counts only if the stored name matches too, so a colliding service reads as absent
// and subscribes for itself instead of relying on another service's channel.
bool ReplySubscriptionRegistry::contains(NodeId target, uint64_t service_hash,
                                         std::string_view service) const {
  return entries_
      .with({target, service_hash},
            [&](const ReplySubscription& s) { return s.service && *s.service == service; })
      .value_or(false);
}

void ReplySubscriptionRegistry::insert(NodeId target, uint64_t service_hash, ReplySubscription s) {
  entries_.insert({target, service_hash}, std::move(s));
}

// Comparing generations lets a late cleanup spare an entry that another call recorded after the
// target came back.
void ReplySubscriptionRegistry::remove_if_generation(NodeId target, uint64_t service_hash,
                                                     uint64_t generation) {
  entries_.remove_if({target, service_hash}, [&](const ReplySubscription& s) {
    return s.roster_generation == generation;
  });
}

size_t ReplySubscriptionRegistry::remove_target(NodeId target) {
  return entries_.retain([&](const ReplySubscriptionKey& k, const ReplySubscription&) {
    return k.target != target;
  });
}

// True means the caller must announce now and call release if that fails. With 8 targets claimed
// inside 10 seconds a ninth gets false; the first claim at 10 seconds or later resets the count
// and takes slot one. An already claimed target is turned away first, so it uses up no slot.
bool CorrectiveAnnounceClaims::claim(NodeId target) {
  if (claimed_.contains(target)) return false;
  {
    std::lock_guard lock(mu_);
    const Instant now = clock_.now();
    // A clock reading before the window's start leaves the window as it is; the first comparison
    // keeps the subtraction from being used then.
    if (now >= window_start_ && now - window_start_ >= kWindow) {
      window_start_ = now;
      count_ = 0;
    } else if (count_ >= kPerWindow) {
      return false;
    }
    ++count_;
  }
  // Two callers can both pass the contains check above and both count themselves. The one that
  // loses this insert gives its slot back, unless a new window has already zeroed the count.
  if (!claimed_.try_insert(target, true)) {
    std::lock_guard lock(mu_);
    if (count_ > 0) --count_;
    return false;
  }
  return true;
}

// Only the caller that really removes the claim returns a slot, so a second release changes
// nothing.
void CorrectiveAnnounceClaims::release(NodeId target) {
  if (!claimed_.remove(target)) return;
  std::lock_guard lock(mu_);
  if (count_ > 0) --count_;
}

namespace {

asio::awaitable<Status<RpcCallError>> subscribe_reply_channel(ZoriNode& node, NodeId target,
                                                              const std::string& service,
                                                              uint64_t service_hash,
                                                              std::shared_ptr<const ServiceChannels> channels) {
  RpcNodeState& rpc = node.rpc();
  // Checked before anything is sent. Pairs already recorded are unaffected, because
  // ensure_reply_subscription finds them before coming here.
  if (rpc.subscriptions.size() >= ReplySubscriptionRegistry::kCap) {
    co_return err(RpcCallError::no_route(
        target, "reply-subscription registry at cap (" +
                    std::to_string(ReplySubscriptionRegistry::kCap) +
                    " entries); refusing new (target=" + hex_u64(target) + ", service=" + service +
                    "). Caller should reuse an existing target+service pair or shrink the active "
                    "set."));
  }

  std::optional<std::string> error;
  uint64_t generation = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Must be read before the await: read afterwards, it would already include a session failure
    // during the subscribe, and the comparison at the end would see no change. Each attempt reads
    // it anew.
    generation = node.roster_generation(target);
    auto outcome = co_await subscribe_with_ack(node, target, channels->reply, MembershipOp::Subscribe);
    bool unauthorized = false;
    if (outcome.ok() && outcome->accepted) {
      error.reset();
      break;
    }
    if (outcome.ok()) {
      error = AdapterError::connection("membership request rejected: " +
                                       debug_reason(outcome->reason))
                  .message();
      unauthorized = outcome->reason == RejectReason::Unauthorized;
    } else {
      error = AdapterError::connection(outcome.error()).message();
    }
    // Leaving here on the last attempt keeps `error` set and avoids an announcement and a sleep
    // that no retry would follow.
    if (!unauthorized || attempt == kAttempts - 1) break;
    // False means this target was already announced to or the window is spent; the attempt still
    // goes on to the proof and the retry.
    if (rpc.claims.claim(target)) {
      // Never coalesced: the target must see our signed announcement now.
      auto announce = node.announcer().security_corrective_reannounce(kDefaultAnnounceTtl,
                                                                      std::nullopt, true);
      Status<AdapterError> announced = co_await std::move(announce);
      if (!announced.ok()) {
        ZEV_LOG_DEBUG(kLogZoriRpc,
                      "corrective capability announce failed to send; releasing the claim so a "
                      "later call can retry",
                      log_field("target", log_hex(target)),
                      log_field("error", announced.error().message()));
        rpc.claims.release(target);
      }
    }
    // The target binds the reply channel to an entity proven on the current
    // session, which an announcement alone does not do: prove it once (a
    // proof that did not help is not repeated), then retry.
    if (attempt == 0) {
      auto prove = node.prove_identity(target);
      Status<AdapterError> proven = co_await std::move(prove);
      if (!proven.ok()) {
        ZEV_LOG_DEBUG(kLogZoriRpc, "identity proof after an Unauthorized reply subscribe failed",
                      log_field("target", log_hex(target)),
                      log_field("error", proven.error().message()));
      }
    }
    // Waits 8 ms after the first refusal and 16 ms after the second.
    co_await node.clock().sleep(std::chrono::milliseconds(8 * (attempt + 1)));
  }
  if (error) {
    co_return err(RpcCallError::no_route(
        target, "reply-channel subscribe rejected by " + hex_u64(target) + " (" + *error +
                    "). The reply channel is bound to this node's announced identity; if this "
                    "persists, the target has not pinned our EntityId (no signature-verified "
                    "direct capability announcement has been received from us)."));
  }

  ChannelHandlers& handlers = *node.channels()->handlers;
  // The handler belongs to the reply channel, not to the target, so a second target of the same
  // service finds it in place.
  if (!handlers.serves(channels->reply_hash)) {
    (void)handlers.entry(channels->reply_hash, std::make_shared<ReplyChannelHandler>(rpc.pending));
  }
  // Recorded first and compared after. In the other order, a failure between the two steps would
  // leave an entry that later calls trust although the target has dropped this node.
  rpc.subscriptions.insert(target, service_hash,
                           {std::make_shared<const std::string>(service), generation});
  if (node.roster_generation(target) != generation) {
    rpc.subscriptions.remove_if_generation(target, service_hash, generation);
    co_return err(RpcCallError::no_route(
        target, "session with " + hex_u64(target) +
                    " failed while subscribing to the reply channel; the target dropped our "
                    "roster entry, so the subscribe did not survive. Retry \xE2\x80\x94 the next "
                    "call re-subscribes."));
  }
  co_return Status<RpcCallError>();
}

}  // namespace

// `node` and `service` are held by reference across the waits, so the caller keeps both alive
// until this finishes.
asio::awaitable<Status<RpcCallError>> ensure_reply_subscription(
    ZoriNode& node, NodeId target, const std::string& service,
    std::shared_ptr<const ServiceChannels> channels, std::optional<Instant> deadline,
    std::optional<Instant> call_start) {
  const uint64_t service_hash = xxh3_64(as_bytes(service));
  if (node.rpc().subscriptions.contains(target, service_hash, service)) co_return Status<RpcCallError>();
  Clock& clock = node.clock();
  const Instant now = clock.now();
  const Instant start = call_start.value_or(now);
  // Abandoned at its waiting point when the deadline passes: a subscription
  // the target grants later is simply asked for again by the next call. A
  // call already late when it starts still subscribes and sends its request
  // once, which the server's grace may take.
  if (deadline && *deadline <= now) deadline.reset();
  Result<Status<RpcCallError>, TimedOut> bounded = co_await with_deadline(
      clock, deadline, subscribe_reply_channel(node, target, service, service_hash, std::move(channels)));
  // The outer result fails only on the deadline; the subscribe's own refusal is inside it and is
  // returned below. A call started at 100 ms and cut off at 350 ms reports 250, and a start later
  // than the clock reports 0 instead of wrapping to a huge unsigned value.
  if (!bounded.ok()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    co_return err(RpcCallError::timeout(static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())),
                                        kWaitingForSubscription));
  }
  co_return std::move(bounded).value();
}

}  // namespace zev
