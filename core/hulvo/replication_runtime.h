// The replication runtime of one replicated file: on every tick it sends
// heartbeats, notices a silent leader, runs elections and asks the leader for
// missing entries; between ticks it handles inbound messages one at a time
// (serving requests within the byte budget, applying chunks on the blocking
// pool, skipping ahead, reacting to refusals and disk pressure). A leader's
// runs are read, admitted and sent by one sender task per member, beside
// each other.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hulvo/channel_id.h"
#include "core/hulvo/config.h"
#include "core/hulvo/file.h"
#include "core/hulvo/replication_budget.h"
#include "core/hulvo/replication_coordinator.h"
#include "core/hulvo/replication_message.h"
#include "core/hulvo/replication_placement.h"
#include "core/hulvo/replication_transport.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/lru_cache.h"
#include "platform/task.h"

namespace zev {

// What feeds a runtime: an inbound message, or (none) the end, or (none
// and `appended`) the file's wake for the requests a leader holds, or (none
// and `timer`) a deadline reached: the tick or a run's silence.
struct ReplicationEvent {
  std::optional<ReplicationMessage> message;
  bool appended = false;
  bool timer = false;
};

inline constexpr size_t kReplicationQueue = 1024;
// A leader hands a run's parts to the socket this many at a time (one
// system call for them all). The role is checked before each batch; a batch
// already handed over goes out whole, like a part already in the socket.
inline constexpr size_t kRunPartsPerBatch = 16;
inline constexpr size_t kReplicationControlQueue = 128;

// The requests a leader's sender has yet to answer for one member.
struct RunOutbox;
// The last run a leader's sender read, for the next member asking the same.
class ChunkMemo;

struct ReplicationRuntimeContext {
  HulvoFile file;
  ChannelId channel;
  NodeId self = 0;
  ReplicationConfig config;
  // The nodes holding the channel (this one included when selected): the
  // pinned list, or empty when a placement handle resolves it on every tick.
  std::vector<NodeId> replica_set;
  std::shared_ptr<ReplicationTransport> transport;
  std::shared_ptr<ReplicationCoordinator> coordinator;
  std::shared_ptr<ReplicationCounters> counters;
  Clock* clock = nullptr;
  // Route metric in microseconds (zero for this node, none when unknown).
  std::function<std::optional<uint64_t>(NodeId)> route_metric;
  // Fresh request ids (the operating system's random source by default).
  std::function<std::optional<uint64_t>()> request_id;
  // What one request asks for: a whole answer arrives as back-to-back
  // datagrams, so it must fit what this node's receive buffer holds.
  uint32_t request_budget = kSyncRequestBudget;
  // Dynamic placement: candidacy and the re-resolved set; none for a
  // fixed set.
  std::shared_ptr<PlacementHandle> placement;
};

struct ReplicaPeer {
  Instant last_seen;
  uint64_t tail = 0;
  ReplicaRole role = ReplicaRole::Idle;
};

class ReplicationRuntime {
 public:
  static constexpr uint8_t kMissedHeartbeats = 3;
  static constexpr size_t kOutstandingCapacity = 256;

  explicit ReplicationRuntime(ReplicationRuntimeContext ctx);

  // Start step: the bootstrap move into Replica for a selected node.
  asio::awaitable<void> bootstrap();
  asio::awaitable<void> tick();
  asio::awaitable<void> handle_inbound(ReplicationMessage m);
  // The file's wake: answers the held requests the file has moved past,
  // and arms the wake again for the rest.
  asio::awaitable<void> serve_held();
  // A run that went quiet before its close lost its tail on the way: it is
  // cut short and asked for again (no-op until then).
  asio::awaitable<void> check_quiet();
  // When check_quiet has something to do; none while no run is arriving.
  std::optional<Instant> quiet_deadline() const;
  // One event of the message queue, with the parts of its run queued
  // behind it: false when it ends the runtime.
  asio::awaitable<bool> on_event(ReplicationEvent& e, BoundedReceiver<ReplicationEvent>& messages);
  // Withdraws and leaves the role Idle; what the senders still hold is
  // dropped.
  asio::awaitable<void> finish();
  // Waits until the runs handed to the members' senders are out (or cut
  // short by a lost role).
  asio::awaitable<void> runs_sent();
  // The whole life: bootstrap, ticks every heartbeat_ms and events until a
  // queue closes or delivers the end, then finish. The control queue is read
  // before the tick, the tick before the message queue. `wake` sends into
  // the message queue: the runtime's timed wakes arrive through it (while
  // the runtime runs, the message queue ends by its close, not by the last
  // other sender going).
  asio::awaitable<void> run(BoundedReceiver<ReplicationEvent> control, BoundedReceiver<ReplicationEvent> messages,
                            BoundedSender<ReplicationEvent> wake);

  // Diagnostics and tests.
  std::optional<NodeId> believed_leader() const;
  std::optional<ReplicaPeer> peer(NodeId id) const;
  ReplicaRole role() const { return ctx_.coordinator->role(); }
  // The current replica set.
  std::vector<NodeId> replica_set() const;
  bool candidacy_withdrawn() const { return candidacy_withdrawn_; }
  uint64_t backoff_count(NodeId leader) const;
  const TokenBucket& budget() const { return *budget_; }
  size_t held_requests() const { return held_.size(); }
  const ReplicationRuntimeContext& context() const { return ctx_; }

 private:
  struct RequestKey {
    NodeId leader = 0;
    uint64_t id = 0;
    friend bool operator==(const RequestKey&, const RequestKey&) = default;
    template <class H>
    friend void hash_append(H& h, const RequestKey& k) {
      hash_append(h, k.leader);
      hash_append(h, k.id);
    }
  };
  // A request and the run of responses answering it: its parts arrive in
  // sequence order, then an empty response ends the run.
  struct Pending {
    Instant sent;
    uint64_t before = 0;  // the local tail when it was sent (its since_seq)
    std::optional<uint64_t> next;  // first_seq of the next part, once one applied
    bool followed = false;  // the next request already went out
  };
  struct Backoff {
    std::optional<Instant> deadline;
    uint32_t count = 0;
  };

  Instant now() const { return ctx_.clock->now(); }
  uint64_t local_tail() const { return ctx_.file.state_u64(); }
  uint64_t wall_ms() const;
  bool in_replica_set(NodeId id) const;
  Duration leader_deadline() const;
  void forget_leader();
  // Removes the request; false when unknown or 30 s old.
  bool take_request(NodeId from, uint64_t id);
  // The request a response answers, kept for the rest of its run; none
  // when unknown or 30 s old.
  std::optional<Pending> find_request(NodeId from, uint64_t id);
  void update_request(NodeId from, uint64_t id, uint64_t next);
  void mark_followed(NodeId from, uint64_t id);
  Duration run_silence() const;
  void drop_request(NodeId from, uint64_t id);
  void backoff_record(NodeId leader);
  void backoff_clear(NodeId leader);

  // The move into Replica that starts holding the channel.
  asio::awaitable<void> bootstrap_move();
  // The tick's placement step: candidacy, the re-resolved set and the
  // moves it calls for.
  asio::awaitable<void> place(Instant t);
  // From the local tail, superseding older requests to `leader`; or from
  // `since`, the end of the run `keep` whose close already arrived.
  asio::awaitable<void> send_request(NodeId leader, std::optional<uint64_t> since = std::nullopt,
                                     std::optional<uint64_t> keep = std::nullopt);
  asio::awaitable<void> elect();
  asio::awaitable<void> on_heartbeat(NodeId from, const Heartbeat& h);
  asio::awaitable<void> on_request(NodeId from, const SyncRequest& r);
  // A request that finds nothing new may be held until an append or the
  // next tick; `may_hold` is false when answering a held one. The rest is
  // answered by the member's sender.
  asio::awaitable<void> serve(NodeId from, const SyncRequest& r, bool may_hold);
  // Answers held requests a heartbeat period old (empty, or NotLeader).
  asio::awaitable<void> expire_held(Instant t);
  // Parts of the same run waiting behind `m` join it, so that one apply
  // on the blocking pool takes them all; a message that does not fit is
  // kept for the next turn of the loop.
  void join_parts(ReplicationMessage& m, BoundedReceiver<ReplicationEvent>& messages);
  asio::awaitable<void> on_response(NodeId from, SyncResponse r);
  asio::awaitable<void> on_nack(NodeId from, const SyncNack& n);
  asio::awaitable<void> on_piece(NodeId from, const SyncPiece& p);
  // A request with something to answer goes to the member's sender, which
  // reads, admits and sends its run behind the one it is sending; a request
  // still waiting there was superseded by this one.
  asio::awaitable<void> hand_over(NodeId to, const SyncRequest& r);
  // Whether the last request to `leader` is still being answered: sent, or
  // its last part arrived, within the run silence.
  bool run_arriving(NodeId leader, Instant t);
  // One apply of the run's parts (its first when `first`): the new tail, or
  // none when it failed (logged; skip-ahead and disk pressure handled).
  asio::awaitable<std::optional<uint64_t>> apply_part(NodeId from, SyncResponse r, bool first);
  // The parts held back for one apply, applied now while they are still
  // the believed leader's; none when there were none or the apply failed.
  asio::awaitable<std::optional<uint64_t>> apply_gathered();
  // The new tail after the skip and the chunk's second apply.
  asio::awaitable<std::optional<uint64_t>> skip_ahead(NodeId from, std::shared_ptr<const CatchupChunk> chunk,
                                                      const CatchupError& gap);
  // A run ended (its closing response, or a part that went missing): the
  // applied entries are made durable, then progress decides what follows.
  asio::awaitable<void> end_run(NodeId from, const Pending& run, bool lost);
  // Pushes applied entries to stable storage before they are reported (in
  // the watermark or a heartbeat's tail), after the flush already running.
  asio::awaitable<void> settle();
  // The same without waiting, unless a flush is already running: the
  // watermark follows when it completes.
  void start_flush();
  asio::awaitable<void> disk_pressure(NodeId from, const std::string& detail);
  asio::awaitable<void> send_nack(NodeId to, SyncNack n, const char* failure_line);
  // The apply on the blocking pool; an abnormal end is AppendFailed.
  asio::awaitable<Result<uint64_t, CatchupError>> apply(std::shared_ptr<const CatchupChunk> chunk);
  // After an apply: the watermark covers the new tail only when it is durable
  // (a persistent file's entries wait for settle).
  void applied(uint64_t new_tail);

  ReplicationRuntimeContext ctx_;
  mutable std::mutex members_mu_;
  std::vector<NodeId> members_;
  Instant changed_at_;
  // Set after a disk-pressure withdrawal: no more placement work.
  bool candidacy_withdrawn_ = false;
  mutable std::mutex peers_mu_;
  std::optional<NodeId> believed_leader_;
  std::optional<Instant> last_leader_contact_;
  std::map<NodeId, ReplicaPeer> peers_;
  std::mutex requests_mu_;
  LruCache<RequestKey, Pending> outstanding_{kOutstandingCapacity};
  // Applied entries not yet flushed (the runtime's task alone touches it).
  bool unflushed_ = false;
  JoinHandle<void> flushing_;
  // The entry being put together from its pieces (one at a time, for a
  // request of this node's; it grows only as slices arrive in order).
  struct Assembly {
    NodeId from = 0;
    uint64_t request_id = 0;
    uint64_t seq = 0;
    uint32_t total = 0;
    Bytes bytes;
  };
  std::optional<Assembly> assembly_;
  // Requests held by a leader with nothing new for them, one per member
  // (a newer request from it replaces its held one); the runtime's task
  // alone touches them.
  struct Held {
    SyncRequest request;
    Instant since;
  };
  std::map<NodeId, Held> held_;
  // A message taken from the queue that did not join the parts before it.
  std::optional<ReplicationEvent> stash_;
  // The end of the run whose parts were just joined, when its close is the
  // stashed message (the next request can go out before the apply).
  std::optional<uint64_t> close_behind_;
  // The run whose parts are arriving and when the last one was applied.
  struct Quiet {
    NodeId leader = 0;
    uint64_t request_id = 0;
    Instant last;
  };
  std::optional<Quiet> quiet_;
  // A persistent replica's parts of one run, held back until its close.
  struct Gathered {
    NodeId from = 0;
    uint64_t request_id = 0;
    bool first = false;  // it starts with the run's first part
    SyncResponse parts;
    uint64_t bytes = 0;
  };
  std::optional<Gathered> gathered_;
  mutable std::mutex backoff_mu_;
  std::map<NodeId, Backoff> backoff_;
  // Shared with the members' senders, which admit what they read.
  std::shared_ptr<TokenBucket> budget_;
  // One per member served (the runtime's task alone touches the map).
  std::map<NodeId, std::shared_ptr<RunOutbox>> outboxes_;
  std::shared_ptr<ChunkMemo> memo_;
};

// The runtime's default request ids: 8 bytes from the operating system.
std::optional<uint64_t> random_request_id();

}  // namespace zev
