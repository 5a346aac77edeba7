// The supervisor's in-flight migration rows, read from a node's migration
// handler: one row per daemon this node orchestrates, sends or receives.
#pragma once

#include <memory>
#include <vector>

#include "core/redozu/redozu_snapshot.h"

namespace zev {

class MigrationHandler;
struct RuntimeParts;

// Rows by daemon origin, at the handler's clock. A move this node
// orchestrates gives the orchestrator's view (phase, the share of the
// snapshot's chunks that passed, the snapshot's size once known) and adds
// the events the local source or target holds; a node that only sends or
// only receives the daemon shows its own record (a source: the share of
// chunks handed to the stream; a target: from its first chunk, phase
// Transfer with the share of chunks that arrived, then its own record).
// Nothing is counted as a retry: a lost message is resent by the stream, not
// by the move.
std::vector<MigrationProgress> migration_rows(const MigrationHandler& handler);

class HandlerMigrationSource final : public MigrationSource {
 public:
  explicit HandlerMigrationSource(std::weak_ptr<const MigrationHandler> handler) : handler_(std::move(handler)) {}
  // None once the handler is gone.
  std::vector<MigrationProgress> rows() override;

 private:
  std::weak_ptr<const MigrationHandler> handler_;
};

// A supervisor built with `parts` shows `handler`'s moves in its status.
void install_migration_rows(RuntimeParts& parts, const std::shared_ptr<MigrationHandler>& handler);

}  // namespace zev
