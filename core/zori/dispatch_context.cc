/*
 * Prepares what packet dispatch runs on: a flat copy of the configuration with its derived windows
 * worked out once, time readings taken from a replaceable clock, and the link to the sending side.
 * Joining makes the context use the egress node's own session, partition, proximity and router
 * objects, so both sides work on the same state.
 */
#include "core/zori/dispatch_context.h"

#include <algorithm>

#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/inbound_egress.h"

namespace zev {

// Three heartbeats, but never longer than the session timeout: 5 s and 30 s give 15 s, while a 20
// s heartbeat gives 30 s. A saturated product also ends at the timeout.
WideDuration silence_window(WideDuration session_timeout, WideDuration heartbeat_interval) {
  WideDuration three = heartbeat_interval.saturating_mul(3);
  return three < session_timeout ? three : session_timeout;
}

DispatchSettings dispatch_settings(NodeId node_id, const ZoriNodeConfig& config) {
  DispatchSettings s;
  s.node_id = node_id;
  s.effective_subnet = config.effective_subnet();
  s.session_timeout = config.session_timeout;
  s.stream_idle_timeout = config.idle_timeout;
  s.suspicion_window = config.session_timeout.saturating_mul(FailureDetector::Config{}.suspect_threshold);
  s.max_sessions = config.max_sessions;
  s.max_handshake_replies = config.max_handshake_replies;
  s.max_sessions_per_addr = config.max_sessions_per_addr;
  // Timeout times attempts, 2 s x 3 = 6 s by default; zero attempts count as one, or the lifetime
  // would be zero.
  s.held_session_lifetime =
      config.identity_proof_timeout.saturating_mul(
          std::max<uint32_t>(1, config.identity_proof_attempts));
  s.silence_window = silence_window(config.session_timeout, config.heartbeat_interval);
  const PassThroughValues& p = config.pass_through;
  // The build refuses a value that cannot be doubled.
  s.doubled_short = p.dispatch_short.saturating_mul(2);
  s.liveness_window = p.liveness_window;
  s.dispatch_long = p.dispatch_long;
  s.dispatch_window = p.dispatch_window;
  s.dispatch_count = p.dispatch_count;
  s.count_value = p.count_value;
  s.dispatch_byte = p.dispatch_byte;
  s.dispatch_u16 = p.dispatch_u16;
  s.flag_bytes = p.flag_bytes;
  s.sensing_switch = p.sensing_switch;
  // Any non-zero byte turns this on.
  s.force_reliable = config.reliable_control_streams != 0;
  s.transfer_receive_polls = config.transfer_receive_polls;
  return s;
}

namespace {
const Clock& clock_of(const DispatchContext& c) {
  return c.clock ? *c.clock : static_cast<const Clock&>(SystemClock::instance());
}
}  // namespace

Instant DispatchContext::mono_now() const { return clock_of(*this).now(); }

uint64_t DispatchContext::stamp_now_ns() const {
  // A reading before the clock's epoch becomes 0; cast directly, it would wrap to a huge stamp.
  const auto ns = clock_of(*this).now().time_since_epoch().count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t DispatchContext::wall_now_us() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                clock_of(*this).wall_now().time_since_epoch())
                .count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

uint64_t DispatchContext::wall_now_secs() const { return wall_now_us() / 1'000'000; }

// `context.arms` must already be set, since it is dereferenced here.
void join_egress(DispatchContext& context, const std::shared_ptr<EgressNode>& egress) {
  context.sessions = egress->sessions;
  context.partitioned = egress->partitioned;
  context.proximity = egress->proximity;
  context.router = egress->router;
  context.egress = std::make_shared<NodeInboundEgress>(egress);
  install_egress_arms(*context.arms, egress);
}

}  // namespace zev
