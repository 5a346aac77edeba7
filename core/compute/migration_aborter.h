// The supervisor's migration aborter backed by a node's migration handler:
// an administrator's KillMigration ends the move this node orchestrates. A
// migration is named by its daemon's origin.
#pragma once

#include <cstdint>
#include <memory>

#include "core/redozu/audit_chain.h"

namespace zev {

class MigrationHandler;
class ZoriNode;
struct LoopSinks;

class HandlerMigrationAborter final : public MigrationAborter {
 public:
  HandlerMigrationAborter(std::weak_ptr<ZoriNode> node, std::shared_ptr<MigrationHandler> handler)
      : node_(std::move(node)), handler_(std::move(handler)) {}

  // Fails when this node orchestrates no such move, the cutover was already
  // ordered, or the node is gone.
  Status<ChainError> abort(uint64_t migration) override;
  bool is_noop() const override { return false; }

 private:
  std::weak_ptr<ZoriNode> node_;
  std::shared_ptr<MigrationHandler> handler_;
};

// A supervisor built with `sinks` beside `node`'s migration handler: its
// KillMigration ends the move the handler orchestrates rather than nothing.
void install_migration_aborter(LoopSinks& sinks, const std::shared_ptr<ZoriNode>& node,
                               std::shared_ptr<MigrationHandler> handler);

}  // namespace zev
