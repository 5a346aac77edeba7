/*
 * Turns a kill order into an abort on the node's migration handler and reports any refusal as a
 * chain error under the MigrationAbort sink.
 */
#include "core/compute/migration_aborter.h"

#include "core/compute/migration_handler.h"
#include "core/redozu/loop_state.h"
#include "core/zori/node.h"

namespace zev {

Status<ChainError> HandlerMigrationAborter::abort(uint64_t migration) {
  // The strong reference keeps the node alive until the abort's messages are handed over.
  std::shared_ptr<ZoriNode> node = node_.lock();
  if (!node) return err(ChainError{ChainError::Sink::MigrationAbort, "the node has stopped"});
  Status<MigrationError> aborted = abort_migration(*node, *handler_, migration);
  if (!aborted.ok()) return err(ChainError{ChainError::Sink::MigrationAbort, aborted.error().message()});
  return {};
}

void install_migration_aborter(LoopSinks& sinks, const std::shared_ptr<ZoriNode>& node,
                               std::shared_ptr<MigrationHandler> handler) {
  sinks.aborter = std::make_shared<HandlerMigrationAborter>(node, std::move(handler));
}

}  // namespace zev
