// The node's side of daemon migration: one handler per node, playing the
// orchestrator, source and target of any number of migrations at once. It
// turns one inbound message (and its sender) into the messages to send, in
// order; it never sends itself. Records are per role and per daemon origin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/compute/daemon_registry.h"
#include "core/compute/daemon_restore.h"
#include "core/compute/daemon_snapshot.h"
#include "core/compute/migration_error.h"
#include "core/compute/migration_message.h"
#include "core/identity/identity_envelope.h"
#include "core/zori/config.h"
#include "core/zori/inbound/migration_arm.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

class ZoriNode;
struct MigrationProgress;

inline constexpr size_t kMaxMigrationBufferedEvents = 1000000;
inline constexpr uint64_t kMaxMigrationBufferedBytes = uint64_t{64} << 20;
inline constexpr size_t kDefaultMigrationPendingCap = size_t{256} << 20;
inline constexpr Duration kMigrationStallLimit = std::chrono::seconds(300);
// One BufferedEvents message holds events up to this many encoded bytes
// (always at least one event), so one message fits one event of 0x0500.
inline constexpr size_t kBufferedEventsMessageBudget = 13 + 44 + kMaxBufferedEventPayload;

// The key an identity envelope is bound to: the migration and the node the
// envelope is for, so it cannot be replayed into another migration.
EnvelopeBinding migration_envelope_binding(uint64_t daemon_origin, uint64_t through_seq, NodeId target);

// The 64-bit Bloom word over the origins a chain has observed.
uint64_t horizon_bloom(const std::map<OriginHash, uint64_t>& horizon);
// The link after `head` for an output: parent hash over the head link's
// 32 bytes and the head payload.
CausalLink next_chain_link(const CausalLink& head, ByteSpan head_payload, uint64_t horizon_encoded);

struct OrchestratorRecord {
  std::mutex lock;
  uint64_t daemon_origin = 0;
  NodeId source_node = 0;
  NodeId target_node = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  Instant phase_entered{};
  // 1 chunk 0 passed, 2 restored, 4 replayed, 5 cleaned up.
  uint8_t step = 0;
  std::optional<DaemonSnapshot> snapshot;  // when it travelled as one chunk
  CausalLink target_head;
  uint64_t target_seq = 0;
  // For the in-flight rows: when the move began and the chunks that passed
  // this node in order so far.
  Instant started{};
  uint32_t chunks_passed = 0;
  uint32_t total_chunks = 0;
  uint64_t chunk_bytes = 0;
};

struct SourceRecord {
  std::mutex lock;
  uint64_t daemon_origin = 0;
  NodeId target = 0;
  NodeId orchestrator = 0;
  Instant started{};
  // Events the daemon took after its snapshot, sent on at cutover.
  std::vector<BufferedEvent> buffered;
  uint64_t buffered_bytes = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;  // Cutover after CutoverNotify
  uint64_t snapshot_bytes = 0;                      // the encoded snapshot's size
  // Chunks handed to the stream so far, of `total_chunks`.
  uint32_t chunks_sent = 0;
  uint32_t total_chunks = 0;
};

// A daemon the target activated, kept after its record is retired.
struct ActivatedDaemon {
  NodeId principal = 0;
  uint64_t replayed_seq = 0;
  Instant activated_at{};
};

struct MigrationHooks {
  // Source: the X25519 key of `target` an envelope is sealed for; nothing
  // when unknown (the snapshot then carries none).
  std::function<std::optional<ByteArray<32>>(NodeId target)> target_key;
  // Target: opens the snapshot's envelope under `binding`, expecting the
  // identity `expected`; nothing when it opens to nothing.
  std::function<Result<std::optional<EntityKeypair>, std::string>(
      const DaemonSnapshot&, const EnvelopeBinding& binding, const EntityId& expected)>
      unseal_snapshot;
  // Target: whether the local compute runtime can take a daemon now.
  std::function<bool()> ready;
  std::function<void(uint64_t daemon_origin)> on_restored;
  std::function<void(uint64_t daemon_origin)> on_cutover;
  std::function<void(uint64_t daemon_origin, const MigrationFailureReason&)> on_failed;
};

// The standard unsealer: opens envelopes addressed to this node's X25519
// secret.
std::function<Result<std::optional<EntityKeypair>, std::string>(const DaemonSnapshot&, const EnvelopeBinding&,
                                                                const EntityId&)>
envelope_unsealer(ByteArray<32> node_secret);

struct MigrationHandlerSettings {
  NodeId local = 0;
  // Who may order a snapshot of a daemon hosted here (this node always may).
  PeerScope policy;
  // Partial snapshot bytes held over all daemons.
  size_t pending_cap = kDefaultMigrationPendingCap;
};

class MigrationHandler final : public MigrationService {
 public:
  MigrationHandler(MigrationHandlerSettings settings, Clock& clock, std::shared_ptr<DaemonRegistry> daemons,
                   std::shared_ptr<DaemonFactoryRegistry> factories, MigrationHooks hooks = {});
  MigrationHandler(const MigrationHandler&) = delete;
  MigrationHandler& operator=(const MigrationHandler&) = delete;

  // One inbound message from `from`; the messages to send, in order.
  Result<MigrationSends, MigrationError> handle(ByteSpan event, NodeId from);
  // The same for the node's 0x0500 arm, which logs the error's text.
  Result<MigrationSends, std::string> handle_event(ByteSpan event, NodeId from) override;

  // Orchestrates moving `daemon_origin` from `source` to `target`: the
  // record and the TakeSnapshot to send.
  Result<MigrationSends, MigrationError> start(uint64_t daemon_origin, NodeId source, NodeId target);

  // Orchestrator: gives up moving `daemon_origin` (an administrator's
  // order): the source and target are told it failed and every record here
  // ends. Refused once the cutover was ordered, when the target may already
  // hold the daemon's only copy.
  Result<MigrationSends, MigrationError> abort(uint64_t daemon_origin);

  // Source: an event the daemon took after its snapshot, handed to the
  // target at cutover. Bounded like the target's buffer.
  Status<MigrationError> buffer_source_event(uint64_t daemon_origin, BufferedEvent event);

  // Ends every record whose principal is `peer` as an accepted
  // MigrationFailed would, except that a restored host is kept once the
  // source may have cut over: a daemon is never left on no node.
  void peer_lost(NodeId peer) override;
  // The same for records without progress for the stall limit.
  void expire_stalled() override;

  NodeId local() const { return settings_.local; }
  // Where a large snapshot's room is faulted in ahead of its chunks.
  void set_prefault(std::function<void(std::function<void()>)> run_elsewhere) {
    reassembly_.set_prefault(std::move(run_elsewhere));
  }
  DaemonRegistry& daemons() { return *daemons_; }
  DaemonFactoryRegistry& factories() { return *factories_; }

  // Inspection (copies of what the records hold).
  struct OrchestratorView {
    NodeId source = 0;
    NodeId target = 0;
    MigrationPhase phase = MigrationPhase::Snapshot;
    uint8_t step = 0;
    CausalLink target_head;
  };
  std::optional<OrchestratorView> orchestrator(uint64_t daemon_origin) const;
  bool is_source(uint64_t daemon_origin) const { return sources_.contains(daemon_origin); }
  struct TargetView {
    NodeId principal = 0;
    NodeId source = 0;
    uint64_t replayed_seq = 0;
    size_t buffered = 0;
    uint64_t buffered_bytes = 0;
    MigrationPhase phase = MigrationPhase::Restore;
  };
  std::optional<TargetView> target(uint64_t daemon_origin) const;
  std::optional<ActivatedDaemon> activated(uint64_t daemon_origin) const;
  bool reassembling(uint64_t daemon_origin) const { return reassembly_.holds(daemon_origin); }
  // Whether no record of any role is open (and none is watched).
  bool idle() const;
  // One row per daemon with a record of any role here, by daemon origin.
  friend std::vector<MigrationProgress> migration_rows(const MigrationHandler& handler);

 private:
  using Sends = MigrationSends;

  // `handle`, with a snapshot's chunks as a run the sender makes as they
  // leave.
  Result<Sends, MigrationError> handle_sends(ByteSpan event, NodeId from);
  Result<Sends, MigrationError> dispatch(uint64_t origin, MigrationMessage m, NodeId from);
  Result<Sends, MigrationError> on_take_snapshot(uint64_t origin, NodeId target, NodeId from);
  // Chunk bytes may be taken from `chunk`.
  Result<Sends, MigrationError> on_snapshot_ready(uint64_t origin, const MigrationChunkView& chunk,
                                                  NodeId from);
  Result<Sends, MigrationError> on_restore_complete(uint64_t origin, NodeId from);
  Result<Sends, MigrationError> on_replay_complete(uint64_t origin, const MigrationMessage::ReplayComplete& m,
                                                   NodeId from);
  Result<Sends, MigrationError> on_cutover_notify(uint64_t origin, NodeId target, NodeId from);
  Result<Sends, MigrationError> on_cleanup_complete(uint64_t origin, NodeId from);
  Result<Sends, MigrationError> on_activate_ack(uint64_t origin, NodeId from);
  Result<Sends, MigrationError> on_failed(uint64_t origin, const MigrationFailureReason& reason, NodeId from);
  Result<Sends, MigrationError> on_buffered_events(uint64_t origin, MigrationMessage::BufferedEvents m,
                                                   NodeId from);
  Result<Sends, MigrationError> on_activate_target(uint64_t origin, NodeId from);

  // The target's part.
  Result<Sends, MigrationError> target_chunk(uint64_t origin, const MigrationChunkView& chunk,
                                             NodeId principal, NodeId source);
  // `first_chunk`: when the snapshot began to arrive.
  Result<Sends, MigrationError> on_complete_snapshot(uint64_t origin, uint64_t seq_through, SnapshotBytes bytes,
                                                     NodeId principal, NodeId source, Instant first_chunk);
  Sends fail_on_target(uint64_t origin, MigrationFailureReason reason, NodeId principal);
  Result<uint64_t, MigrationError> replay_buffered(TargetRecord& record);
  void remove_target_state(uint64_t origin, bool keep_host);
  // The node a target record answers, when one is recorded.
  std::optional<NodeId> target_principal(uint64_t origin) const;

  bool authorized(NodeId from) const;
  // Ends the daemon's records of every role; a restored host survives when
  // `keep_host`.
  bool keeps_restored_host(uint64_t origin);
  void end_migration(uint64_t origin, const MigrationFailureReason& reason, bool keep_host);

  std::shared_ptr<OrchestratorRecord> orchestrator_record(uint64_t origin) const;
  std::shared_ptr<SourceRecord> source_record(uint64_t origin) const;
  std::shared_ptr<TargetRecord> target_record(uint64_t origin) const;

  MigrationHandlerSettings settings_;
  Clock& clock_;
  std::shared_ptr<DaemonRegistry> daemons_;
  std::shared_ptr<DaemonFactoryRegistry> factories_;
  MigrationHooks hooks_;

  ShardedMap<uint64_t, std::shared_ptr<OrchestratorRecord>> orchestrators_;
  ShardedMap<uint64_t, std::shared_ptr<SourceRecord>> sources_;
  std::mutex snapshotting_lock_;
  std::set<uint64_t> snapshotting_;
  TargetRecords targets_;
  ShardedMap<uint64_t, ActivatedDaemon> activated_;
  // Target records whose ReplayComplete left: the source may cut over from
  // then on, so the restored host is the daemon's only copy.
  std::mutex answered_lock_;
  std::set<uint64_t> replay_answered_;
  SnapshotReassembler reassembly_;
  // When each daemon's migration last moved.
  ShardedMap<uint64_t, Instant> progress_;
};

// Makes `handler` (null: none) the node's migration handler; its messages
// leave on a reliable stream to each peer.
void install_migration_handler(const std::shared_ptr<ZoriNode>& node, std::shared_ptr<MigrationHandler> handler);
// Aborts the move of a daemon `handler` orchestrates: its MigrationFailed
// messages leave through the node's arm.
Status<MigrationError> abort_migration(const ZoriNode& node, MigrationHandler& handler, uint64_t daemon_origin);
// Starts moving a daemon with `handler` (the node's installed one): the
// TakeSnapshot leaves through the node's arm.
Status<MigrationError> start_migration(const ZoriNode& node, MigrationHandler& handler, uint64_t daemon_origin,
                                       NodeId source, NodeId target);

}  // namespace zev
