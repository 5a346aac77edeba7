#include "core/rpc/fragment_transfer.h"

#include <algorithm>
#include <deque>
#include <variant>

#include "core/rpc/large_response_queue.h"
#include "core/rpc/response_delivery.h"
#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/server_fold.h"
#include "core/zori/config.h"
#include "core/zori/egress/subscriber_publish_run.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/le_codec.h"
#include "platform/race.h"
#include "platform/timeout.h"

namespace zev {

namespace {

// Fragments offered to one batched send: about a quarter of the reply
// stream's window (kRpcReplyStreamWindow).
constexpr size_t kFragmentRun = 16;
// Room for about one run of pieces before the slab moves on.
constexpr size_t kFragmentSlabSize = 16 * (kFragmentPieceSize + 64);

// Start checks 2 to 5, repeated before every piece: the caller's session is
// still the one the REQUEST came on.
bool reply_session_holds(ZoriNode& node, NodeId from, SessionId session) {
  if (node.shutdown_signal()->is_set()) return false;
  auto s = node.sessions().session_of(from);
  return s && s->session_id() == session && !s->retired.load(std::memory_order_acquire);
}

// Transfers to one caller share its reply stream and that stream's one
// window. They send in turns, a run at a time in arrival order: only the
// run holding the turn waits for window, so a grant wakes one sender rather
// than every transfer, and each run's sequences are reserved and handed to
// the socket before the next run reserves any, so runs of different answers
// reach the caller in sequence order.
class ReplyStreamTurn {
 public:
  ReplyStreamTurn(RpcNodeState& rpc, SessionId session, uint64_t stream)
      : rpc_(rpc), key_(session, stream) {
    mutex_ = rpc_.reply_stream_turns.get_or_insert_with(
        key_, [] { return std::make_shared<AsyncMutex>(); },
        [](std::shared_ptr<AsyncMutex>& m, bool) { return m; });
  }
  ReplyStreamTurn(const ReplyStreamTurn&) = delete;
  ReplyStreamTurn& operator=(const ReplyStreamTurn&) = delete;
  ~ReplyStreamTurn() {
    mutex_.reset();
    rpc_.reply_stream_turns.remove_if(
        key_, [](const std::shared_ptr<AsyncMutex>& m) { return m.use_count() == 1; });
  }

  // subscriber_publish_run once this transfer's turn has come. The step
  // holds the turn's lock itself, not this.
  asio::awaitable<Result<size_t, AdapterError>> send(PublishPath path, PublishSend send,
                                                     std::vector<SharedBytes> run) {
    return send_in_turn(mutex_, std::move(path), std::move(send), std::move(run));
  }

 private:
  static asio::awaitable<Result<size_t, AdapterError>> send_in_turn(
      std::shared_ptr<AsyncMutex> turn, PublishPath path, PublishSend send,
      std::vector<SharedBytes> run) {
    auto locking = turn->lock();
    const AsyncMutexGuard held = co_await std::move(locking);
    auto step = subscriber_publish_run(std::move(path), std::move(send), std::move(run));
    co_return co_await std::move(step);
  }

  RpcNodeState& rpc_;
  std::pair<SessionId, uint64_t> key_;
  std::shared_ptr<AsyncMutex> mutex_;
};

struct TransferTarget {
  NodeId from = 0;
  SessionId session = 0;
  OriginHash own_origin = 0;
  uint64_t call_id = 0;
  ChannelHash reply_hash;
  uint64_t stream = 0;
};

asio::awaitable<void> send_transfer_failure(ZoriNode& node, const TransferTarget& t,
                                            std::string_view reason, uint16_t status) {
  const RpcResponse failure = large_response_error(reason, status);
  Bytes event(kRpcEventHeaderSize);
  encode_event_meta(rpc_event_meta(RpcDispatch::Response, t.own_origin, t.call_id), event.data());
  le::store64(event.data() + kEventMetaSize, t.reply_hash.value);
  if (!failure.encode(event).ok()) co_return;
  PublishPath path{node.egress(), t.own_origin, node.shutdown_signal()};
  PublishSend send{t.from, t.reply_hash, t.stream, true, {SharedBytes::copy_of(event)}, t.session};
  send.stream_window = kRpcReplyStreamWindow;
  auto step = subscriber_publish(std::move(path), std::move(send));
  auto bounded = with_timeout(node.clock(), std::move(step), kTransferFailureSendLimit);
  (void)co_await std::move(bounded);
}

// An event as it leaves: EventMeta, the reply channel's hash, then
// `encoding` bytes written by `write`, all once into the transfer's slab.
template <class Write>
SharedBytes reply_event(SlabWriter& slab, const TransferTarget& t, size_t encoding, Write write) {
  uint8_t* out = slab.begin_region(kRpcEventHeaderSize + encoding);
  encode_event_meta(rpc_event_meta(RpcDispatch::Response, t.own_origin, t.call_id), out);
  le::store64(out + kEventMetaSize, t.reply_hash.value);
  write(out + kRpcEventHeaderSize);
  return slab.split();
}

static_assert(kRpcEventHeaderSize + kFragmentHeadSize + kFragmentPieceSize <= kRpcEventBudget,
              "a fragment's event fits one packet");
SharedBytes fragment_event(SlabWriter& slab, const TransferTarget& t, const ResponseCut& cut, size_t i) {
  return reply_event(slab, t, cut.encoded_size(i), [&](uint8_t* out) { cut.encode(i, out); });
}

// The one response sent instead of fragments.
SharedBytes whole_event(SlabWriter& slab, const TransferTarget& t, const RpcResponse& response) {
  Bytes encoding;
  (void)response.encode(encoding);
  return reply_event(slab, t, encoding.size(),
                     [&](uint8_t* out) { std::copy(encoding.begin(), encoding.end(), out); });
}

struct CallCancelled {};

// Ends when the call is cancelled.
asio::awaitable<void> until_cancelled(std::shared_ptr<CallRecord> record) {
  for (;;) {
    const uint64_t epoch = record->waiters().epoch();
    if (record->cancelled()) co_return;
    co_await record->waiters().wait_since(epoch);
  }
}

struct PermitWait {
  std::optional<SemaphorePermit> permit;  // none and not ended: refused
  bool ended = false;  // the call was cancelled or the node shuts down meanwhile
};

// Every permit is in use: the answer waits for one behind the answers that
// came before it, while the waiting answers' bytes stay within the node's
// bound and for at most the node's wait (never past the transfer's
// deadline); a cancelled call or the node's shutdown ends the wait. The
// handler task that holds the answer is what waits; no thread does.
asio::awaitable<PermitWait> wait_for_permit(ZoriNode& node, const LargeResponseJob& job,
                                            Instant deadline) {
  Clock& clock = node.clock();
  RpcNodeState& rpc = node.rpc();
  const ZoriNodeConfig& config = node.config();
  auto place = rpc.large_response_queue.enter(job.response.encoded_size(),
                                              config.large_response_queue_bytes);
  if (!place) co_return PermitWait{};
  const Instant until =
      std::min(deadline, saturating_add(clock.now(), config.large_response_wait.to_runtime()));
  // A call without a record is never cancelled: one that never fires
  // stands in.
  std::shared_ptr<CallRecord> record = job.record ? job.record : std::make_shared<CallRecord>();
  auto acquiring = rpc.fragment_permits.acquire(1);
  auto cancelled = until_cancelled(std::move(record));
  auto raced = detail::race<SemaphorePermit, CallCancelled>(std::move(acquiring), std::move(cancelled),
                                                            CallCancelled{});
  auto unless_shutdown = node.shutdown_signal()->until(std::move(raced));
  auto bounded = with_deadline(clock, std::optional<Instant>(until), std::move(unless_shutdown));
  auto got = co_await std::move(bounded);
  PermitWait out;
  if (!got.ok()) {
    rpc.large_response_queue.count_refused();
  } else if (!got.value().ok() || !got.value().value().ok()) {
    out.ended = true;  // the node shuts down, or the call was cancelled
  } else {
    out.permit.emplace(std::move(got.value().value().value()));
  }
  co_return out;
}

enum class TransferEnd : uint8_t { Sent, Silent, DeadlineExhausted, SendFailed };

// The pieces in order, each run as far as the window takes it; the caller
// bounds the whole by the transfer's deadline.
asio::awaitable<TransferEnd> send_pieces(ZoriNode& node, const TransferTarget& t,
                                         const LargeResponseJob& job, const ChannelName& reply,
                                         ReplyStreamTurn& turn,
                                         const std::variant<ResponseCut, RpcResponse>& way,
                                         Instant deadline) {
  Clock& clock = node.clock();
  const ResponseCut* cut = std::get_if<ResponseCut>(&way);
  const size_t count = cut ? cut->count() : 1;
  SlabWriter slab(kFragmentSlabSize);
  // Fragments built and not yet sent, in order; fragment `next` is built next.
  std::deque<SharedBytes> ready;
  size_t next = 0;
  while (next < count || !ready.empty()) {
    if (job.record && job.record->cancelled()) co_return TransferEnd::Silent;
    if (clock.now() >= deadline) co_return TransferEnd::DeadlineExhausted;
    if (!reply_session_holds(node, t.from, t.session)) co_return TransferEnd::Silent;
    while (cut && ready.size() < kFragmentRun && next < count) {
      ready.push_back(fragment_event(slab, t, *cut, next));
      ++next;
    }
    if (ready.empty()) {
      // Not cut: the one short response that replaces the fragments.
      SharedBytes event = whole_event(slab, t, std::get<RpcResponse>(way));
      if (event.size() > kRpcEventBudget) co_return TransferEnd::SendFailed;
      ++next;
      ResponseDelivery d{t.from, reply, {}, job.caller_origin, t.session, t.reply_hash,
                         t.stream, true};
      auto step = deliver_rpc_event(node, std::move(d), std::move(event), false);
      const Status<AdapterError> sent = co_await std::move(step);
      if (!sent.ok()) co_return TransferEnd::SendFailed;
      continue;
    }
    // As many fragments as the window holds leave in one batch, each on the
    // session the request came on.
    PublishPath path{node.egress(), t.own_origin, node.shutdown_signal()};
    PublishSend send;
    send.subscriber = t.from;
    send.channel = t.reply_hash;
    send.stream = t.stream;
    send.reliable = true;
    send.pinned = t.session;
    send.stream_window = kRpcReplyStreamWindow;
    std::vector<SharedBytes> run(ready.begin(), ready.end());
    auto step = turn.send(std::move(path), std::move(send), std::move(run));
    auto sent = co_await std::move(step);
    if (!sent.ok() || sent.value() == 0) co_return TransferEnd::SendFailed;
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(sent.value()));
  }
  co_return TransferEnd::Sent;
}

}  // namespace

Duration transfer_budget(uint64_t deadline_ns, const Clock& clock) {
  if (deadline_ns == 0) return kMaxTransferTime;
  const uint64_t now = wall_ns(clock).value_or(0);
  if (deadline_ns < now) return Duration::zero();
  const uint64_t left = deadline_ns - now;
  const auto cap = static_cast<uint64_t>(kMaxTransferTime.count());
  return Duration(static_cast<int64_t>(std::min(left, cap)));
}

asio::awaitable<void> send_rpc_response_fragments(ZoriNode& node, std::string service,
                                                  LargeResponseJob job) {
  Clock& clock = node.clock();
  const Instant deadline = saturating_add(clock.now(), transfer_budget(job.deadline_ns, clock));
  if (job.record && job.record->cancelled()) co_return;
  if (!reply_session_holds(node, job.from_node, job.session)) co_return;
  auto reply = rpc_reply_channel(service, job.caller_origin);
  if (!reply.ok()) co_return;

  TransferTarget t;
  t.from = job.from_node;
  t.session = job.session;
  t.own_origin = node.keypair()->origin_hash();
  t.call_id = job.call_id;
  t.reply_hash = channel_hash(reply.value());
  t.stream = rpc_reply_stream_id(t.reply_hash);

  std::optional<SemaphorePermit> permit = node.rpc().fragment_permits.try_acquire(1);
  if (!permit) {
    auto waiting = wait_for_permit(node, job, deadline);
    PermitWait waited = co_await std::move(waiting);
    if (waited.ended) co_return;
    if (!waited.permit) {
      co_await send_transfer_failure(node, t, "sender capacity exhausted; no fragments sent",
                                     static_cast<uint16_t>(RpcStatus::CapacityExhausted));
      co_return;
    }
    // The caller may have gone while the answer waited.
    if (!reply_session_holds(node, t.from, t.session)) co_return;
    permit = std::move(waited.permit);
  }

  ReplyStreamTurn turn(node.rpc(), t.session, t.stream);
  auto way = cut_rpc_response(std::move(job.response));
  // One deadline for the whole transfer: a timer armed per run cost more
  // than the run's own sends.
  auto sending = send_pieces(node, t, job, reply.value(), turn, way, deadline);
  auto bounded = with_deadline(clock, std::optional<Instant>(deadline), std::move(sending));
  auto ended = co_await std::move(bounded);
  const TransferEnd end = ended.ok() ? ended.value() : TransferEnd::DeadlineExhausted;
  if (end == TransferEnd::Sent || end == TransferEnd::Silent) co_return;
  const std::string_view failure = end == TransferEnd::DeadlineExhausted
                                       ? "transfer deadline exhausted"
                                       : "fragment send failed";
  way = RpcResponse{};
  co_await send_transfer_failure(node, t, failure, static_cast<uint16_t>(RpcStatus::ServerFailed));
}

}  // namespace zev
