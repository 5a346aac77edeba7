#include "core/zori/egress/org_egress.h"

#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

namespace {

constexpr const char* kTarget = "zez::adapter::zez::zori";

std::string addr_text(const EgressNode& node, NodeId peer) {
  auto a = node.sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  return a ? peer_addr_display(*a) : "unknown";
}

}  // namespace

bool ordered_org_egress_enqueue(const std::shared_ptr<EgressNode>& node, OrderedOrgEgress& slot,
                                NodeId peer, SharedBytes datagram,
                                const std::shared_ptr<OrgEgressCounters>& counters,
                                std::optional<PeerAddr> path,
                                std::optional<StreamCreditGuard> reservation) {
  std::shared_ptr<OrderedEgressLane> lane = slot.lane_for_enqueue();
  if (!lane) {
    const std::string addr = addr_text(*node, peer);
    ZEV_LOG_DEBUG(kTarget, "ordered organization egress is terminal; the transition's frame is not sent",
                  log_field("addr", addr));
    return false;
  }
  // The first enqueue starts the drain task. The task lock is only ever
  // contended by the node's teardown, which closes the lane first.
  if (auto guard = lane->task_lock.try_lock()) {
    if (!lane->drain_task && !lane->terminal.load(std::memory_order_acquire) && node->runtime) {
      lane->drain_task.emplace(
          spawn(*node->runtime, ordered_org_egress_drain(node, lane, counters)));
    }
  }
  {
    std::unique_lock lock(lane->queue_mu);
    if (lane->closed) {
      lock.unlock();
      counters->refused_closed.fetch_add(1, std::memory_order_relaxed);
      const std::string addr = addr_text(*node, peer);
      ZEV_LOG_DEBUG(kTarget, "ordered organization egress closed; the transition's frame is not sent",
                    log_field("addr", addr));
      return false;
    }
    lane->queue.push_back(
        OrgEgressDatagram{peer, std::move(datagram), std::move(path), std::move(reservation)});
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
      closed = lane->closed;
    }
    if (!item) {
      if (closed) co_return;
      co_await lane->wake.wait_since(epoch);
      continue;
    }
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
      counters->retired.fetch_add(1, std::memory_order_relaxed);
      const std::string addr = path ? peer_addr_display(*path) : std::string("unknown");
      const std::string& why = *failure;
      ZEV_LOG_WARN(kTarget,
                   "ordered organization egress: datagram retired without being sent; the "
                   "transition's frame is dropped exactly as a lost UDP datagram is",
                   log_field("addr", addr), log_field("error", why));
    }
  }
}

}  // namespace zev
