/*
 * Answers from a per-node cache and runs the lookup only when no fresh entry exists.
 */
#include "core/zori/egress/stream_control_stats.h"

namespace zev {

bool AckRangeSupport::peer_supports(const SessionIndex& sessions, SessionId session) {
  auto node = sessions.get(session);
  if (!node) return false;
  return node_supports(*node);
}

bool AckRangeSupport::node_supports(NodeId node) {
  const Instant now = clock_->now();
  if (auto c = cache_.get(node)) {
    // An entry stored later than `now` counts as fresh, so the subtraction never runs backwards.
    if (c->stored > now || now - c->stored < kCacheFor) return c->supported;
  }
  const bool answer = lookup_ ? lookup_(node) : false;
  cache_.insert(node, Cached{answer, now});
  return answer;
}

}  // namespace zev
