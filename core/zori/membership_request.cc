/*
 * Sends a membership message to a publisher and waits for the ack with the same nonce. The request
 * puts a callback into the channel state's pending table; when it is called with the ack it fills
 * a oneshot slot, on which the retry loop waits. The entry goes in before the first send, since a
 * quick ack would otherwise find nothing to match. The control-plane call takes the same path and
 * turns a refusal into an error text.
 */
#include "core/zori/membership_request.h"

#include <memory>

#include "core/zori/channel_state.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/duration.h"
#include "platform/hex_id.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/oneshot.h"
#include "platform/random.h"
#include "platform/timeout.h"

namespace zev {

namespace {

// A failing random source fails this request only.
Result<uint64_t, std::string> draw_nonce() {
  uint8_t b[8];
  auto r = try_random_bytes(b);
  if (!r.ok()) return err("membership nonce generation failed: os error " + std::to_string(r.error()));
  return le::load64(b);
}

// Removes the request's pending entry however the wait ends, cancellation
// included, unless a newer request took the nonce.
struct PendingEntryGuard {
  ChannelState& channels;
  uint64_t nonce;
  // Serves as an identity: the pointer is compared, the int behind it is not read. Holding it here
  // keeps its address from being reused by a newer request while the guard lives.
  std::shared_ptr<void> token;
  ~PendingEntryGuard() {
    channels.pending_membership.remove_if(
        nonce, [&](const PendingMembership& p) { return p.owner == token; });
  }
};

}  // namespace

std::string_view to_string(RejectReason r) {
  switch (r) {
    case RejectReason::Unauthorized: return "Unauthorized";
    case RejectReason::UnknownChannel: return "UnknownChannel";
    case RejectReason::RateLimited: return "RateLimited";
    case RejectReason::TooManyChannels: return "TooManyChannels";
    case RejectReason::IdentityNotEstablished: return "IdentityNotEstablished";
  }
  // Reached only by a value that is none of the enumerators.
  return "Unknown";
}

asio::awaitable<Result<MembershipOutcome, std::string>> subscribe_with_ack(
    ZoriNode& node, NodeId publisher, ChannelName channel, MembershipOp op,
    std::optional<Bytes> token, std::optional<std::string> group) {
  // Checked before anything changes, so a missing session leaves the subscriptions and the pending
  // table as they were.
  if (!node.sessions().session_of(publisher)) {
    co_return err("no session to publisher " + hex_u64(publisher));
  }
  auto drawn = draw_nonce();
  if (!drawn.ok()) co_return err(std::move(drawn).error());
  const uint64_t nonce = drawn.value();

  const MembershipMessage m =
      op == MembershipOp::Subscribe
          ? MembershipMessage{SubscribeMessage{nonce, channel, std::move(token), std::move(group)}}
          : MembershipMessage{UnsubscribeMessage{nonce, channel}};
  // Encoded once, so every attempt carries the same nonce and an ack to the first send still
  // completes the wait of a later attempt.
  const Bytes encoded = m.encode();

  ChannelState& channels = *node.channels();
  // Whatever the publisher answers, this node no longer wants the events.
  if (op == MembershipOp::Unsubscribe) channels.subscriptions->remove(channel_hash(channel), publisher);
  auto slot = oneshot<AckMessage>();
  // Shared so that the callback can keep the sender alive inside the pending entry.
  auto sender = std::make_shared<OneshotSender<AckMessage>>(std::move(slot.sender));
  auto owner = std::make_shared<int>(0);
  channels.pending_membership.insert(
      nonce, PendingMembership{publisher,
                               [sender](const AckMessage& a) { (void)sender->send(a); }, owner});
  PendingEntryGuard guard{channels, nonce, owner};

  // A configured 0 counts as one attempt, which also keeps the division below away from zero. A
  // timeout of 6 s with 3 attempts gives 2 s for each.
  const uint32_t attempts = std::max<uint32_t>(1, node.config().membership_attempts);
  const WideDuration total = node.config().membership_ack_timeout;
  const Duration per_attempt = total.to_runtime() / attempts;
  Clock& clock = node.clock();
  for (uint32_t k = 1; k <= attempts; ++k) {
    // The attempt's window opens before its send, so a slow send cannot
    // stretch the whole wait past the configured timeout.
    const Instant deadline = saturating_add(clock.now(), per_attempt);
    // A failed send is one more unanswered attempt.
    auto sent = co_await send_packet(node.egress(), publisher, kMembershipSubprotocol, encoded);
    (void)sent;
    // Two results are nested here: the outer one fails when the deadline passes, the inner one
    // when the slot closes without an ack.
    auto got = co_await with_deadline(clock, deadline, slot.receiver.recv());
    if (got.ok()) {
      auto value = std::move(got).value();
      if (!value.ok()) co_return err(std::string("membership ack channel closed"));
      const AckMessage& ack = value.value();
      // A refusal or a timeout adds no subscription. An Unsubscribe removed its own before the
      // first send, so it needs nothing here.
      if (op == MembershipOp::Subscribe && ack.accepted) {
        channels.subscriptions->add(channel_hash(channel), publisher);
      }
      // A reason is passed on only with a refusal; one that came with an acceptance is dropped.
      co_return MembershipOutcome{ack.accepted, ack.accepted ? std::nullopt : ack.reason};
    }
    if (k < attempts) {
      ZEV_LOG_DEBUG(kZoriLogTarget, "membership ack not received; retransmitting",
                    log_field("nonce", nonce), log_field("publisher", log_hex(publisher)),
                    log_field("channel", channel.to_string()), log_field("attempt", k),
                    log_field("attempts", attempts));
    }
  }
  co_return err("membership ack timeout (" + format_duration(total) + ", " +
                std::to_string(attempts) + " attempts) for channel " + channel.to_string());
}

asio::awaitable<Status<std::string>> request_channel_membership(
    ZoriNode& node, NodeId publisher, ChannelName channel, std::optional<Bytes> token,
    std::optional<std::string> group) {
  auto r = co_await subscribe_with_ack(node, publisher, std::move(channel), MembershipOp::Subscribe,
                                       std::move(token), std::move(group));
  if (!r.ok()) co_return err(std::move(r).error());
  // Only the transport-level failures were errors so far; from here a refusal becomes one too.
  if (r.value().accepted) co_return Status<std::string>{};
  const auto& reason = r.value().reason;
  co_return err("membership request rejected: " +
                (reason ? "Some(" + std::string(to_string(*reason)) + ")" : std::string("None")));
}

}  // namespace zev
