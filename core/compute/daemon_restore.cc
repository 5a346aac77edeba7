#include "core/compute/daemon_restore.h"

#include "platform/log.h"

namespace zev {

namespace {

constexpr const char* kLogCompute = "zez::adapter::zez::compute::host";

MigrationError host_failure(const DaemonHostError& e) { return MigrationError::state_failed(e.message()); }

}  // namespace

Status<MigrationError> restore_daemon_host(DaemonRegistry& registry, TargetRecords& targets, Clock& clock,
                                          DaemonRestore restore) {
  const uint64_t origin = restore.daemon_origin;
  DaemonSnapshot& snapshot = restore.snapshot;
  if (targets.contains(origin)) return err(MigrationError::already_migrating(origin));

  const OriginHash computed = snapshot.entity_id.origin_hash();
  if (computed != origin) {
    return err(MigrationError::state_failed("snapshot origin " + node_id_text(computed) + " does not match daemon " +
                                            node_id_text(origin)));
  }
  if (restore.identity.entity_id() != snapshot.entity_id) {
    return err(host_failure(DaemonHostError::restore_failed("snapshot entity " + snapshot.entity_id.debug() +
                                                            " does not match keypair entity " +
                                                            restore.identity.entity_id().debug())));
  }

  std::shared_ptr<DaemonFactory> factory = std::move(restore.factory);
  if (!factory) return err(host_failure(DaemonHostError::restore_failed("no daemon factory")));
  Bytes head_payload;
  if (snapshot.head_payload) {
    head_payload = std::move(*snapshot.head_payload);
  } else if (snapshot.head.sequence != 0) {
    // A snapshot from a peer that does not send the head's payload: the
    // state is the best guess there is.
    ZEV_LOG_WARN(kLogCompute,
                 "DaemonHost::from_snapshot: head_payload not populated for non-genesis snapshot \u2014 falling "
                 "back to snapshot.state which only validates against subsequent events if the source side made "
                 "the same choice.",
                 log_field("sequence", snapshot.head.sequence), log_field("entity_id", snapshot.entity_id.debug()));
    head_payload = snapshot.state;
  }
  // At genesis a source sends the payload whenever it holds one, so none
  // means it was empty: the state there would give the first output a
  // parent hash the source never computes.
  // The state goes to the daemon as it is: it may be tens of MiB.
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> daemon = factory->restore(std::move(snapshot.state));
  if (!daemon.ok()) return err(host_failure(daemon.error()));

  Result<BindingLedger, std::string> bindings = decode_bindings(snapshot.bindings_bytes);
  if (!bindings.ok()) return err(host_failure(DaemonHostError::restore_failed(bindings.error())));

  auto host = std::make_shared<DaemonHost>(std::move(daemon).value(), std::move(restore.identity));
  host->factory = std::move(factory);
  host->head = snapshot.head;
  host->head_payload = std::move(head_payload);
  host->bindings = std::move(bindings).value();
  host->orchestrator = restore.orchestrator;
  host->fallback_identity = std::move(restore.fallback_identity);

  Status<DaemonHostError> registered = registry.register_host(origin, std::move(host));
  if (!registered.ok()) return err(host_failure(registered.error()));

  auto record = std::make_shared<TargetRecord>();
  record->restored_at = clock.now();
  record->phase_entered = record->restored_at;
  record->daemon_origin = origin;
  record->source = restore.source;
  record->principal = restore.principal;
  record->replayed_seq = snapshot.through_seq;
  targets.insert(origin, std::move(record));
  return {};
}

}  // namespace zev
