// The node-wide budget of message 1s this node answers per second. Each
// costs a Diffie-Hellman before a stranger can be told from a peer; past the
// budget a message 1 is dropped unread, so a flood of them leaves the
// receive path to the sessions already up.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace zev {

// A token bucket holding at most one second's handshakes, refilled on the
// node's clock; it starts full.
class HandshakeWorkBudget {
 public:
  explicit HandshakeWorkBudget(uint64_t per_second);
  // One handshake's work, or false when the budget is spent for now.
  bool try_take(Instant now);

 private:
  std::mutex mu_;
  const uint64_t cost_ns_;  // one handshake's share of a second
  uint64_t credit_ns_;      // at most one second
  Instant last_{};
  bool started_ = false;
};

}  // namespace zev
