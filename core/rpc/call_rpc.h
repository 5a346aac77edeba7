// Calling a service on one target node: subscribe (once) to this node's
// reply channel at the target, publish one REQUEST on the service's request
// channel, and wait for the RESPONSE with the same call id. A call that is
// abandoned before its answer sends exactly one CANCEL.
//
// A session replaced under a call: a REQUEST not yet written to the old
// session is sent on the newer one; one already written is sent again only
// when the target answers a repeated request as it answered the first
// (`idempotent`), once, on a fresh call id; otherwise the call ends as
// SessionReplaced, since the request may have run.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/rpc/rpc_call_error.h"
#include "core/rpc/rpc_codec.h"
#include "core/rpc/rpc_handler.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;
struct OrgCallIntent;

struct RpcCallOptions {
  uint64_t cancel_key = 0;  // 0: not cancellable by key
  std::vector<RpcHeader> headers;
  std::optional<TraceContext> trace;
  std::optional<Instant> deadline;  // on the node's clock
  // For an org-protected service: the proof is signed for the pinned
  // identity of the target, which must be the intent's provider.
  std::shared_ptr<const OrgCallIntent> org_admission;
  // A waiting call ends as TargetLost once nothing has been heard from its
  // target for this long (a peer sends heartbeats however busy it is);
  // none: only its deadline, or the end of its session, ends it.
  std::optional<Duration> give_up_after_silence;
  // The target answers this request, sent again, as it answered it the
  // first time: a written REQUEST whose session is replaced is sent once
  // more on the newer session (with this node's identity proven there
  // first when it was proven on the old one), within the same deadline.
  bool idempotent = false;
};

// How long a call without a deadline waits for its answer before it ends as
// a timeout (with its CANCEL); deadline_ns stays 0 on the wire.
inline constexpr Duration kDefaultCallWait = std::chrono::seconds(120);
// How often a waiting call checks that its target's session still holds.
inline constexpr Duration kCallLivenessTick = std::chrono::milliseconds(100);
// How long a call whose target went silent under its reply subscription
// waits, within its deadline, for the session that replaces the silent one
// (a lost link is found and attached again in about two heartbeat
// intervals).
inline constexpr Duration kReplacingSessionWait = std::chrono::seconds(15);
// How long a CANCEL waits for room in a full request stream window.
inline constexpr Duration kCancelWindowWait = std::chrono::seconds(1);

// A fresh non-zero random id; a failing random source aborts.
uint64_t next_call_id();
// The wall-clock nanoseconds that `deadline` on `clock` stands for.
uint64_t deadline_to_wall_ns(const Clock& clock, Instant deadline);
// "traceparent", then "tracestate" when it is not empty.
std::vector<RpcHeader> build_trace_headers(const TraceContext& trace);

// How long the target has gone unheard while it could be heard; nothing
// without a session. A target reached through another node (a hub) cannot
// be heard while this node has no session with that node: its silence is
// none then, and counts from when the session with that node was made,
// when that is later than what was last heard. What a call measures
// against `give_up_after_silence`, so a hub's absence ends no call: its
// deadline does.
std::optional<Duration> audible_silence(ZoriNode& node, NodeId target);

asio::awaitable<Result<RpcResponse, RpcCallError>> call_rpc(std::shared_ptr<ZoriNode> node,
                                                            NodeId target, std::string service,
                                                            SharedBytes body,
                                                            RpcCallOptions options = {});

// Sends the 32-byte CANCEL from a detached task; without a runtime on this
// thread (teardown) only logs.
void publish_rpc_cancel(const std::shared_ptr<ZoriNode>& node, NodeId target,
                        ChannelHash request_channel, OriginHash origin, uint64_t call_id);

}  // namespace zev
