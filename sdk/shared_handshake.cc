#include "sdk/shared_handshake.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/watch_cell.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using Outcome = std::optional<Result<NodeId, AdapterError>>;

// One handshake running: its outcome once known; closed when it ends, so a
// waiter whose starter gave up without an outcome starts one of its own.
struct Flight {
  WatchCell<Outcome> outcome;
};

// Handshakes in flight, by node instance and peer. An entry lives only while
// its handshake runs, and the caller that runs it keeps the node alive.
class Flights {
 public:
  // The flight running for the key, or a new one the caller runs (true).
  std::pair<std::shared_ptr<Flight>, bool> join_or_start(uint64_t instance, NodeId peer) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = running_.try_emplace({instance, peer});
    if (inserted) it->second = std::make_shared<Flight>();
    return {it->second, inserted};
  }
  void end(uint64_t instance, NodeId peer, const std::shared_ptr<Flight>& flight) {
    {
      std::lock_guard lock(mu_);
      auto it = running_.find({instance, peer});
      if (it != running_.end() && it->second == flight) running_.erase(it);
    }
    flight->outcome.close();
  }
  size_t waiters(uint64_t instance, NodeId peer) {
    std::lock_guard lock(mu_);
    auto it = running_.find({instance, peer});
    return it == running_.end() ? 0 : it->second->outcome.waiters();
  }

 private:
  std::mutex mu_;
  std::map<std::pair<uint64_t, NodeId>, std::shared_ptr<Flight>> running_;
};

Flights& flights() {
  static auto* f = new Flights();
  return *f;
}

// Ends the flight however its starter leaves (also when it is cancelled).
class FlightGuard {
 public:
  FlightGuard(uint64_t instance, NodeId peer, std::shared_ptr<Flight> flight)
      : instance_(instance), peer_(peer), flight_(std::move(flight)) {}
  ~FlightGuard() { flights().end(instance_, peer_, flight_); }
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;

 private:
  uint64_t instance_;
  NodeId peer_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace

size_t shared_handshake_waiters(ZoriNode& node, NodeId peer) {
  return flights().waiters(node.session_layer()->node_instance, peer);
}

asio::awaitable<Result<NodeId, AdapterError>> connect_shared(ZoriNode& node, PeerAddr path,
                                                             ByteArray<32> remote_static, NodeId peer) {
  const uint64_t instance = node.session_layer()->node_instance;
  for (;;) {
    auto [flight, starter] = flights().join_or_start(instance, peer);
    if (!starter) {
      auto waiting = flight->outcome.changed(0);
      Versioned<Outcome> seen = co_await std::move(waiting);
      if (seen.value) co_return std::move(*seen.value);
      continue;
    }
    FlightGuard guard(instance, peer, flight);
    auto connecting = node.connect_via(path, remote_static, peer);
    Result<NodeId, AdapterError> r = co_await std::move(connecting);
    flight->outcome.set(r);
    co_return r;
  }
}

}  // namespace zev
