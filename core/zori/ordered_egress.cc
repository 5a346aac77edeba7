/*
 * Tears down the ordered egress lane, either by a shutdown that waits or by a destructor that
 * cannot. Both paths mark the slot closing, close the queue and wake the drain task, and touch
 * drain_task only while holding task_lock. Datagrams still left are then removed, added to the
 * lane's dropped count and logged.
 */
#include "core/zori/ordered_egress.h"

#include <string>

#include "platform/log.h"

namespace zev {

namespace {
constexpr const char* kTarget = "zez_zori::egress";
constexpr Duration kGrace = std::chrono::seconds(1);
// A cancelled drain task gets as long to end as any cancelled node task.
constexpr Duration kCancelGrace = std::chrono::seconds(2);

// Takes every queued datagram out; counts the one in flight too.
uint64_t take_all(OrderedEgressLane& lane) {
  // Declared outside the locked scope so that the datagrams, and the stream credit they hold, are
  // released after queue_mu is unlocked.
  std::deque<OrgEgressDatagram> gone;
  uint64_t n = 0;
  {
    std::lock_guard lock(lane.queue_mu);
    gone.swap(lane.queue);
    // Three queued and one in flight count as 4; clearing the flag keeps a later call from
    // counting that one again.
    n = gone.size() + (lane.in_flight ? 1 : 0);
    lane.in_flight = false;
  }
  return n;
}

void close_queue(OrderedEgressLane& lane) {
  {
    std::lock_guard lock(lane.queue_mu);
    lane.closed = true;
  }
  // closed is set under queue_mu before the wake, so a woken task that takes the lock sees it.
  lane.wake.notify_waiters();
}
}  // namespace

std::shared_ptr<OrderedEgressLane> OrderedOrgEgress::lane_for_enqueue() {
  std::lock_guard lock(mu_);
  // Checked under the same mutex that close() takes, so no lane can be created once close() has
  // returned.
  if (closing_) return nullptr;
  if (!lane_) lane_ = std::make_shared<OrderedEgressLane>();
  return lane_;
}

std::shared_ptr<OrderedEgressLane> OrderedOrgEgress::lane() const {
  std::lock_guard lock(mu_);
  return lane_;
}

bool OrderedOrgEgress::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

std::shared_ptr<OrderedEgressLane> OrderedOrgEgress::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  return lane_;
}

asio::awaitable<void> drain_ordered_org_egress(OrderedOrgEgress& slot, Clock& clock) {
  std::shared_ptr<OrderedEgressLane> lane = slot.close();
  if (!lane) co_return;
  close_queue(*lane);
  AsyncMutexGuard guard = co_await lane->task_lock.lock();
  // A second shutdown that waited for task_lock finds the work finished here and must not repeat
  // it.
  if (lane->terminal.load(std::memory_order_acquire)) co_return;
  if (lane->drain_task) {
    auto ended = co_await lane->drain_task->join_for(kGrace, clock);
    if (!ended) {
      lane->drain_task->abort();
      // This count serves the warning only; the dropped total is taken after the cancelled task
      // has had its time to end.
      uint64_t outstanding = 0;
      {
        std::lock_guard lock(lane->queue_mu);
        outstanding = lane->queue.size() + (lane->in_flight ? 1 : 0);
      }
      ZEV_LOG_WARN(kTarget,
                   "ordered organization egress did not drain within the shutdown grace window; "
                   "the remaining datagrams are dropped",
                   log_field("outstanding", outstanding));
      (void)co_await lane->drain_task->join_for(kCancelGrace, clock);
    }
    lane->drain_task.reset();
  }
  const uint64_t n = take_all(*lane);
  if (n != 0) {
    lane->dropped.fetch_add(n, std::memory_order_relaxed);
    const std::string text = "ordered organization egress released " + std::to_string(n) +
                             " undelivered datagram(s) at teardown";
    ZEV_LOG_WARN(kTarget, text, log_field("forced", n));
  }
  lane->status_closed.store(true, std::memory_order_release);
  // Stored last with release order, so whoever loads true with acquire also sees the updated
  // dropped count and status_closed.
  lane->terminal.store(true, std::memory_order_release);
}

void drop_ordered_org_egress(OrderedOrgEgress& slot) {
  std::shared_ptr<OrderedEgressLane> lane = slot.close();
  if (!lane) return;
  close_queue(*lane);
  // A destructor cannot suspend to wait for the lock. If a shutdown holds it, that shutdown does
  // the join and the counting.
  auto guard = lane->task_lock.try_lock();
  if (!guard) {
    ZEV_LOG_WARN(kTarget,
                 "ordered organization egress teardown is owned by an in-flight shutdown; the "
                 "destructor closed the queue and left the join to it");
    return;
  }
  if (lane->drain_task) {
    lane->drain_task->abort();
    lane->drain_task.reset();
  }
  const uint64_t n = take_all(*lane);
  if (n != 0) {
    lane->dropped.fetch_add(n, std::memory_order_relaxed);
    const std::string text = "ordered organization egress dropped " + std::to_string(n) +
                             " undelivered datagram(s) on the destructor path";
    ZEV_LOG_WARN(kTarget, text, log_field("forced", n));
  }
}

}  // namespace zev
