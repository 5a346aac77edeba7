#include "core/rpc/call_rpc.h"

#include <algorithm>
#include <limits>

#include "core/org/org_call_proof.h"
#include "core/rpc/client_call_guard.h"
#include "core/rpc/pending_calls.h"
#include "core/rpc/reply_subscription.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/hex_id.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/random.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

uint32_t clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

uint32_t elapsed_ms(const Clock& clock, Instant since) {
  const Instant now = clock.now();
  if (now < since) return 0;
  return clamp32(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

asio::awaitable<void> send_rpc_cancel(std::shared_ptr<ZoriNode> node, NodeId target,
                                      ChannelHash channel, OriginHash origin, uint64_t call_id) {
  PublishPath path{node->egress(), origin, node->shutdown_signal()};
  PublishSend send{target, channel, channel.value | kRpcReplyStreamBit, true,
                   {SharedBytes::copy_of(build_rpc_cancel_event(origin, call_id, channel))},
                   std::nullopt};
  // Behind a burst of requests the window may be full for a moment.
  send.window_wait_until = saturating_add(node->clock().now(), kCancelWindowWait);
  (void)co_await publish(std::move(path), std::move(send));
}

// Ends a call's pending entry, and publishes its CANCEL unless the call was
// settled.
struct PendingCallGuard {
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<PendingCallTable> table;
  ChannelHash request_channel;
  OriginHash origin = 0;
  uint64_t call_id = 0;
  NodeId target = 0;
  bool settled = false;

  ~PendingCallGuard() {
    table->deregister_call(call_id);
    if (!settled) publish_rpc_cancel(node, target, request_channel, origin, call_id);
  }
};

struct CancelKeyGuard {
  CallCancelRegistry& registry;
  uint64_t key;
  ~CancelKeyGuard() { registry.release(key); }
};

// One observer record per finished call (kept out of the coroutine frame:
// g++ 12 mangles lambdas made there).
struct CallReporter {
  RpcNodeState& rpc;
  const Clock& clock;
  uint64_t node_value = 0;
  const std::string& service;
  NodeId target = 0;
  Instant start;
  uint32_t request_bytes = 0;

  void operator()(RpcCallOutcome outcome, uint32_t response_bytes) const {
    report_rpc_call(rpc.observer, clock, node_value, service,
                    RpcCallReport{target, elapsed_ms(clock, start), std::move(outcome),
                                  request_bytes, response_bytes});
  }
};

bool session_holds(ZoriNode& node, NodeId target, SessionId session) {
  if (node.shutdown_signal()->is_set()) return false;
  auto s = node.sessions().session_of(target);
  return s && s->session_id() == session && !s->retired.load(std::memory_order_acquire);
}

// The target holds a current session other than `session`.
bool newer_session(ZoriNode& node, NodeId target, SessionId session) {
  if (node.shutdown_signal()->is_set()) return false;
  auto s = node.sessions().session_of(target);
  return s && s->session_id() != session && !s->retired.load(std::memory_order_acquire);
}

// The target's current session, if any.
std::optional<SessionId> current_session(ZoriNode& node, NodeId target) {
  auto s = node.sessions().session_of(target);
  if (!s) return std::nullopt;
  return s->session_id();
}

// How long the target's session has gone unheard; nothing without one.
std::optional<Duration> target_silence(ZoriNode& node, NodeId target) {
  auto s = node.sessions().session_of(target);
  if (!s) return std::nullopt;
  const uint64_t now = s->streams().mono_ns();
  const uint64_t heard = s->last_rx_ns.load(std::memory_order_relaxed);
  const uint64_t quiet = now > heard ? now - heard : 0;
  return Duration(static_cast<Duration::rep>(std::min<uint64_t>(quiet, INT64_MAX)));
}

}  // namespace

std::optional<Duration> audible_silence(ZoriNode& node, NodeId target) {
  SessionLayer& layer = node.sessions();
  struct Seen {
    std::shared_ptr<PeerSession> session;
    std::optional<NodeId> next_hop;
    std::optional<PeerAddr> forwarded_to;
  };
  const std::optional<Seen> seen = layer.peers->with(target, [](const PeerEntry& e) {
    Seen s{e.session, std::nullopt, std::nullopt};
    if (const auto* f = e.path.forwarded_part()) {
      s.next_hop = f->next_hop;
      s.forwarded_to = f->addr;
    }
    return s;
  });
  if (!seen || !seen->session) return std::nullopt;
  // The node packets to the target go through: the path's next hop, else
  // the node that answers at the path's address (a routing header's first
  // hop). One table at a time.
  std::optional<NodeId> via = seen->next_hop;
  if (!via && seen->forwarded_to) via = layer.addr_owners->get(*seen->forwarded_to);
  const uint64_t now = seen->session->streams().mono_ns();
  uint64_t since = seen->session->last_rx_ns.load(std::memory_order_relaxed);
  if (via && *via != target) {
    // Without a session with that node nothing from the target can arrive:
    // it is out of reach, which says nothing of whether it is gone.
    std::shared_ptr<PeerSession> hop = layer.session_of(*via);
    since = hop ? std::max(since, hop->made_ns()) : std::max(since, now);
  }
  const uint64_t quiet = now > since ? now - since : 0;
  return Duration(static_cast<Duration::rep>(std::min<uint64_t>(quiet, INT64_MAX)));
}

namespace {

// Waits, within `limit`, for the target to hold a current session other
// than `old`; false when the limit, a cancellation, the node's stop or a
// silence past `give_up_after_silence` comes first.
asio::awaitable<bool> newer_session_within(ZoriNode& node, NodeId target, SessionId old,
                                           CancelNotifier& waker, Instant limit,
                                           std::optional<Duration> give_up_after_silence) {
  Clock& clock = node.clock();
  for (;;) {
    if (newer_session(node, target, old)) co_return true;
    if (waker.notified() || node.shutdown_signal()->is_set()) co_return false;
    if (give_up_after_silence) {
      const std::optional<Duration> quiet = audible_silence(node, target);
      if (quiet && *quiet > *give_up_after_silence) co_return false;
    }
    const Instant now = clock.now();
    if (now >= limit) co_return false;
    const uint64_t epoch = waker.epoch();
    (void)co_await waker.wait_since_until(epoch, clock, std::min(limit, saturating_add(now, kCallLivenessTick)));
  }
}

// Whether the link the pass began on went down under it: a newer session
// holds the target (a target that restarted and was attached again), or
// nothing was heard from it since `pass_start`. Judged by the pass's own
// session: the replacing one is heard from at once.
bool link_went_down(ZoriNode& node, NodeId target, SessionId pass_session, Instant pass_start) {
  if (newer_session(node, target, pass_session)) return true;
  const std::optional<Duration> quiet = target_silence(node, target);
  const Instant now = node.clock().now();
  return quiet && now > pass_start && *quiet >= now - pass_start;
}

std::string silence_text(Duration d) {
  return "nothing heard from it for " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

bool is_backpressure(const AdapterError& e) {
  return e.kind == AdapterError::Kind::Connection && e.text.ends_with(" backpressured");
}

// The caller's end of the reply stream, opened before the answer's first
// piece arrives: opened by that arrival, it would take a channel's window
// (kRpcReplyStreamWindow says why not). The socket's receive buffer is
// raised as a transfer's is: answers on several reply streams at once
// overflowed the configured one.
void open_reply_end(ZoriNode& node, PeerSession& session, ChannelHash reply) {
  const StreamId id = rpc_reply_stream_id(reply);
  if (session.streams().get(id)) return;
  (void)session.streams().open_stream(id, 1, 1, kRpcReplyStreamWindow);
  if (const std::shared_ptr<NodeTransport>& transport = node.transport()) {
    transport->raise_receive_buffer(kTransferRecvBuffer);
  }
}

// The REQUEST's send: a full window is waited out until the call would end
// anyway, unless the call is cancelled or its session goes meanwhile.
// Built here, not in the coroutine: g++ 12 mangles lambdas made in its frame.
PublishSend request_send(ZoriNode& node, NodeId target, const ServiceChannels& channels,
                         SharedBytes event, Instant wait_until,
                         std::shared_ptr<CancelNotifier> waker, SessionId session) {
  // Reliable, as answers are: a REQUEST lost on the way is sent again
  // instead of leaving its call to wait out its deadline.
  PublishSend send{target, channels.request_hash, channels.request_key, true,
                   {std::move(event)}, std::nullopt};
  send.window_wait_until = wait_until;
  send.keep_waiting = [&node, target, waker = std::move(waker), session] {
    return !waker->notified() && session_holds(node, target, session);
  };
  return send;
}

}  // namespace

uint64_t next_call_id() {
  // A pool per thread keeps the system calls rare.
  thread_local uint8_t pool[512];
  thread_local size_t pos = sizeof pool;
  if (pos + 8 > sizeof pool) {
    random_bytes(MutableByteSpan(pool, sizeof pool),
                 "FATAL: call id getrandom failure ({}); refusing predictable call ids");
    pos = 0;
  }
  const uint64_t id = le::load64(pool + pos);
  pos += 8;
  return id == 0 ? 1 : id;
}

uint64_t deadline_to_wall_ns(const Clock& clock, Instant deadline) {
  const Instant now = clock.now();
  const auto since = clock.wall_now().time_since_epoch();
  const uint64_t wall = since.count() < 0 ? 0 : static_cast<uint64_t>(since.count());
  if (deadline >= now) {
    const uint64_t ahead = static_cast<uint64_t>((deadline - now).count());
    return wall > std::numeric_limits<uint64_t>::max() - ahead ? std::numeric_limits<uint64_t>::max()
                                                              : wall + ahead;
  }
  const uint64_t behind = static_cast<uint64_t>((now - deadline).count());
  return wall > behind ? wall - behind : 0;
}

std::vector<RpcHeader> build_trace_headers(const TraceContext& trace) {
  std::vector<RpcHeader> h;
  h.push_back({"traceparent", Bytes(trace.traceparent.begin(), trace.traceparent.end())});
  if (!trace.tracestate.empty()) {
    h.push_back({"tracestate", Bytes(trace.tracestate.begin(), trace.tracestate.end())});
  }
  return h;
}

void publish_rpc_cancel(const std::shared_ptr<ZoriNode>& node, NodeId target,
                        ChannelHash request_channel, OriginHash origin, uint64_t call_id) {
  if (Runtime::current() == nullptr) {
    ZEV_LOG_DEBUG(kLogZoriRpc,
                  "rpc CANCEL: no runtime to publish on (dropped during teardown); relying on the "
                  "peer's keep-alive expiry",
                  log_field("call_id", call_id), log_field("target_node", log_hex(target)));
    return;
  }
  spawn(send_rpc_cancel(node, target, request_channel, origin, call_id));
}

namespace {

// Signs the caller's admission proof onto the request, bound to the entity
// pinned for the target; a refusal is the call's encode-phase codec error.
Status<RpcCallError> attach_org_admission(ZoriNode& node, NodeId target, uint64_t call_id,
                                          const OrgCallIntent& intent, RpcRequest& request) {
  auto pinned = node.sessions().identity_pins->pinned_entities.get(target);
  if (!pinned) {
    return err(RpcCallError::codec(CodecDirection::Encode,
                                   "org admission: target " + hex_u64(target) +
                                       " has no pinned entity to bind the proof to"));
  }
  if (*pinned != intent.provider) {
    return err(RpcCallError::codec(CodecDirection::Encode,
                                   "org admission: proof provider does not match the pinned "
                                   "entity of target " +
                                       hex_u64(target)));
  }
  auto s = sign_org_admission_proof(call_id, intent, request, node.clock());
  if (!s.ok()) return err(RpcCallError::codec(CodecDirection::Encode, std::move(s).error()));
  return {};
}

}  // namespace

asio::awaitable<Result<RpcResponse, RpcCallError>> call_rpc(std::shared_ptr<ZoriNode> node,
                                                            NodeId target, std::string service,
                                                            SharedBytes body,
                                                            RpcCallOptions options) {
  Clock& clock = node->clock();
  RpcNodeState& rpc = node->rpc();
  const Instant start = clock.now();
  const OriginHash origin = node->keypair()->origin_hash();
  auto resolved = rpc.channels.resolve(service, origin, target);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  std::shared_ptr<const ServiceChannels> channels = std::move(resolved).value();
  uint64_t call_id = next_call_id();

  RpcRequest request;
  request.service = service;
  request.flags = kRpcFlagFragments;
  if (options.trace) {
    request.headers = build_trace_headers(*options.trace);
    request.flags |= kRpcFlagTraceContext;
  }
  for (RpcHeader& h : options.headers) request.headers.push_back(std::move(h));
  if (options.deadline) request.deadline_ns = deadline_to_wall_ns(clock, *options.deadline);
  const uint32_t request_bytes = clamp32(body.size());
  request.body = std::move(body);
  // A resend on a fresh call id signs its admission proof again, over the
  // headers the first one was added to.
  std::vector<RpcHeader> unsigned_headers;
  if (options.org_admission) {
    if (options.idempotent) unsigned_headers = request.headers;
    auto signed_proof = attach_org_admission(*node, target, call_id, *options.org_admission, request);
    if (!signed_proof.ok()) co_return err(std::move(signed_proof).error());
  }

  ClientCallGuard stats_guard(rpc.stats.entry(service), clock);
  const CallReporter report{rpc, clock, node->instance(), service, target, start, request_bytes};

  // Calls without a key still get a notifier of their own: it is also what
  // the pending entry wakes when the answer arrives.
  std::shared_ptr<CancelNotifier> waker = options.cancel_key != 0
                                              ? rpc.cancels.acquire(options.cancel_key)
                                              : std::make_shared<CancelNotifier>();
  CancelKeyGuard key_guard{rpc.cancels, options.cancel_key};
  std::optional<Instant> wait_until;
  const Instant call_limit = options.deadline ? *options.deadline : saturating_add(start, kDefaultCallWait);
  bool may_resend_written = options.idempotent;
  bool may_wait_for_link = true;
  // Whether this node's identity was proven on the session the call began
  // on: a later session carries the same proof before the REQUEST goes out.
  const std::optional<SessionId> first_session = current_session(*node, target);
  const bool proven_first =
      first_session && node->prover_tables()->proven_verifiers.get(target) == *first_session;
  bool later_pass = false;

  // One pass per session the REQUEST is sent on.
  for (;; later_pass = true) {
    const Instant pass_start = clock.now();
    // Nothing suspends between the call's first look and its first pass.
    const std::optional<SessionId> pass_session = later_pass ? current_session(*node, target) : first_session;
    // The deadline is the whole call's: the reply subscription, which under
    // load can take most of it, spends from the same budget.
    Status<RpcCallError> subscribed =
        co_await ensure_reply_subscription(*node, target, service, channels, options.deadline, start);
    if (!subscribed.ok() && subscribed.error().kind == RpcCallError::Kind::NoRoute && pass_session &&
        may_wait_for_link && link_went_down(*node, target, *pass_session, pass_start)) {
      // The target's link went down under the subscription, before any
      // REQUEST was written. The call goes out on the session that
      // replaces it, within its limit.
      may_wait_for_link = false;
      const Instant limit = std::min(call_limit, saturating_add(clock.now(), kReplacingSessionWait));
      auto waiting =
          newer_session_within(*node, target, *pass_session, *waker, limit, options.give_up_after_silence);
      if (co_await std::move(waiting)) continue;
      // Still silent and not replaced: the subscription's refusal tells
      // nothing of the target (its text would blame the target's trust in
      // us), which a restart leaves unable to answer.
      if (link_went_down(*node, target, *pass_session, pass_start)) {
        const Duration quiet = target_silence(*node, target).value_or(Duration::zero());
        subscribed = err(RpcCallError::no_route(
            target, silence_text(quiet) + " while the reply channel was asked for, and no new session replaced "
                                          "the silent one: its link is down, or it restarted and was not reached "
                                          "again"));
      }
    }
    if (!subscribed.ok()) {
      const bool late = subscribed.error().kind == RpcCallError::Kind::Timeout;
      stats_guard.set_outcome(late ? ClientCallOutcome::Timeout : ClientCallOutcome::NoRoute);
      report(late ? RpcCallOutcome{RpcCallOutcome::Kind::Timeout, {}}
                  : RpcCallOutcome{RpcCallOutcome::Kind::Error, subscribed.error().message()},
             0);
      co_return err(std::move(subscribed).error());
    }
    auto session = node->sessions().session_of(target);
    if (!session) {
      co_return err(RpcCallError::no_route(target, "RPC target session retired before dispatch"));
    }
    const SessionId session_id = session->session_id();
    open_reply_end(*node, *session, channels->reply_hash);
    session.reset();
    if (later_pass && proven_first && node->prover_tables()->proven_verifiers.get(target) != session_id) {
      // The target judged the first send by the entity proven on its
      // session: the resend stands on the same proof.
      auto proving = node->prove_identity(target);
      Status<AdapterError> proven = co_await std::move(proving);
      if (!proven.ok()) {
        ZEV_LOG_DEBUG(kLogZoriRpc, "rpc resend: identity proof on the newer session failed",
                      log_field("target", log_hex(target)), log_field("error", proven.error().message()));
      }
    }

    OneshotReceiver<RpcResponse> receiver =
        rpc.pending->register_call(call_id, target, session_id, waker);
    PendingCallGuard pending{node, rpc.pending, channels->request_hash, origin, call_id, target, false};

    auto event = build_rpc_request_event(origin, call_id, channels->request_hash, request);
    if (!event.ok()) {
      pending.settled = true;
      stats_guard.set_outcome(ClientCallOutcome::Other);
      RpcCallError e = RpcCallError::codec(CodecDirection::Encode, event.error().message());
      report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
      co_return err(std::move(e));
    }
    if (!wait_until) {
      wait_until = options.deadline ? *options.deadline : saturating_add(clock.now(), kDefaultCallWait);
    }
    PublishPath path{node->egress(), origin, node->shutdown_signal()};
    PublishSend send = request_send(*node, target, *channels, SharedBytes::copy_of(event.value()),
                                    *wait_until, waker, session_id);
    Status<AdapterError> sent = co_await publish(std::move(path), std::move(send));
    if (!sent.ok()) {
      pending.settled = true;  // nothing reached the target: no CANCEL
      // Cancelled or out of time while the REQUEST waited for window: the
      // call ends as it would have while waiting for its answer.
      if (waker->try_take()) {
        stats_guard.set_outcome(ClientCallOutcome::Other);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Cancelled, {}}, 0);
        co_return err(RpcCallError::cancelled());
      }
      if (clock.now() >= *wait_until && is_backpressure(sent.error())) {
        stats_guard.set_outcome(ClientCallOutcome::Timeout);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Timeout, {}}, 0);
        co_return err(RpcCallError::timeout(elapsed_ms(clock, start), kWaitingForWindow));
      }
      // Never written, and a newer session holds the target: sent there.
      if (newer_session(*node, target, session_id)) continue;
      const AdapterError& a = sent.error();
      const bool no_session = a.kind == AdapterError::Kind::Connection &&
                              (a.text.find("no session for subscriber") != std::string::npos ||
                               a.text.find("no session to publisher") != std::string::npos);
      RpcCallError e = no_session ? RpcCallError::no_route(target, a.message())
                                  : RpcCallError::transport_error(a);
      stats_guard.set_outcome(no_session ? ClientCallOutcome::NoRoute : ClientCallOutcome::Other);
      report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
      co_return err(std::move(e));
    }
    bool resend = false;
    Instant next_tick = clock.now();
    while (!resend) {
      const uint64_t epoch = waker->epoch();
      if (waker->try_take()) {
        stats_guard.set_outcome(ClientCallOutcome::Other);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Cancelled, {}}, 0);
        co_return err(RpcCallError::cancelled());
      }
      Result<RpcResponse, TryRecvError> got = receiver.try_recv();
      if (got.ok()) {
        pending.settled = true;
        RpcResponse response = std::move(got).value();
        const uint32_t response_bytes = clamp32(response.body.size());
        if (response.status == 0) {
          stats_guard.set_outcome(ClientCallOutcome::Success);
          report(RpcCallOutcome{RpcCallOutcome::Kind::Ok, {}}, response_bytes);
          co_return response;
        }
        const std::string message = response_body_message(response.body);
        stats_guard.set_outcome(ClientCallOutcome::ServerStatus);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Error, message}, response_bytes);
        if (response.status == static_cast<uint16_t>(RpcStatus::CapabilityDenied)) {
          co_return err(RpcCallError::capability_denied(target, service));
        }
        co_return err(RpcCallError::server_status(response.status, message, std::move(response.headers)));
      }
      if (got.error() == TryRecvError::Closed) {
        // Only a registration under the same id closes the entry from
        // outside.
        pending.settled = true;
        RpcCallError e = RpcCallError::transport_error(
            AdapterError::connection("the call's pending entry was taken by another call; no answer will arrive"));
        stats_guard.set_outcome(ClientCallOutcome::Other);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
        co_return err(std::move(e));
      }
      const Instant now = clock.now();
      if (now >= *wait_until) {
        stats_guard.set_outcome(ClientCallOutcome::Timeout);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Timeout, {}}, 0);
        co_return err(RpcCallError::timeout(elapsed_ms(clock, start), kWaitingForAnswer));
      }
      if (now >= next_tick) {
        next_tick = saturating_add(now, kCallLivenessTick);
        if (!session_holds(*node, target, session_id)) {
          if (node->shutdown_signal()->is_set()) {
            pending.settled = true;
            RpcCallError e = RpcCallError::transport_error(
                AdapterError::connection("the node is stopping; the call's answer will not be read"));
            stats_guard.set_outcome(ClientCallOutcome::Other);
            report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
            co_return err(std::move(e));
          }
          if (!node->sessions().session_of(target)) {
            // The target said its session ends, or it was given up: no
            // newer session can carry the answer.
            stats_guard.set_outcome(ClientCallOutcome::Other);
            RpcCallError e = RpcCallError::target_lost(target, "its session ended");
            report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
            co_return err(std::move(e));
          }
          // The answer cannot come on a newer session.
          if (!may_resend_written) {
            pending.settled = true;
            RpcCallError e = RpcCallError::session_replaced(target);
            stats_guard.set_outcome(ClientCallOutcome::Other);
            report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
            co_return err(std::move(e));
          }
          // A retired session not yet replaced: the resend waits for the
          // newer one.
          if (newer_session(*node, target, session_id)) {
            pending.settled = true;  // its session is gone: no CANCEL
            may_resend_written = false;
            resend = true;
            continue;
          }
        }
        if (options.give_up_after_silence) {
          const std::optional<Duration> quiet = audible_silence(*node, target);
          if (quiet && *quiet > *options.give_up_after_silence) {
            stats_guard.set_outcome(ClientCallOutcome::Other);
            RpcCallError e = RpcCallError::target_lost(
                target, silence_text(target_silence(*node, target).value_or(*quiet)));
            report(RpcCallOutcome{RpcCallOutcome::Kind::Error, e.message()}, 0);
            co_return err(std::move(e));
          }
        }
      }
      (void)co_await waker->wait_since_until(epoch, clock, std::min(next_tick, *wait_until));
    }
    // A fresh call id: the old one may still be in flight at the target.
    call_id = next_call_id();
    if (options.org_admission) {
      request.headers = unsigned_headers;
      auto signed_proof = attach_org_admission(*node, target, call_id, *options.org_admission, request);
      if (!signed_proof.ok()) {
        stats_guard.set_outcome(ClientCallOutcome::Other);
        report(RpcCallOutcome{RpcCallOutcome::Kind::Error, signed_proof.error().message()}, 0);
        co_return err(std::move(signed_proof).error());
      }
    }
  }
}

}  // namespace zev
