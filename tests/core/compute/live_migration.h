// Running test nodes that move daemons: the 0x0500 arm and a handler on a
// live node, and a target that holds each move right after its restore.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/compute/migration_handler.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/maintenance.h"

namespace zev::migration_test {

// The test nodes record 0x0500 frames: the node's own arm goes back.
inline std::shared_ptr<MigrationHandler> install_live_handler(inbound_test::LiveNode& n,
                                                              std::vector<std::shared_ptr<MaintenanceSweep>>& sweeps,
                                                              MigrationHooks hooks = {}) {
  install_migration_arm(*n.dispatch.arms, n.id(), n.egress_node, sweeps);
  auto handler = std::make_shared<MigrationHandler>(
      MigrationHandlerSettings{n.id(), PeerScope{PeerScope::AnyAdmittedPeer{}}}, n.node->clock(),
      std::make_shared<DaemonRegistry>(n.node->clock()), std::make_shared<DaemonFactoryRegistry>(), std::move(hooks));
  install_migration_handler(n.node, handler);
  return handler;
}

// Holds a target's move after its restore while held, on the handler's
// thread, so a test can look at or abort a move under way. Destroyed, it
// lets go, so no handler thread waits on a test that ended; declare it
// before the handlers whose hooks it gives.
class RestoreHold {
 public:
  RestoreHold() = default;
  RestoreHold(const RestoreHold&) = delete;
  RestoreHold& operator=(const RestoreHold&) = delete;
  ~RestoreHold() { let_go(); }

  MigrationHooks hooks() {
    MigrationHooks h;
    h.on_restored = [this](uint64_t) {
      restored_ = true;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (held_ && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    return h;
  }
  bool restored() const { return restored_.load(); }
  void let_go() { held_ = false; }
  // Holds the next move again.
  void hold_next() {
    restored_ = false;
    held_ = true;
  }

 private:
  std::atomic<bool> restored_{false};
  std::atomic<bool> held_{true};
};

}  // namespace zev::migration_test
