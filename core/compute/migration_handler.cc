/*
 * Drives a daemon's move between nodes in three roles, which may share a node: the orchestrator
 * orders the steps, the source gives the daemon up, the target restores it. An incoming event is
 * decoded, dispatched by kind and answered with messages whose answers push the move on: snapshot,
 * restore, replay, cutover, cleanup, activation, acknowledgement. Each role keeps its own record
 * per daemon origin, read and changed under that record's lock. A received failure, an abort, a
 * lost peer and a stall all finish in end_migration, which clears the roles together.
 */
#include "core/compute/migration_handler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/compute/bindings.h"
#include "core/compute/migration_sender.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/node.h"
#include "platform/blake3.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/runtime.h"
#include "platform/saturating.h"
#include "platform/secure_bytes.h"
#include "platform/xxh3.h"

namespace zev {

namespace {

constexpr const char* kLogMigration = "zez::adapter::zez::compute::migration";
// Goes in front of the hashed fields in migration_envelope_binding. Source and target must agree
// on it byte for byte, since the target computes the binding itself rather than receiving it.
constexpr std::string_view kBindingLabel = "zev daemon migration identity envelope v1";

using Body = MigrationMessage::Body;

// Little-endian whatever the host's own byte order. The hashes below run over these bytes, so the
// order has to be the same on every node: 0x0102 is written as 02, 01 and six zeros.
void put_u64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Lays the link out as origin, horizon, sequence and parent hash, eight bytes each.
// next_chain_link hashes this form, so another field order would change every parent hash computed
// from it.
std::array<uint8_t, 32> link_bytes(const CausalLink& l) {
  std::array<uint8_t, 32> b{};
  put_u64(b.data(), l.origin_hash);
  put_u64(b.data() + 8, l.horizon_encoded);
  put_u64(b.data() + 16, l.sequence);
  put_u64(b.data() + 24, l.parent_hash);
  return b;
}

// Appends one encoded message for `to`; an encode refusal is the step's
// failure.
Status<MigrationError> push(MigrationSends& out, NodeId to, uint64_t origin, Body body) {
  MigrationMessage m{origin, std::move(body)};
  Result<Bytes, std::string> bytes = m.encode();
  // Returns before the append, so `out` holds only messages that were encoded whole.
  if (!bytes.ok()) return err(MigrationError::state_failed(bytes.error()));
  out.push_back(MigrationSend{to, std::move(bytes).value()});
  return {};
}

Result<MigrationSends, MigrationError> one(NodeId to, uint64_t origin, Body body) {
  MigrationSends out;
  ZEV_TRY(push(out, to, origin, std::move(body)));
  return out;
}

MigrationFailureReason state_reason(std::string message) {
  return MigrationFailureReason{MigrationFailureReason::Kind::StateFailed, std::move(message), 0};
}

MigrationFailureReason plain_reason(MigrationFailureReason::Kind kind) { return MigrationFailureReason{kind, {}, 0}; }

// Events split into messages that each fit one event of the subprotocol.
Status<MigrationError> push_events(MigrationSends& out, NodeId to, uint64_t origin,
                                   std::vector<BufferedEvent> events) {
  MigrationMessage::BufferedEvents batch;
  // The running size starts at 13 for each batch and grows by 44 plus the payload for each event.
  // Two events with payloads of 100 bytes make 13 + 144 + 144 = 301.
  size_t size = 13;
  for (BufferedEvent& e : events) {
    const size_t n = 44 + e.payload.size();
    // The batch is cut before the event that would pass the budget. An event over the budget by
    // itself is still sent, alone, because an empty batch is never cut.
    if (!batch.events.empty() && size + n > kBufferedEventsMessageBudget) {
      ZEV_TRY(push(out, to, origin, std::move(batch)));
      // The batch was moved from by the push, so it gets a fresh value before it is filled again.
      batch = {};
      size = 13;
    }
    size += n;
    batch.events.push_back(std::move(e));
  }
  // Sends the rest. An empty event list reaches this point with an empty batch and adds no message
  // at all.
  if (!batch.events.empty()) ZEV_TRY(push(out, to, origin, std::move(batch)));
  return {};
}

// A snapshot's chunk messages from `first` on, each made when the sender
// takes it: the state is read where it lies and copied once, straight into
// the buffer the stream keeps until the chunk is acknowledged. A move whose
// source record ended sends no more.
class SnapshotChunkRun final : public MigrationMessageRun {
 public:
  SnapshotChunkRun(uint64_t origin, uint64_t seq_through, uint32_t first, uint32_t total,
                   DaemonSnapshot::Frame frame, std::shared_ptr<const Bytes> state, std::weak_ptr<SourceRecord> source,
                   std::weak_ptr<OrchestratorRecord> passing)
      : origin_(origin),
        seq_through_(seq_through),
        next_(first),
        total_(total),
        frame_(std::move(frame)),
        state_(std::move(state)),
        size_(frame_.before.size() + state_->size() + frame_.after.size()),
        source_(std::move(source)),
        passing_(std::move(passing)) {}

  // Makes the chunk at next_ and steps on by one. A run built with first 1 and total 3 yields
  // chunks 1 and 2 and then nothing.
  std::optional<SharedBytes> next() override {
    const uint32_t i = next_.load();
    if (i >= total_) return std::nullopt;
    std::shared_ptr<SourceRecord> source = source_.lock();
    if (!source) {
      // Jumping to the end makes remaining() read 0 and keeps the run finished. A later move of
      // the same daemon has a record of its own, which this run does not watch.
      next_ = total_;
      return std::nullopt;
    }
    // Spans over buffers the run itself holds, so they stay valid however long the sender waits
    // between two chunks.
    const ByteSpan parts[] = {frame_.before, *state_, frame_.after};
    const size_t len = snapshot_chunk_size(size_, i);
    // A packet-sized buffer of its own, which the stream releases when the
    // chunk is acknowledged.
    uint8_t* at = writer_.begin_region(kSnapshotReadyHeaderSize + len);
    // The header goes in first and the chunk bytes directly behind it, so the region is one
    // complete message before it is split off.
    put_snapshot_ready_header(at, origin_, seq_through_, i, total_, static_cast<uint32_t>(len));
    copy_snapshot_chunk(parts, i, at + kSnapshotReadyHeaderSize);
    SharedBytes message = writer_.split();
    next_ = i + 1;
    {
      // Progress for the source's record. This lock is released before the orchestrator's is
      // taken, so the two are not held together.
      std::lock_guard hold(source->lock);
      source->chunks_sent = i + 1;
    }
    // This node orchestrates too: the chunk passed it.
    if (std::shared_ptr<OrchestratorRecord> orch = passing_.lock()) {
      std::lock_guard hold(orch->lock);
      // Counts only the chunk that is next in order, by the same rule as on_snapshot_ready. That
      // method counts chunk 0, and a run that starts at 1 carries on from there.
      if (orch->chunks_passed == i) {
        ++orch->chunks_passed;
        orch->total_chunks = total_;
        orch->chunk_bytes += len;
      }
    }
    return message;
  }
  size_t remaining() const override { return total_ - next_.load(); }

 private:
  const uint64_t origin_;
  const uint64_t seq_through_;
  // Atomic so that remaining() can read it without a lock. next() loads and stores it in separate
  // steps, so one caller at a time may take chunks.
  std::atomic<uint32_t> next_;
  const uint32_t total_;
  const DaemonSnapshot::Frame frame_;
  const std::shared_ptr<const Bytes> state_;
  const uint64_t size_;
  // Watched, not owned: the record's end is how the run learns that the move is over. A strong
  // reference here would keep a finished move sending.
  const std::weak_ptr<SourceRecord> source_;
  const std::weak_ptr<OrchestratorRecord> passing_;
  SlabWriter writer_{0};
};

// Moves the phase on only from the one expected, and stamps the time only when it moves. A
// repeated or late message therefore changes nothing: asked to go from Transfer to Restore while
// in Replay, it leaves both values alone.
void advance(MigrationPhase& phase, Instant& entered, MigrationPhase from, MigrationPhase to, Instant now) {
  if (phase == from) {
    phase = to;
    entered = now;
  }
}

}  // namespace

// Ties a sealed envelope to one move: a BLAKE3 hash over the label, a zero byte that ends it, and
// 24 bytes holding origin, through_seq and target. The source passes the target it was ordered to
// use and the target passes its own node id, so both get the same value only when the snapshot
// reached the node it was sealed for.
EnvelopeBinding migration_envelope_binding(uint64_t daemon_origin, uint64_t through_seq, NodeId target) {
  Bytes input(kBindingLabel.begin(), kBindingLabel.end());
  input.push_back(0);
  const size_t at = input.size();
  input.resize(at + 24);
  put_u64(input.data() + at, daemon_origin);
  put_u64(input.data() + at + 8, through_seq);
  put_u64(input.data() + at + 16, target);
  return blake3(input);
}

// Folds the origins of a horizon into one 64-bit Bloom word; the sequences do not count. Each
// origin sets three bits, at h, h + d and h + 2d modulo 64. With a hash whose high half is 3 and
// low half is 5, d is 3 and the bits are 5, 8 and 11. An empty horizon gives 0.
uint64_t horizon_bloom(const std::map<OriginHash, uint64_t>& horizon) {
  uint64_t word = 0;
  for (const auto& [origin, seq] : horizon) {
    (void)seq;
    uint8_t le[8];
    put_u64(le, origin);
    const uint64_t h = xxh3_64(ByteSpan(le, 8), 0);
    // Forced odd so that neither d nor 2d is a multiple of 64, which keeps the three bits of one
    // origin distinct.
    const uint64_t d = (h >> 32) | 1;
    word |= uint64_t{1} << (h % 64);
    word |= uint64_t{1} << ((h + d) % 64);
    word |= uint64_t{1} << ((h + 2 * d) % 64);
  }
  return word;
}

// Extends the chain by one link. The parent hash covers the old head's link and its payload, and
// the sequence grows by one, from 41 to 42 for instance. Without the head's payload a node cannot
// compute the same link, which is why a snapshot carries it.
CausalLink next_chain_link(const CausalLink& head, ByteSpan head_payload, uint64_t horizon_encoded) {
  const std::array<uint8_t, 32> l = link_bytes(head);
  Bytes input(l.begin(), l.end());
  input.insert(input.end(), head_payload.begin(), head_payload.end());
  return CausalLink{head.origin_hash, horizon_encoded, head.sequence + 1, xxh3_64(input, 0)};
}

std::function<Result<std::optional<EntityKeypair>, std::string>(const DaemonSnapshot&, const EnvelopeBinding&,
                                                                const EntityId&)>
envelope_unsealer(ByteArray<32> node_secret) {
  // std::function copies its callable, so the closure holds the secret through a shared pointer:
  // its copies use one buffer instead of duplicating the key.
  auto secret = std::make_shared<SecretBytes<32>>(std::span<const uint8_t, 32>(node_secret));
  // Wipes this function's own by-value copy once the key sits in `secret`. The array the caller
  // passed from is the caller's to wipe.
  secure_wipe(node_secret.data(), node_secret.size());
  return [secret](const DaemonSnapshot& snapshot, const EnvelopeBinding& binding,
                  const EntityId& expected) -> Result<std::optional<EntityKeypair>, std::string> {
    // An empty success, not an error. on_complete_snapshot asks only when an envelope is present
    // and treats this answer as a refusal.
    if (!snapshot.identity_envelope) return std::optional<EntityKeypair>();
    Result<EntityKeypair, EnvelopeError> opened =
        open_identity_envelope(*snapshot.identity_envelope, secret->span(), binding, expected);
    if (!opened.ok()) return err(opened.error().message());
    return std::optional<EntityKeypair>(std::move(opened).value());
  };
}

// The reassembler keeps a reference to `clock`, so the clock must outlive the handler.
MigrationHandler::MigrationHandler(MigrationHandlerSettings settings, Clock& clock,
                                   std::shared_ptr<DaemonRegistry> daemons,
                                   std::shared_ptr<DaemonFactoryRegistry> factories, MigrationHooks hooks)
    : settings_(std::move(settings)),
      clock_(clock),
      daemons_(std::move(daemons)),
      factories_(std::move(factories)),
      hooks_(std::move(hooks)),
      reassembly_(clock) {}

// Null when this node does not orchestrate the daemon's move. The returned pointer keeps the
// record alive after it is removed from the map, so a caller can still lock it, but the move may
// have ended by then.
std::shared_ptr<OrchestratorRecord> MigrationHandler::orchestrator_record(uint64_t origin) const {
  return orchestrators_.get(origin).value_or(nullptr);
}
std::shared_ptr<SourceRecord> MigrationHandler::source_record(uint64_t origin) const {
  return sources_.get(origin).value_or(nullptr);
}
std::shared_ptr<TargetRecord> MigrationHandler::target_record(uint64_t origin) const {
  return targets_.get(origin).value_or(nullptr);
}

// Decides who may order this node to give up a daemon. The node itself always may; otherwise the
// policy's scope admits any admitted peer or the nodes on its list, and a scope of another kind
// admits no peer.
bool MigrationHandler::authorized(NodeId from) const {
  if (from == settings_.local) return true;
  if (std::holds_alternative<PeerScope::AnyAdmittedPeer>(settings_.policy.scope)) return true;
  if (const auto* list = std::get_if<PeerScope::Allowlist>(&settings_.policy.scope)) return list->nodes.contains(from);
  return false;
}

// Differs from handle_event in passing the answers through expand_migration_runs, for a caller
// that wants finished messages instead of runs that make their chunks later.
Result<MigrationSends, MigrationError> MigrationHandler::handle(ByteSpan event, NodeId from) {
  ZEV_TRY_ASSIGN(MigrationSends sends, handle_sends(event, from));
  return expand_migration_runs(std::move(sends));
}

Result<MigrationSends, MigrationError> MigrationHandler::handle_sends(ByteSpan event, NodeId from) {
  // A snapshot chunk is read where it lies, so a target copies it once.
  Result<std::optional<MigrationChunkView>, std::string> chunk = MigrationMessage::view_chunk(event);
  if (!chunk.ok()) return err(MigrationError::state_failed(chunk.error()));
  std::optional<MigrationMessage> m;
  // Empty means the event is some other kind of message, which is then decoded whole. From here on
  // exactly one of `m` and the chunk view is set.
  if (!chunk.value()) {
    Result<MigrationMessage, std::string> decoded = MigrationMessage::decode(event);
    if (!decoded.ok()) return err(MigrationError::state_failed(decoded.error()));
    m = std::move(decoded).value();
  }
  // Taken out first because dispatch consumes the message, while the bookkeeping after the step
  // still needs the origin.
  const uint64_t o = m ? m->daemon_origin : chunk.value()->daemon_origin;
  Result<MigrationSends, MigrationError> out =
      m ? dispatch(o, std::move(*m), from) : on_snapshot_ready(o, *chunk.value(), from);
  // Only open migrations are watched: a peer naming made-up daemons leaves
  // nothing behind.
  if (orchestrators_.contains(o) || sources_.contains(o) || targets_.contains(o)) {
    // Stamped whatever the step returned; expire_stalled measures its limit from this time.
    progress_.insert(o, clock_.now());
  } else {
    progress_.remove(o);
  }
  return out;
}

// Chooses the step by the position of the body in its variant, so the order of the alternatives is
// part of this switch. Cases 2, 5 and 8 and the default read no content, so the compiler would not
// notice if those were reordered.
Result<MigrationSends, MigrationError> MigrationHandler::dispatch(uint64_t o, MigrationMessage m, NodeId from) {
  switch (m.body.index()) {
    case 0:
      return on_take_snapshot(o, std::get<0>(m.body).target, from);
    case 1: {
      const MigrationMessage::SnapshotReady& r = std::get<1>(m.body);
      // Wraps a decoded chunk in the same view that handle_sends reads from the event, so both
      // ways share one step. The view borrows r.chunk, which `m` keeps alive for the call.
      return on_snapshot_ready(o, MigrationChunkView{o, r.seq_through, r.chunk_index, r.total_chunks, r.chunk}, from);
    }
    case 2:
      return on_restore_complete(o, from);
    case 3:
      return on_replay_complete(o, std::get<3>(m.body), from);
    case 4:
      return on_cutover_notify(o, std::get<4>(m.body).target, from);
    case 5:
      return on_cleanup_complete(o, from);
    case 6:
      return on_failed(o, std::get<6>(m.body).reason, from);
    case 7:
      return on_buffered_events(o, std::move(std::get<7>(m.body)), from);
    case 8:
      return on_activate_target(o, from);
    default:
      return on_activate_ack(o, from);
  }
}

// Leaves chunk runs as they are, so their chunks are made only when a sender takes them, and hands
// the error on as its message() text.
Result<MigrationSends, std::string> MigrationHandler::handle_event(ByteSpan event, NodeId from) {
  Result<MigrationSends, MigrationError> r = handle_sends(event, from);
  if (!r.ok()) return err(r.error().message());
  return std::move(r).value();
}

// Opens a move on the orchestrating node and returns the TakeSnapshot for the source. The rest of
// the move is driven by the answers that come back through handle_sends.
Result<MigrationSends, MigrationError> MigrationHandler::start(uint64_t daemon_origin, NodeId source, NodeId target) {
  auto record = std::make_shared<OrchestratorRecord>();
  record->daemon_origin = daemon_origin;
  record->source_node = source;
  record->target_node = target;
  record->phase_entered = clock_.now();
  // Stays at the start of the move, while phase_entered is set anew with each phase.
  record->started = record->phase_entered;
  // The insertion itself is the test: of two starts for one daemon, the second finds the record in
  // place and is refused.
  if (!orchestrators_.try_insert(daemon_origin, record)) return err(MigrationError::already_migrating(daemon_origin));
  // Watched from the first order on, so a source that never answers is ended by expire_stalled.
  progress_.insert(daemon_origin, clock_.now());
  auto sends = one(source, daemon_origin, MigrationTakeSnapshot{target});
  // An order that could not be encoded must not leave its record behind, or the next start for
  // this daemon would fail with AlreadyMigrating.
  if (!sends.ok()) orchestrators_.remove(daemon_origin);
  return sends;
}

// ---- source ----

Result<MigrationSends, MigrationError> MigrationHandler::on_take_snapshot(uint64_t o, NodeId target, NodeId from) {
  // Comes before the daemon is looked up, so a refused node gets the same answer whether or not
  // the daemon runs here.
  if (!authorized(from)) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogMigration, "refused TakeSnapshot from an unauthorized orchestrator",
                 log_field("from", node_id_text(from)), log_field("origin", node_id_text(o)),
                 log_field("target", node_id_text(target)), log_field("policy", settings_.policy.debug()));
    return one(from, o,
               MigrationMessage::MigrationFailed{state_reason("migration refused: node " + node_id_text(from) +
                                                              " is not an authorized orchestrator for this node")});
  }
  std::shared_ptr<DaemonHost> host = daemons_->get(o);
  if (!host) return err(MigrationError::daemon_not_found(o));
  if (sources_.contains(o)) return err(MigrationError::already_migrating(o));
  {
    // Covers the time from here until the source record is inserted, while the state is being
    // taken. Without the mark, two orders arriving together would both pass the check above and
    // both take a snapshot.
    std::lock_guard hold(snapshotting_lock_);
    if (!snapshotting_.insert(o).second) return err(MigrationError::already_migrating(o));
  }
  // Takes the mark away on every return below. By then the source record stands for the move, or
  // the order has failed and a new one may come.
  struct Unmark {
    MigrationHandler* h;
    uint64_t o;
    ~Unmark() {
      std::lock_guard hold(h->snapshotting_lock_);
      h->snapshotting_.erase(o);
    }
  } unmark{this, o};

  DaemonSnapshot snapshot;
  // Lent by the daemon, or its copy: read where it lies from here on.
  std::shared_ptr<const Bytes> state;
  {
    // State, head, bindings and head payload are read under one hold of the lock, so they describe
    // the same point of the chain. If an event were processed between two reads, the target would
    // restore a state that does not match its head.
    std::lock_guard hold(host->lock);
    if (host->daemon) state = host->daemon->shared_state();
    if (!state && host->daemon) {
      if (std::optional<Bytes> copy = host->daemon->snapshot_state()) {
        state = std::make_shared<const Bytes>(std::move(*copy));
      }
    }
    // Also reached when the host has no daemon object, since neither attempt above runs then.
    if (!state) return err(MigrationError::state_failed("daemon is stateless or snapshot failed"));
    snapshot.entity_id = host->keypair.entity_id();
    // DaemonSnapshot::from_bytes accepts only a head whose sequence equals through_seq, so both
    // are taken from the same head.
    snapshot.through_seq = host->head.sequence;
    snapshot.head = host->head;
    std::vector<ChannelBinding> bindings;
    for (const auto& [key, token] : host->bindings) bindings.push_back(ChannelBinding{key.first, key.second, token});
    if (!bindings.empty()) snapshot.bindings_bytes = encode_bindings(bindings);
    // The head's payload travels so the target extends the chain exactly as
    // this node would have.
    if (host->head.sequence != 0 || !host->head_payload.empty()) snapshot.head_payload = host->head_payload;
  }
  const auto wall = clock_.wall_now().time_since_epoch();
  // A wall clock before its epoch gives 0; the cast alone would turn the negative count into a
  // huge unsigned one.
  snapshot.created_at_ns =
      wall.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());

  auto record = std::make_shared<SourceRecord>();
  record->daemon_origin = o;
  record->target = target;
  record->orchestrator = from;
  record->started = clock_.now();
  // From here the record stands for the move, and buffer_source_event can start holding events.
  // The failures of sealing, framing and counting below remove it again so that a later order is
  // not refused.
  if (!sources_.try_insert(o, record)) return err(MigrationError::already_migrating(o));

  // An envelope only for a target this node chose or trusts: a target a
  // peer picked would otherwise receive the daemon's secret.
  const bool trusted_target =
      from == settings_.local || (std::holds_alternative<PeerScope::Allowlist>(settings_.policy.scope) &&
                                  std::get<PeerScope::Allowlist>(settings_.policy.scope).nodes.contains(target));
  // With no key for the target or no keypair here, the snapshot leaves without an envelope and the
  // target has to use its own fallback identity. Only a seal that was tried and failed ends the
  // move.
  if (trusted_target && hooks_.target_key) {
    std::optional<ByteArray<32>> key = hooks_.target_key(target);
    std::optional<EntityKeypair> keypair = key ? daemons_->keypair(o) : std::nullopt;
    if (key && keypair) {
      Result<IdentityEnvelope, EnvelopeError> sealed =
          IdentityEnvelope::seal(*keypair, *key, migration_envelope_binding(o, snapshot.through_seq, target));
      if (!sealed.ok()) {
        const MigrationError e = MigrationError::state_failed("identity envelope seal failed for daemon " +
                                                              node_id_text(o) + ": " + sealed.error().message());
        sources_.remove(o);
        return one(from, o, MigrationMessage::MigrationFailed{state_reason("identity envelope seal failed: " +
                                                                           e.message())});
      }
      snapshot.identity_envelope = std::move(sealed).value();
    }
  }

  // Chunked where the state lies.
  Result<DaemonSnapshot::Frame, std::string> frame = snapshot.frame(state->size());
  // frame() refuses a state or bindings length that does not fit the format's u32 fields.
  if (!frame.ok()) {
    sources_.remove(o);
    return one(from, o, MigrationMessage::MigrationFailed{state_reason("snapshot serialization failed: " +
                                                                       frame.error())});
  }
  // The encoding as three spans in wire order, without joining them: the state in the middle is
  // still the daemon's own buffer or its single copy.
  const ByteSpan parts[] = {frame.value().before, *state, frame.value().after};
  const uint64_t size = parts[0].size() + parts[1].size() + parts[2].size();
  Result<uint32_t, SnapshotTooLarge> total = snapshot_chunk_count(size);
  if (!total.ok()) {
    sources_.remove(o);
    return err(MigrationError::snapshot_too_large(total.error().size, total.error().max));
  }
  {
    std::lock_guard hold(record->lock);
    record->snapshot_bytes = size;
    record->total_chunks = total.value();
  }
  // Moves the frame into the run, so it may be called only once, and `frame` must not be used
  // afterwards. Both uses below leave the function or the loop right after it.
  auto run_from = [&](uint32_t first, std::weak_ptr<OrchestratorRecord> passing) {
    return std::make_shared<SnapshotChunkRun>(o, snapshot.through_seq, first, total.value(),
                                              std::move(frame).value(), state, record, std::move(passing));
  };
  // To the orchestrator elsewhere, as the stream takes them.
  if (from != settings_.local) return MigrationSends{MigrationSend{from, {}, run_from(0, {})}};

  // This node orchestrates too: its chunks are taken here rather than as
  // loopbacks, which are bounded per message. Past the first (which the
  // orchestrator checks), chunks for a target elsewhere leave as the stream
  // takes them.
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  // Without an orchestrator record the target is taken to be this node, and the loop below feeds
  // every chunk in here.
  NodeId target_node = settings_.local;
  if (orch) {
    std::lock_guard hold(orch->lock);
    target_node = orch->target_node;
  }
  MigrationSends out;
  // One message serves all rounds and its chunk buffer is refilled each time. That works because
  // on_snapshot_ready copies or encodes what it needs before it returns.
  MigrationMessage message{o, MigrationMessage::SnapshotReady{snapshot.through_seq, 0, total.value(), {}}};
  for (uint32_t i = 0; i < total.value(); ++i) {
    auto& chunk = std::get<MigrationMessage::SnapshotReady>(message.body);
    chunk.chunk_index = i;
    fill_snapshot_chunk(parts, i, chunk.chunk);
    // Goes through the same step as a chunk received from another node, so the first-chunk check,
    // the phase change and the counts are the same. When the target is this node, the last chunk
    // also restores the daemon inside this call.
    auto taken = on_snapshot_ready(
        o, MigrationChunkView{o, chunk.seq_through, chunk.chunk_index, chunk.total_chunks, chunk.chunk}, from);
    if (!taken.ok()) return err(taken.error());
    for (MigrationSend& s : taken.value()) out.push_back(std::move(s));
    // Five chunks for a target elsewhere give two sends: chunk 0 as a finished message, and one
    // run that makes chunks 1 to 4.
    if (i == 0 && orch && target_node != settings_.local && total.value() > 1) {
      out.push_back(MigrationSend{target_node, {}, run_from(1, orch)});
      break;
    }
  }
  return out;
}

// Holds an event that arrives for the daemon while its snapshot is on the way. on_cutover_notify
// later sends the held events towards the target, which replays them on top of the snapshot.
Status<MigrationError> MigrationHandler::buffer_source_event(uint64_t o, BufferedEvent event) {
  std::shared_ptr<SourceRecord> record = source_record(o);
  if (!record) return err(MigrationError::daemon_not_found(o));
  std::lock_guard hold(record->lock);
  // The buffer has been taken by this phase, so an event added now would never be sent. The
  // refusal tells the caller to deal with it another way.
  if (record->phase == MigrationPhase::Cutover) {
    return err(MigrationError::wrong_phase(MigrationPhase::Snapshot, MigrationPhase::Cutover));
  }
  if (event.payload.size() > kMaxBufferedEventPayload) {
    return err(MigrationError::state_failed("buffered event payload " + std::to_string(event.payload.size()) +
                                            " exceeds per-event cap " + std::to_string(kMaxBufferedEventPayload)));
  }
  // Either limit may be reached exactly but not passed: the count is tested before the event is
  // added, the bytes with the event included.
  if (record->buffered.size() >= kMaxMigrationBufferedEvents ||
      record->buffered_bytes + event.payload.size() > kMaxMigrationBufferedBytes) {
    return err(MigrationError::buffer_full(record->buffered.size(), record->buffered_bytes));
  }
  record->buffered_bytes += event.payload.size();
  record->buffered.push_back(std::move(event));
  return {};
}

// The source lets go of the daemon. It takes the buffered events, sends them towards the target,
// unregisters the daemon and reports CleanupComplete. That report comes last in the answer because
// it makes the orchestrator order the activation, and the target should have the events by then.
Result<MigrationSends, MigrationError> MigrationHandler::on_cutover_notify(uint64_t o, NodeId target, NodeId from) {
  (void)target;
  // Only the orchestrator that ordered the snapshot may make this node drop
  // the daemon.
  std::shared_ptr<SourceRecord> record = source_record(o);
  if (!record) return err(MigrationError::daemon_not_found(o));
  std::vector<BufferedEvent> events;
  NodeId dest = 0;
  {
    std::lock_guard hold(record->lock);
    if (from != record->orchestrator) return err(MigrationError::wrong_peer(o, from, record->orchestrator));
    // Set under the same lock that buffer_source_event takes, so an event is either in the vector
    // moved out here or refused. None can slip in between.
    record->phase = MigrationPhase::Cutover;
    events = std::move(record->buffered);
    // A moved-from vector has no promised content, so it is emptied explicitly together with its
    // byte count.
    record->buffered.clear();
    record->buffered_bytes = 0;
    dest = record->orchestrator;
  }
  // When this node orchestrates too, its record moves on at once. The CleanupComplete sent below
  // then finds the phase already Complete and still goes on to order the activation.
  if (std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o)) {
    std::lock_guard hold(orch->lock);
    advance(orch->phase, orch->phase_entered, MigrationPhase::Cutover, MigrationPhase::Complete, clock_.now());
    orch->step = 5;
  }
  MigrationSends out;
  // The target may not know this node: the orchestrator passes them on.
  if (dest == settings_.local) {
    MigrationSends batches;
    ZEV_TRY(push_events(batches, dest, o, std::move(events)));
    for (const MigrationSend& b : batches) {
      // Runs the orchestrator's step on each batch right here: the result is a forwarded batch for
      // a target elsewhere, or the replay answer of a target on this node. The handler is entered
      // again, so no record lock may be held at this point.
      ZEV_TRY_ASSIGN(MigrationSends passed, handle(b.message, dest));
      for (MigrationSend& s : passed) out.push_back(std::move(s));
    }
  } else {
    ZEV_TRY(push_events(out, dest, o, std::move(events)));
  }
  // Called while the source record and the daemon's registration are both still in place.
  if (hooks_.on_cutover) hooks_.on_cutover(o);
  // Once this function's own reference is gone as well, a chunk run still watching the record
  // stops.
  sources_.remove(o);
  (void)daemons_->unregister(o);
  ZEV_TRY(push(out, dest, o, MigrationMessage::CleanupComplete{}));
  return out;
}

// ---- orchestrator ----

Result<MigrationSends, MigrationError> MigrationHandler::on_snapshot_ready(uint64_t o,
                                                                          const MigrationChunkView& chunk,
                                                                          NodeId from) {
  // First settles who may send this chunk: the source in the orchestrator's record, else the
  // principal of a daemon already restored here, else the orchestrator named by the factory
  // registration. The comparison is made only when one of these gives a node.
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  std::optional<NodeId> expected;
  NodeId target_node = 0;
  NodeId source_node = 0;
  if (orch) {
    std::lock_guard hold(orch->lock);
    expected = orch->source_node;
    target_node = orch->target_node;
    source_node = orch->source_node;
  } else if (std::optional<NodeId> principal = target_principal(o)) {
    expected = principal;
  } else {
    expected = factories_->with(o, [](const DaemonFactoryRegistration& r) { return r.orchestrator; }).value_or(
        std::nullopt);
  }
  if (expected && from != *expected) return err(MigrationError::wrong_peer(o, from, *expected));

  // No orchestrator record, so this node is only the target. The sender counts as both principal
  // and source, and RestoreComplete or a failure goes back to it.
  if (!orch) return target_chunk(o, chunk, from, from);

  Result<std::optional<DaemonSnapshot>, std::string> checked = check_first_chunk(o, chunk);
  const bool forwarding = target_node != settings_.local;
  if (!checked.ok()) {
    if (forwarding) return err(MigrationError::state_failed(checked.error()));
    // Not refused here when this node is also the target: on_complete_snapshot parses the whole
    // encoding once the last chunk is in and fails the move then.
    ZEV_LOG_DEBUG(kLogMigration, "on_snapshot_ready (local target): ignored", log_field("e", checked.error()),
                  log_field("origin", node_id_text(o)));
  } else if (chunk.chunk_index == 0) {
    std::lock_guard hold(orch->lock);
    // A repeated first chunk neither replaces the snapshot kept nor sets a later phase back.
    if (orch->phase == MigrationPhase::Snapshot) {
      if (checked.value()) {
        const OriginHash computed = checked.value()->entity_id.origin_hash();
        if (computed != o) {
          const std::string text =
              "snapshot origin " + node_id_text(computed) + " does not match daemon " + node_id_text(o);
          if (forwarding) return err(MigrationError::state_failed(text));
        } else {
          orch->snapshot = std::move(checked.value());
        }
      }
      orch->phase = MigrationPhase::Transfer;
      orch->phase_entered = clock_.now();
    }
    // Takes the larger value, so a first chunk that comes again cannot lower a step already
    // reached.
    orch->step = std::max<uint8_t>(orch->step, 1);
  }
  {
    std::lock_guard hold(orch->lock);
    // Counts only the chunk that is next in order. With two passed, chunk 2 is counted, while a
    // repeat of chunk 1 or an early chunk 3 leaves the figures alone; all of them are still handed
    // on below.
    if (chunk.chunk_index == orch->chunks_passed && chunk.chunk_index < chunk.total_chunks) {
      ++orch->chunks_passed;
      orch->total_chunks = chunk.total_chunks;
      orch->chunk_bytes += chunk.chunk.size();
    }
  }
  if (forwarding) {
    // Encoded anew from the view for the target, which puts the chunks together itself; the
    // forwarding node keeps no chunk bytes.
    Result<Bytes, std::string> bytes = chunk.encode();
    if (!bytes.ok()) return err(MigrationError::state_failed(bytes.error()));
    return MigrationSends{MigrationSend{target_node, std::move(bytes).value()}};
  }
  // This node orchestrates and receives: it is the principal itself.
  return target_chunk(o, chunk, settings_.local, source_node);
}

Result<MigrationSends, MigrationError> MigrationHandler::on_restore_complete(uint64_t o, NodeId from) {
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  if (!orch) return err(MigrationError::daemon_not_found(o));
  {
    std::lock_guard hold(orch->lock);
    if (from != orch->target_node) return err(MigrationError::wrong_peer(o, from, orch->target_node));
    const Instant now = clock_.now();
    // Transfer becomes Restore and Restore becomes Replay in one go, both stamped with the same
    // time. A record already in Replay or later matches neither call, so a repeated
    // RestoreComplete does not move the phase.
    advance(orch->phase, orch->phase_entered, MigrationPhase::Transfer, MigrationPhase::Restore, now);
    advance(orch->phase, orch->phase_entered, MigrationPhase::Restore, MigrationPhase::Replay, now);
    orch->step = 2;
  }
  // Empty, because the source holds its buffered events until the cutover. The batch still
  // matters: the target answers it with ReplayComplete, and that answer orders the cutover.
  return one(from, o, MigrationMessage::BufferedEvents{});
}

Result<MigrationSends, MigrationError> MigrationHandler::on_replay_complete(uint64_t o,
                                                                           const MigrationMessage::ReplayComplete& m,
                                                                           NodeId from) {
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  if (!orch) return err(MigrationError::daemon_not_found(o));
  NodeId source = 0;
  NodeId target = 0;
  {
    std::lock_guard hold(orch->lock);
    if (from != orch->target_node) return err(MigrationError::wrong_peer(o, from, orch->target_node));
    // A disagreement is only logged. Both the head and the sequence recorded below come from
    // target_head, not from replayed_seq.
    if (m.target_head.sequence != m.replayed_seq) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kLogMigration,
                   "on_replay_complete: target_head.sequence disagrees with replayed_seq; using target_head as-is "
                   "but the continuity proof anchor may not match the post-replay chain head",
                   log_field("daemon_origin", node_id_text(o)), log_field("head_seq", m.target_head.sequence),
                   log_field("replayed_seq", m.replayed_seq));
    }
    orch->target_head = m.target_head;
    orch->target_seq = m.target_head.sequence;
    // Keeps step 5 if a late answer arrives after the source has cleaned up.
    orch->step = std::max<uint8_t>(orch->step, 4);
    // The target also answers the source's own events after the cutover:
    // only the first answer orders it.
    if (orch->phase != MigrationPhase::Replay) return MigrationSends{};
    // Changed under the same lock as the test above, so of two answers arriving together only one
    // orders the cutover. An abort that set the phase to Complete first is caught by the same
    // test.
    orch->phase = MigrationPhase::Cutover;
    orch->phase_entered = clock_.now();
    source = orch->source_node;
    target = orch->target_node;
  }
  return one(source, o, MigrationMessage::CutoverNotify{target});
}

Result<MigrationSends, MigrationError> MigrationHandler::on_cleanup_complete(uint64_t o, NodeId from) {
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  if (!orch) return err(MigrationError::daemon_not_found(o));
  NodeId target = 0;
  {
    std::lock_guard hold(orch->lock);
    // Only the source can say that it has dropped the daemon, and the activation below rests on
    // that statement.
    if (from != orch->source_node) return err(MigrationError::wrong_peer(o, from, orch->source_node));
    // Has no effect when this node is also the source, since on_cutover_notify already moved the
    // phase on.
    advance(orch->phase, orch->phase_entered, MigrationPhase::Cutover, MigrationPhase::Complete, clock_.now());
    orch->step = 5;
    target = orch->target_node;
  }
  // The activation is ordered only from here, after the source has let go, so that the daemon is
  // not active on both nodes.
  return one(target, o, MigrationMessage::ActivateTarget{});
}

Result<MigrationSends, MigrationError> MigrationHandler::on_activate_ack(uint64_t o, NodeId from) {
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  if (!orch) return err(MigrationError::daemon_not_found(o));
  {
    std::lock_guard hold(orch->lock);
    if (from != orch->target_node) return err(MigrationError::wrong_peer(o, from, orch->target_node));
  }
  // Closes the orchestrator's side. A second acknowledgement finds no record and is answered with
  // daemon_not_found.
  orchestrators_.remove(o);
  // handle_sends puts the entry back after this step if the node still holds another role in the
  // move.
  progress_.remove(o);
  return MigrationSends{};
}

Result<MigrationSends, MigrationError> MigrationHandler::on_failed(uint64_t o, const MigrationFailureReason& reason,
                                                                   NodeId from) {
  // Gathers the nodes that this node's roles deal with in this move; a failure must come from one
  // of them. The record locks are taken one after another, never two at once.
  std::vector<NodeId> principals;
  bool any = false;
  if (std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o)) {
    any = true;
    std::lock_guard hold(orch->lock);
    principals.push_back(orch->source_node);
    principals.push_back(orch->target_node);
  }
  if (std::shared_ptr<SourceRecord> src = source_record(o)) {
    any = true;
    std::lock_guard hold(src->lock);
    principals.push_back(src->orchestrator);
  }
  if (std::shared_ptr<TargetRecord> tgt = target_record(o)) {
    any = true;
    std::lock_guard hold(tgt->lock);
    principals.push_back(tgt->principal);
  }
  if (any && std::find(principals.begin(), principals.end(), from) == principals.end()) {
    // `any` is set only where at least one node is added, so front() exists.
    return err(MigrationError::wrong_peer(o, from, principals.front()));
  }
  if (hooks_.on_failed) hooks_.on_failed(o, reason);
  // A host restored here goes as well, whatever the phase. peer_lost and expire_stalled instead
  // ask keeps_restored_host first.
  end_migration(o, reason, false);
  return MigrationSends{};
}

// ---- target ----

std::optional<NodeId> MigrationHandler::target_principal(uint64_t o) const {
  // A target record exists from the restore to the activation. Before the last chunk the result is
  // empty, and callers fall back on another node.
  if (std::shared_ptr<TargetRecord> r = target_record(o)) {
    std::lock_guard hold(r->lock);
    return r->principal;
  }
  return std::nullopt;
}

Result<MigrationSends, MigrationError> MigrationHandler::target_chunk(uint64_t o,
                                                                     const MigrationChunkView& chunk,
                                                                     NodeId principal, NodeId source) {
  // A peer cannot make this node hold bytes for a daemon it would never
  // take.
  if (!targets_.contains(o) && !factories_->with(o, [](const DaemonFactoryRegistration&) { return true; })) {
    return fail_on_target(o, plain_reason(MigrationFailureReason::Kind::NoFactory), principal);
  }
  // The cap covers all daemons together and may be met exactly: with a cap of 100 and 95 pending,
  // a chunk of 5 passes and one of 6 does not. A refusal also drops this daemon's own partial
  // snapshot, which gives its room back.
  const size_t pending = reassembly_.pending_bytes();
  if (pending + chunk.chunk.size() > settings_.pending_cap) {
    return fail_on_target(o,
                          state_reason("snapshot reassembly refused: " + std::to_string(pending) +
                                       " bytes pending over all daemons, cap " +
                                       std::to_string(settings_.pending_cap)),
                          principal);
  }
  // Read before accept_chunk, because the entry is gone once the last chunk completes the
  // snapshot. For the very first chunk there is no entry yet, so the present time is the right
  // one.
  const Instant first_chunk = reassembly_.started(o, chunk.seq_through).value_or(clock_.now());
  // Copied once, from the message straight to where the snapshot is put
  // back together.
  auto accepted =
      reassembly_.accept_chunk(o, chunk.seq_through, chunk.chunk_index, chunk.total_chunks, chunk.chunk, source);
  // Returned as an error to the caller; unlike the refusals above, no MigrationFailed is built and
  // nothing is dropped here.
  if (!accepted.ok()) return err(MigrationError::state_failed("snapshot reassembly failed: " + accepted.error().debug()));
  // Chunks are still missing, so there is nothing to answer yet.
  if (!accepted.value()) return MigrationSends{};
  return on_complete_snapshot(o, chunk.seq_through, std::move(*accepted.value()), principal, source, first_chunk);
}

Result<MigrationSends, MigrationError> MigrationHandler::on_complete_snapshot(uint64_t o, uint64_t seq_through,
                                                                             SnapshotBytes bytes, NodeId principal,
                                                                             NodeId source, Instant first_chunk) {
  // Taken first, as from_bytes consumes the buffers.
  const uint64_t snapshot_bytes = bytes.size();
  std::optional<DaemonSnapshot> snapshot = DaemonSnapshot::from_bytes(std::move(bytes));
  if (!snapshot) return fail_on_target(o, state_reason("failed to parse snapshot bytes on target"), principal);
  // The daemon was already restored here, so this is a repeat. The recorded principal gets
  // RestoreComplete again and the host is left alone; restoring once more would undo the events
  // replayed since.
  if (std::optional<NodeId> recorded = target_principal(o)) {
    return one(*recorded, o, MigrationMessage::RestoreComplete{seq_through});
  }
  // A node that sets no `ready` hook counts as ready.
  if (hooks_.ready && !hooks_.ready()) {
    return fail_on_target(o, plain_reason(MigrationFailureReason::Kind::NotReady), principal);
  }
  // Copies of the few fields needed, so nothing of the registry's entry is used after with() has
  // returned, while the envelope is opened and the daemon restored.
  struct Registration {
    std::shared_ptr<DaemonFactory> factory;
    std::optional<NodeId> orchestrator;
    EntityKeypairHandle fallback;
  };
  std::optional<Registration> registration = factories_->with(o, [](const DaemonFactoryRegistration& r) {
    return Registration{r.factory, r.orchestrator, r.fallback_identity};
  });
  // Tested again although target_chunk looked already: the factory may have been unregistered in
  // the meantime.
  if (!registration) return fail_on_target(o, plain_reason(MigrationFailureReason::Kind::NoFactory), principal);

  std::optional<EntityKeypair> identity;
  std::string inner;
  // Chooses the identity. With an envelope and a hook to open it, only the envelope counts and a
  // failure is final. Otherwise a clone of the fallback keypair is used, which includes an
  // envelope that this node has no hook for. With neither, the restore is refused.
  if (hooks_.unseal_snapshot && snapshot->identity_envelope) {
    // A keypair provisioned in advance fixes which entity the envelope must contain; without one,
    // the entity named by the snapshot is expected.
    const EntityId expected = registration->fallback ? registration->fallback->entity_id() : snapshot->entity_id;
    auto opened = hooks_.unseal_snapshot(*snapshot, migration_envelope_binding(o, snapshot->through_seq,
                                                                               settings_.local),
                                         expected);
    if (!opened.ok()) {
      inner = opened.error();
    } else if (!opened.value()) {
      inner =
          "identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) \u2014 refusing to fall "
          "back to the pre-provisioned keypair; a present envelope mandates envelope-sourced identity transport";
    } else {
      identity = std::move(*opened.value());
    }
  } else if (registration->fallback) {
    identity = registration->fallback->clone();
  } else {
    inner = "placeholder factory registered but snapshot has no identity envelope (and no local fallback keypair "
            "available)";
  }
  // Each branch that found no identity left its reason in `inner`, so this one test serves them
  // all.
  if (!identity) return fail_on_target(o, state_reason("identity envelope open failed: " + inner), principal);

  // Consumes the snapshot and the identity, so neither may be read after this call.
  Status<MigrationError> restored = restore_daemon_host(
      *daemons_, targets_, clock_,
      DaemonRestore{std::move(*snapshot), o, source, principal, std::move(*identity), registration->factory,
                    registration->orchestrator, registration->fallback});
  if (!restored.ok()) {
    return fail_on_target(o, state_reason("restore_snapshot failed: " + restored.error().debug()), principal);
  }
  // Looked up again, and null if the move was ended meanwhile; the figures are then simply not
  // recorded.
  if (std::shared_ptr<TargetRecord> record = target_record(o)) {
    std::lock_guard hold(record->lock);
    record->snapshot_bytes = snapshot_bytes;
    record->first_chunk = first_chunk;
  }
  if (hooks_.on_restored) hooks_.on_restored(o);
  return one(principal, o, MigrationMessage::RestoreComplete{seq_through});
}

// Gives up the target's side and returns the MigrationFailed to send. It is an ordinary answer
// rather than an error, so the callers return it directly and the principal hears the reason.
MigrationSends MigrationHandler::fail_on_target(uint64_t o, MigrationFailureReason reason, NodeId principal) {
  ZEV_LOG_COUNTED(LogLevel::Warn, kLogMigration, "migration failed on target", log_field("daemon_origin", node_id_text(o)),
               log_field("reason", reason.display()));
  // Read before remove_target_state, which removes the record that the principal comes from.
  const NodeId to = target_principal(o).value_or(principal);
  reassembly_.drop(o);
  remove_target_state(o, false);
  MigrationSends out;
  (void)push(out, to, o, MigrationMessage::MigrationFailed{std::move(reason)});
  return out;
}

// Ends the target's record. With keep_host the restored daemon stays registered and is remembered
// as activated, so a late BufferedEvents or ActivateTarget from the principal still gets an
// answer. Without it, the host and the memory both go.
void MigrationHandler::remove_target_state(uint64_t o, bool keep_host) {
  std::optional<std::shared_ptr<TargetRecord>> record = targets_.remove(o);
  {
    std::lock_guard hold(answered_lock_);
    replay_answered_.erase(o);
  }
  if (!record) {
    // Without a record there is no open restore to undo: a daemon running here stays registered,
    // and only the remembered activation is forgotten.
    activated_.remove(o);
    return;
  }
  if (keep_host) {
    std::lock_guard hold((*record)->lock);
    activated_.insert(o, ActivatedDaemon{(*record)->principal, (*record)->replayed_seq, clock_.now()});
    return;
  }
  activated_.remove(o);
  // Only a host this migration restored: a daemon this node already ran is
  // not a peer's to remove.
  (void)daemons_->unregister(o);
}

// Applies the unbroken run of events that follows replayed_seq; the caller holds the record's
// lock. With replayed_seq 10 and events 9, 11, 12 and 14 buffered, it applies 11 and 12, discards
// 9, leaves 14 waiting and returns 12.
Result<uint64_t, MigrationError> MigrationHandler::replay_buffered(TargetRecord& record) {
  const uint64_t o = record.daemon_origin;
  std::vector<BufferedEvent> taken;
  for (uint64_t next = record.replayed_seq + 1;; ++next) {
    auto it = record.buffer.find(next);
    if (it == record.buffer.end()) break;
    taken.push_back(std::move(it->second));
    record.buffer.erase(it);
    // Without this stop the counter would wrap to 0 and start again at the lowest sequences.
    if (next == UINT64_MAX) break;
  }
  // Events up to replayed_seq are already part of the state, and applying them again would count
  // them twice.
  record.buffer.erase(record.buffer.begin(), record.buffer.upper_bound(record.replayed_seq));

  size_t applied = 0;
  std::optional<DaemonHostError> failure;
  for (const BufferedEvent& event : taken) {
    std::shared_ptr<DaemonHost> host = daemons_->get(o);
    if (!host) {
      failure = DaemonHostError::not_found(o);
      break;
    }
    // Taken while the caller holds the record's lock. Record before host is the order to keep; the
    // reverse order elsewhere could deadlock.
    std::lock_guard hold(host->lock);
    // The daemon may have been unregistered or replaced between the lookup and the lock. An event
    // given to the old host would be lost with it, so the identity is compared once the lock is
    // held.
    if (daemons_->get(o) != host) {
      failure = DaemonHostError::stale(o);
      break;
    }
    // An origin not seen before enters the horizon at 0. This comes before the event is processed,
    // so the links of its outputs already include the origin in their horizon word.
    uint64_t& seen = host->horizon[event.link.origin_hash];
    if (event.link.sequence > seen) {
      seen = event.link.sequence;
      ++host->horizon_advances;
    }
    if (!host->daemon) {
      failure = DaemonHostError::not_found(o);
      break;
    }
    Result<std::vector<Bytes>, DaemonHostError> outputs = host->daemon->process(event);
    if (!outputs.ok()) {
      ++host->events_failed;
      failure = outputs.error();
      break;
    }
    ++host->events_processed;
    for (Bytes& out : outputs.value()) {
      // head_payload must still be that of the previous head here, because the new link's parent
      // hash covers it. Only afterwards does the output take its place; swapping the two lines
      // would break the chain.
      host->head = next_chain_link(host->head, host->head_payload, horizon_bloom(host->horizon));
      host->head_payload = std::move(out);
      ++host->outputs;
    }
    ++applied;
  }
  // Also set when a later event failed, so the events already applied are not run again. If 12
  // fails out of 11, 12 and 13, replayed_seq becomes 11, and 12 and 13 go back.
  if (applied > 0) record.replayed_seq = taken[applied - 1].link.sequence;
  if (!failure) return record.replayed_seq;
  // Put back what was not applied; its bytes were counted when it came in.
  for (size_t i = applied; i < taken.size(); ++i) {
    const uint64_t seq = taken[i].link.sequence;
    // The map is keyed by sequence, so the next call finds these events where they were and tries
    // them again in order.
    record.buffer.insert_or_assign(seq, std::move(taken[i]));
  }
  return err(MigrationError::state_failed(failure->message()));
}

Result<MigrationSends, MigrationError> MigrationHandler::on_buffered_events(uint64_t o,
                                                                           MigrationMessage::BufferedEvents m,
                                                                           NodeId from) {
  // The source's events reach the orchestrator, which passes them on to a
  // target the source may not know.
  if (std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o)) {
    NodeId source = 0;
    NodeId target = 0;
    {
      std::lock_guard hold(orch->lock);
      source = orch->source_node;
      target = orch->target_node;
    }
    // Only events from the source are passed on. Any other sender falls through to this node's own
    // target role.
    if (target != settings_.local && from == source) return one(target, o, std::move(m));
  }

  std::shared_ptr<TargetRecord> record = target_record(o);
  if (!record) {
    // The target record ends with the activation. A late batch from the same principal is then
    // answered from the remembered replay point and the host's present head.
    std::optional<ActivatedDaemon> done = activated_.get(o);
    if (!done) return err(MigrationError::daemon_not_found(o));
    if (from != done->principal) return err(MigrationError::wrong_peer(o, from, done->principal));
    std::shared_ptr<DaemonHost> host = daemons_->get(o);
    if (!host) return err(MigrationError::state_failed("host_head_link(" + node_id_text(o) + "): NotFound(" +
                                                       std::to_string(o) + ")"));
    CausalLink head;
    {
      std::lock_guard hold(host->lock);
      head = host->head;
    }
    return one(done->principal, o, MigrationMessage::ReplayComplete{done->replayed_seq, head});
  }

  NodeId principal = 0;
  uint64_t replayed = 0;
  {
    std::lock_guard hold(record->lock);
    principal = record->principal;
    if (from != record->principal && from != record->source) {
      return err(MigrationError::wrong_peer(o, from, record->principal));
    }
    // Once the activation has set Cutover, no more events are taken; the answer below just repeats
    // how far the replay got.
    if (record->phase != MigrationPhase::Cutover) {
      // Stamped on entering Replay only, not with every batch.
      if (record->phase != MigrationPhase::Replay) record->phase_entered = clock_.now();
      record->phase = MigrationPhase::Replay;
      for (BufferedEvent& e : m.events) {
        // Read before the event is moved into the buffer.
        const uint64_t len = e.payload.size();
        // Tested for each event, before looking for a duplicate: a full buffer refuses a
        // replacement too, and the events of this batch taken before the refusal stay buffered.
        if (record->buffer.size() >= kMaxMigrationBufferedEvents ||
            record->buffered_bytes + len > kMaxMigrationBufferedBytes) {
          return err(MigrationError::buffer_full(record->buffer.size(), record->buffered_bytes));
        }
        auto it = record->buffer.find(e.link.sequence);
        if (it != record->buffer.end()) {
          // A second event with the same sequence replaces the first, whose bytes come off the
          // count. With 500 counted, replacing a payload of 100 by one of 40 gives 400 and then
          // 440. The minimum keeps the unsigned count from going below zero.
          record->buffered_bytes -= std::min<uint64_t>(record->buffered_bytes, it->second.payload.size());
          it->second = std::move(e);
        } else {
          record->buffer.emplace(e.link.sequence, std::move(e));
        }
        record->buffered_bytes = saturating_add(record->buffered_bytes, len);
      }
      // A failure returns here, before ReplayComplete is built, so no cutover is ordered on the
      // strength of a broken replay.
      ZEV_TRY(replay_buffered(*record));
    }
    replayed = record->replayed_seq;
  }
  std::shared_ptr<DaemonHost> host = daemons_->get(o);
  if (!host) {
    return err(MigrationError::state_failed("host_head_link(" + node_id_text(o) + "): NotFound(" +
                                            std::to_string(o) + ")"));
  }
  CausalLink head;
  {
    std::lock_guard hold(host->lock);
    // The head of a host that was replaced after the lookup would describe a chain no longer
    // running here.
    if (daemons_->get(o) != host) {
      return err(MigrationError::state_failed("host_head_link(" + node_id_text(o) + "): Stale(" +
                                              std::to_string(o) + ")"));
    }
    head = host->head;
  }
  {
    // Marked before the answer leaves. Once the orchestrator has it, the source may be told to
    // drop the daemon, and from then on keeps_restored_host must answer yes for this node.
    std::lock_guard hold(answered_lock_);
    replay_answered_.insert(o);
  }
  return one(principal, o, MigrationMessage::ReplayComplete{replayed, head});
}

Result<MigrationSends, MigrationError> MigrationHandler::on_activate_target(uint64_t o, NodeId from) {
  std::shared_ptr<TargetRecord> record = target_record(o);
  // A first order finds the open record. A repeated one finds the remembered activation instead
  // and gets the same ActivateAck again.
  std::optional<ActivatedDaemon> done = record ? std::nullopt : activated_.get(o);
  if (!record && !done) return err(MigrationError::daemon_not_found(o));
  NodeId principal = 0;
  uint64_t replayed = 0;
  if (record) {
    std::lock_guard hold(record->lock);
    principal = record->principal;
    if (from != principal) return err(MigrationError::wrong_peer(o, from, principal));
    // One more try before the host goes live, for events that an earlier failed replay put back.
    ZEV_TRY(replay_buffered(*record));
    // Activating past a gap would lose the missing events for good.
    if (!record->buffer.empty()) {
      // With events applied up to 12 and 14 still buffered, the order is refused and 13 is named
      // as missing.
      return err(MigrationError::state_failed("events buffered past a gap: sequence " +
                                              std::to_string(record->replayed_seq + 1) + " missing"));
    }
    // From here on_buffered_events takes no more events for this record.
    record->phase = MigrationPhase::Cutover;
    replayed = record->replayed_seq;
  } else {
    principal = done->principal;
    if (from != principal) return err(MigrationError::wrong_peer(o, from, principal));
    replayed = done->replayed_seq;
  }
  auto sends = one(principal, o, MigrationMessage::ActivateAck{replayed});
  if (record) {
    // Removed directly, because remove_target_state without keep_host would unregister the daemon
    // that has just gone live.
    targets_.remove(o);
    // Lets a repeated order be answered with the same sequence if the acknowledgement did not
    // arrive.
    activated_.insert(o, ActivatedDaemon{principal, replayed, clock_.now()});
    // The registration is used up: a later snapshot of this daemon is refused with NoFactory until
    // a factory is registered again.
    factories_->unregister(o);
    std::lock_guard hold(answered_lock_);
    replay_answered_.erase(o);
  }
  progress_.remove(o);
  return sends;
}

// ---- ending ----

void MigrationHandler::end_migration(uint64_t o, const MigrationFailureReason& reason, bool keep_host) {
  (void)reason;
  // Clears every role this node may hold; for a role it does not hold, the removal finds nothing.
  // Dropping the source record leaves the daemon itself registered, so after a failed move it goes
  // on running at the source.
  sources_.remove(o);
  remove_target_state(o, keep_host);
  orchestrators_.remove(o);
  reassembly_.drop(o);
  progress_.remove(o);
}

// Ends a move from its orchestrator: closes the phase, prepares the failure for the other nodes
// involved and then clears this node's own roles. The returned messages still have to be sent by
// the caller.
Result<MigrationSends, MigrationError> MigrationHandler::abort(uint64_t o) {
  std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(o);
  if (!orch) return err(MigrationError::daemon_not_found(o));
  NodeId source = 0;
  NodeId target = 0;
  {
    std::lock_guard hold(orch->lock);
    // Relies on the phases being declared in the order a move passes through them. From Cutover on
    // the source may already have dropped its daemon, so there is nothing sure to return to.
    if (orch->phase >= MigrationPhase::Cutover) {
      return err(MigrationError::wrong_phase(MigrationPhase::Replay, orch->phase));
    }
    // A ReplayComplete handled meanwhile finds no phase to order a cutover
    // from.
    orch->phase = MigrationPhase::Complete;
    source = orch->source_node;
    target = orch->target_node;
  }
  const MigrationFailureReason reason = state_reason("migration aborted by an administrator");
  MigrationSends out;
  for (NodeId peer : {source, target}) {
    // Source and target can be the same node, and either can be this one. Each other node is told
    // once, and this node not at all, since end_migration below does its part: source 5, target 5
    // and local 1 give one message.
    const bool told = std::any_of(out.begin(), out.end(), [&](const MigrationSend& s) { return s.to == peer; });
    if (peer == settings_.local || told) continue;
    Result<Bytes, std::string> bytes = MigrationMessage{o, MigrationMessage::MigrationFailed{reason}}.encode();
    if (!bytes.ok()) return err(MigrationError::state_failed(bytes.error()));
    out.push_back(MigrationSend{peer, std::move(bytes).value()});
  }
  if (hooks_.on_failed) hooks_.on_failed(o, reason);
  end_migration(o, reason, false);
  return out;
}

void MigrationHandler::peer_lost(NodeId peer) {
  // Collected first, because end_migration removes entries from the maps being walked. A set also
  // ends a move only once when this node holds several roles in it.
  std::set<uint64_t> origins;
  orchestrators_.for_each([&](const uint64_t& o, const std::shared_ptr<OrchestratorRecord>& r) {
    std::lock_guard hold(r->lock);
    if (r->source_node == peer || r->target_node == peer) origins.insert(o);
  });
  sources_.for_each([&](const uint64_t& o, const std::shared_ptr<SourceRecord>& r) {
    std::lock_guard hold(r->lock);
    if (r->orchestrator == peer || r->target == peer) origins.insert(o);
  });
  targets_.for_each([&](const uint64_t& o, const std::shared_ptr<TargetRecord>& r) {
    std::lock_guard hold(r->lock);
    if (r->principal == peer || r->source == peer) origins.insert(o);
  });
  const MigrationFailureReason reason = state_reason("peer " + node_id_text(peer) + " lost");
  // A target that has no record until its last chunk holds the partial
  // snapshot alone: it would otherwise stay, counted against the cap, for
  // the life of the node.
  if (peer != settings_.local) reassembly_.drop_from(peer);
  for (uint64_t o : origins) {
    // A node cannot lose itself, so naming the local node ends no move.
    if (peer == settings_.local) continue;
    // Asked before end_migration, which removes the orchestrator record and the answer mark that
    // this depends on.
    const bool keep = keeps_restored_host(o);
    if (hooks_.on_failed) hooks_.on_failed(o, reason);
    end_migration(o, reason, keep);
  }
}

// Past cutover, or once this target answered the replay, the daemon may
// already run only here: a failure keeps the restored host.
bool MigrationHandler::keeps_restored_host(uint64_t origin) {
  if (std::shared_ptr<OrchestratorRecord> orch = orchestrator_record(origin)) {
    std::lock_guard hold(orch->lock);
    if (orch->phase >= MigrationPhase::Cutover) return true;
  }
  // For a target whose orchestrator is another node, this mark is the only sign that the source
  // may have let go.
  std::lock_guard hold(answered_lock_);
  return replay_answered_.contains(origin);
}

// Ends the moves that have had no message for the stall limit. The handler sets no timer of its
// own, so a stall is noticed only when this is called.
void MigrationHandler::expire_stalled() {
  const Instant now = clock_.now();
  // Listed first, since end_migration removes entries from progress_ itself.
  std::vector<uint64_t> stalled;
  progress_.for_each([&](const uint64_t& o, const Instant& at) {
    if (now - at >= kMigrationStallLimit) stalled.push_back(o);
  });
  // The text spells the limit out, so it has to be changed together with kMigrationStallLimit.
  const MigrationFailureReason reason = state_reason("no progress for 300 s");
  for (uint64_t o : stalled) {
    // The hook hears only of moves in which this node still holds a role; a leftover progress
    // entry is cleared quietly.
    const bool open = orchestrators_.contains(o) || sources_.contains(o) || targets_.contains(o);
    const bool keep = keeps_restored_host(o);
    if (open && hooks_.on_failed) hooks_.on_failed(o, reason);
    end_migration(o, reason, keep);
  }
}

// ---- inspection ----

std::optional<MigrationHandler::OrchestratorView> MigrationHandler::orchestrator(uint64_t o) const {
  // The fields are copied under the record's lock, so they fit together, but the view does not
  // follow the move afterwards.
  std::shared_ptr<OrchestratorRecord> r = orchestrator_record(o);
  if (!r) return std::nullopt;
  std::lock_guard hold(r->lock);
  return OrchestratorView{r->source_node, r->target_node, r->phase, r->step, r->target_head};
}

std::optional<MigrationHandler::TargetView> MigrationHandler::target(uint64_t o) const {
  std::shared_ptr<TargetRecord> r = target_record(o);
  if (!r) return std::nullopt;
  std::lock_guard hold(r->lock);
  return TargetView{r->principal, r->source, r->replayed_seq, r->buffer.size(), r->buffered_bytes, r->phase};
}

std::optional<ActivatedDaemon> MigrationHandler::activated(uint64_t o) const { return activated_.get(o); }

// Remembered activations and partial snapshots do not count, so a target that holds only the first
// chunks of a snapshot still reads as idle. The sizes are read one after another, not at a single
// moment.
bool MigrationHandler::idle() const {
  return orchestrators_.size() == 0 && sources_.size() == 0 && targets_.size() == 0 && progress_.size() == 0;
}

// Puts the handler and its stream sender into the node's migration arm, and does nothing on a node
// without one. With no handler or no runtime the sender stays null, and no prefault function is
// set.
void install_migration_handler(const std::shared_ptr<ZoriNode>& node, std::shared_ptr<MigrationHandler> handler) {
  MigrationArm* arm = migration_arm(*node->dispatch_context().arms);
  if (arm == nullptr) return;
  Runtime* rt = node->dispatch_context().runtime;
  std::shared_ptr<MigrationSender> sender;
  if (handler && rt != nullptr) {
    sender = std::make_shared<MigrationStreamSender>(node, *rt);
    // Off the receive path: a large snapshot's pages are faulted in on a
    // blocking thread while its chunks arrive.
    handler->set_prefault([rt](std::function<void()> job) {
      struct Job final : BlockingJob {
        explicit Job(std::function<void()> f) : fn(std::move(f)) {}
        void run() override { fn(); }
        // A discarded job needs no follow-up: pages that were not prepared are faulted in by the
        // chunk writes themselves.
        void discard(JoinError) override {}
        std::function<void()> fn;
      };
      // The runtime is captured as a bare pointer, so it must outlive the handler's use of this
      // function.
      rt->blocking_pool().submit(std::make_unique<Job>(std::move(job)));
    });
  }
  // The sender first: the handler's first answers already take it.
  arm->slot()->set_sender(std::move(sender));
  arm->slot()->set(std::move(handler));
}

Status<MigrationError> abort_migration(const ZoriNode& node, MigrationHandler& handler, uint64_t daemon_origin) {
  MigrationArm* arm = migration_arm(*node.dispatch_context().arms);
  // Looked at before the handler is touched: otherwise the move would be ended here with no way to
  // tell the other nodes.
  if (arm == nullptr) return err(MigrationError::state_failed("the node has no migration arm"));
  ZEV_TRY_ASSIGN(MigrationSends sends, handler.abort(daemon_origin));
  // Success means that the messages were handed to the arm, not that the peers have received them.
  arm->deliver(std::move(sends));
  return {};
}

Status<MigrationError> start_migration(const ZoriNode& node, MigrationHandler& handler, uint64_t daemon_origin,
                                       NodeId source, NodeId target) {
  MigrationArm* arm = migration_arm(*node.dispatch_context().arms);
  // Tested before start(), which would otherwise open a record whose first order could not be
  // delivered.
  if (arm == nullptr) return err(MigrationError::state_failed("the node has no migration arm"));
  ZEV_TRY_ASSIGN(MigrationSends sends, handler.start(daemon_origin, source, target));
  // Success says only that the order to the source was handed over. How the move goes shows later,
  // through the hooks and the orchestrator's record.
  arm->deliver(std::move(sends));
  return {};
}

}  // namespace zev
