/*
 * Queues organization datagrams in one lane per slot and sends them in order from a single drain
 * task. Enqueueing creates the lane and starts the task on first use; the task then takes one
 * datagram at a time and sleeps on the lane's wake signal when the queue is empty. Teardown closes
 * the slot first, then the queue, and only then deals with the task and counts what is left. The
 * queue, its closed flag and the in-flight mark share one mutex, while a separate task lock covers
 * starting and ending the task.
 */
#include "core/zori/egress/org_egress.h"

#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

namespace zev {

namespace {
// The teardown steps are the node's and log under its egress target.
constexpr const char* kTeardownTarget = "zez_zori::egress";
// How long a closed lane may go on sending what it already holds before its task is aborted.
constexpr Duration kGrace = std::chrono::seconds(1);
// A cancelled drain task gets as long to end as any cancelled node task.
constexpr Duration kCancelGrace = std::chrono::seconds(2);

// Takes every queued datagram out; counts the one in flight too.
uint64_t take_all(OrderedEgressLane& lane) {
  // Declared outside the locked block, so the datagrams and the charges they carry are destroyed
  // after the queue mutex is released.
  std::deque<OrgEgressDatagram> gone;
  uint64_t n = 0;
  {
    std::lock_guard lock(lane.queue_mu);
    gone.swap(lane.queue);
    // Three datagrams waiting and one being sent give 4. The mark is cleared below so that a
    // second call cannot count the same send again.
    n = gone.size() + (lane.in_flight ? 1 : 0);
    lane.in_flight = false;
  }
  return n;
}

// The flag is set under the queue mutex, the one an enqueue holds while it checks the flag and
// pushes, so nothing enters the queue afterwards. The wake lets an idle drain task see the flag
// and end.
void close_queue(OrderedEgressLane& lane) {
  {
    std::lock_guard lock(lane.queue_mu);
    lane.closed = true;
  }
  lane.wake.notify_waiters();
}

std::string addr_text(const EgressNode& node, NodeId peer) {
  auto a = node.sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  return a ? peer_addr_display(*a) : "unknown";
}

}  // namespace

// Returns null once the slot is closing. The check and the creation share one lock with close(),
// so no lane can appear after close() has returned.
std::shared_ptr<OrderedEgressLane> OrderedOrgEgress::lane_for_enqueue() {
  std::lock_guard lock(mu_);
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

// Returns null when nothing was ever enqueued, in which case there is no task or queue to tear
// down.
std::shared_ptr<OrderedEgressLane> OrderedOrgEgress::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  return lane_;
}

// Graceful teardown: queued datagrams still go out within the grace time, and whatever remains is
// counted as dropped.
asio::awaitable<void> drain_ordered_org_egress(OrderedOrgEgress& slot, Clock& clock) {
  std::shared_ptr<OrderedEgressLane> lane = slot.close();
  if (!lane) co_return;
  close_queue(*lane);
  // Concurrent teardowns queue up here. The one that comes second finds `terminal` set and leaves
  // without joining or counting again.
  AsyncMutexGuard guard = co_await lane->task_lock.lock();
  if (lane->terminal.load(std::memory_order_acquire)) co_return;
  if (lane->drain_task) {
    auto ended = co_await lane->drain_task->join_for(kGrace, clock);
    if (!ended) {
      lane->drain_task->abort();
      uint64_t outstanding = 0;
      {
        std::lock_guard lock(lane->queue_mu);
        // Read for the log only; the final count is taken after the second join, since the task
        // may still finish a send before the abort takes hold.
        outstanding = lane->queue.size() + (lane->in_flight ? 1 : 0);
      }
      ZEV_LOG_WARN(kTeardownTarget,
                   "ordered organization egress did not drain within the shutdown grace window; "
                   "the remaining datagrams are dropped",
                   log_field("outstanding", outstanding));
      (void)co_await lane->drain_task->join_for(kCancelGrace, clock);
    }
    lane->drain_task.reset();
  }
  // Zero after a normal drain, because the task ends only on an empty queue. An aborted send
  // leaves its in-flight mark set and is counted here.
  const uint64_t n = take_all(*lane);
  if (n != 0) {
    lane->dropped.fetch_add(n, std::memory_order_relaxed);
    const std::string text = "ordered organization egress released " + std::to_string(n) +
                             " undelivered datagram(s) at teardown";
    ZEV_LOG_WARN(kTeardownTarget, text, log_field("forced", n));
  }
  lane->status_closed.store(true, std::memory_order_release);
  // Stored last, with release order, so a thread that sees `terminal` also sees the dropped count
  // and `status_closed`.
  lane->terminal.store(true, std::memory_order_release);
}

// Teardown for a caller that cannot await: the task is aborted without a grace time or a join, and
// the waiting datagrams are dropped at once.
void drop_ordered_org_egress(OrderedOrgEgress& slot) {
  std::shared_ptr<OrderedEgressLane> lane = slot.close();
  if (!lane) return;
  close_queue(*lane);
  // Waiting for the lock is not possible in a plain function. When an awaiting teardown holds it,
  // that one also does the join and the count.
  auto guard = lane->task_lock.try_lock();
  if (!guard) {
    ZEV_LOG_WARN(kTeardownTarget,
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
    ZEV_LOG_WARN(kTeardownTarget, text, log_field("forced", n));
  }
}

// True means the datagram was queued, not that it was sent: it can still be evicted, fail to send
// or be dropped at teardown.
bool ordered_org_egress_enqueue(const std::shared_ptr<EgressNode>& node, OrderedOrgEgress& slot,
                                NodeId peer, SharedBytes datagram,
                                const std::shared_ptr<OrgEgressCounters>& counters,
                                std::optional<PeerAddr> path,
                                std::optional<StreamCreditGuard> reservation) {
  std::shared_ptr<OrderedEgressLane> lane = slot.lane_for_enqueue();
  if (!lane) {
    const std::string addr = addr_text(*node, peer);
    ZEV_LOG_DEBUG(kLogZori, "ordered organization egress is terminal; the transition's frame is not sent",
                  log_field("addr", addr));
    return false;
  }
  // The first enqueue starts the drain task. The task lock is only ever
  // contended by the node's teardown, which closes the lane first.
  if (auto guard = lane->task_lock.try_lock()) {
    // A task that is already there is never replaced or doubled, since two tasks taking from one
    // queue could reorder the sends.
    if (!lane->drain_task && !lane->terminal.load(std::memory_order_acquire) && node->runtime) {
      lane->drain_task.emplace(
          spawn(*node->runtime, ordered_org_egress_drain(node, lane, counters)));
    }
  }
  {
    std::unique_lock lock(lane->queue_mu);
    // Checked again because the slot may have closed after the lane was fetched above. The mutex
    // is released before the address lookup and the log.
    if (lane->closed) {
      lock.unlock();
      counters->refused_closed.fetch_add(1, std::memory_order_relaxed);
      const std::string addr = addr_text(*node, peer);
      ZEV_LOG_DEBUG(kLogZori, "ordered organization egress closed; the transition's frame is not sent",
                    log_field("addr", addr));
      return false;
    }
    lane->queue.push_back(
        OrgEgressDatagram{peer, std::move(datagram), std::move(path), std::move(reservation)});
    // The datagram being sent has already left the queue, so it neither counts towards the
    // capacity nor can be evicted.
    if (lane->queue.size() > kOrgEgressCapacity) {
      // The oldest waiting item makes room; the new one always stays.
      lane->queue.pop_front();
      counters->evicted.fetch_add(1, std::memory_order_relaxed);
    }
  }
  lane->wake.notify_waiters();
  return true;
}

asio::awaitable<void> ordered_org_egress_drain(std::shared_ptr<EgressNode> node,
                                               std::shared_ptr<OrderedEgressLane> lane,
                                               std::shared_ptr<OrgEgressCounters> counters) {
  // Set however the task ends, cancelled by a teardown included.
  struct Finished {
    std::shared_ptr<OrgEgressCounters> c;
    ~Finished() { c->finished.store(true, std::memory_order_release); }
  } finished{counters};
  for (;;) {
    // Read before the queue is inspected. A push or close that lands between that look and the
    // wait moves the epoch on, so the wait returns instead of missing it.
    const uint64_t epoch = lane->wake.epoch();
    std::optional<OrgEgressDatagram> item;
    bool closed = false;
    {
      std::lock_guard lock(lane->queue_mu);
      if (!lane->queue.empty()) {
        item.emplace(std::move(lane->queue.front()));
        lane->queue.pop_front();
        lane->in_flight = true;
      }
      // Read under the same lock as the queue, so "empty and closed" is final. A closed lane that
      // still holds datagrams keeps sending until it is empty.
      closed = lane->closed;
    }
    if (!item) {
      if (closed) co_return;
      co_await lane->wake.wait_since(epoch);
      continue;
    }
    // A path given at enqueue time wins. Otherwise the address is looked up now, so a datagram
    // follows a peer whose address changed while it waited.
    std::optional<PeerAddr> path = item->path;
    if (!path) {
      path = node->sessions->peers->with(item->peer,
                                         [](const PeerEntry& e) { return e.path.addr(); });
    }
    // Why the datagram was not sent; nothing once it was.
    std::optional<std::string> failure;
    if (path) {
      auto sent = co_await node->transport.send_datagram(item->datagram.span(), *path);
      if (!sent.ok()) failure = sent.error().message();
    } else {
      failure = "unknown peer";
    }
    {
      std::lock_guard lock(lane->queue_mu);
      lane->in_flight = false;
    }
    if (!failure) {
      if (item->reservation) item->reservation->disarm();
      counters->sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      // A failed datagram is not retried, and the loop goes on with the next one. Its reservation
      // stays armed and is released with the item at the end of this turn.
      counters->retired.fetch_add(1, std::memory_order_relaxed);
      const std::string addr = path ? peer_addr_display(*path) : std::string("unknown");
      const std::string& why = *failure;
      ZEV_LOG_WARN(kLogZori,
                   "ordered organization egress: datagram retired without being sent; the "
                   "transition's frame is dropped exactly as a lost UDP datagram is",
                   log_field("addr", addr), log_field("error", why));
    }
  }
}

}  // namespace zev
