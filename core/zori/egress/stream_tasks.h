// The two long-running tasks of reliable streams.
//
// The grant task is the receiver's side: whenever stream data arrived it
// returns credit and a cumulative ack (StreamWindow) and reports gaps
// (StreamNack, and StreamAckRanges to peers that understand them); it runs
// when the receive gate signals it and at least every millisecond.
//
// The acknowledgement task is the timer-driven side, every 25 ms while a
// reliable stream holds unacknowledged packets or a gap, or a reset waits
// (it sleeps until a send, gap or reset wakes it otherwise): it sends
// again the stream packets whose retransmission timer expired, resets the
// streams on which the sender gave up a gap, and repeats NACKs while gaps
// last.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/stream_control.h"
#include "platform/shutdown_signal.h"

namespace zev {

inline constexpr Duration kGrantTaskWake = std::chrono::milliseconds(1);
inline constexpr Duration kAckTaskCycle = std::chrono::milliseconds(25);
// With no live session the acknowledgement task waits for an install, and
// with nothing to do for a wake; either way it looks again at least this
// often.
inline constexpr Duration kAckIdleRecheck = std::chrono::seconds(1);
// Received ranges reported per stream, highest first.
inline constexpr size_t kReportedRanges = 16;

// One cycle of the grant task: sends what is pending.
asio::awaitable<void> run_grant_cycle(std::shared_ptr<StreamControlContext> ctx,
                                      std::shared_ptr<PendingGrants> grants);
asio::awaitable<void> stream_window_grant_task(std::shared_ptr<StreamControlContext> ctx,
                                               std::shared_ptr<PendingGrants> grants,
                                               std::shared_ptr<ShutdownSignal> shutdown);

// One pass of the acknowledgement task over every peer.
asio::awaitable<void> run_ack_cycle(std::shared_ptr<StreamControlContext> ctx);
asio::awaitable<void> stream_ack_maintenance_task(std::shared_ptr<StreamControlContext> ctx,
                                                  std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace zev
