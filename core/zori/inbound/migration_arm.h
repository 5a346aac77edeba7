// The 0x0500 arm: hands daemon migration messages to the node's installed
// migration service, feeds the service's messages for this node straight
// back (within a bound) and sends the others. Without a service, snapshot
// requests are refused so their orchestrator stops waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/frame_arms.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/shared_bytes.h"

namespace zev {

struct EgressNode;
class MaintenanceSweep;

inline constexpr size_t kMaxMigrationLoopbackDepth = 32;

// Messages made one at a time as they leave rather than all at once (a
// large snapshot's chunks): only what the sender took is held. Used by one
// sender task at a time.
class MigrationMessageRun {
 public:
  virtual ~MigrationMessageRun() = default;
  // The next message, in a buffer a reliable stream keeps without a copy;
  // none once the run is over (also when it was cut short).
  virtual std::optional<SharedBytes> next() = 0;
  // Messages still to come, at most.
  virtual size_t remaining() const = 0;
};

// One message a migration step sends, and to whom; with a run, the run's
// messages in its place.
struct MigrationSend {
  NodeId to = 0;
  Bytes message;
  std::shared_ptr<MigrationMessageRun> run;
};
using MigrationSends = std::vector<MigrationSend>;

// The same sends with every run made into its messages, in order.
MigrationSends expand_migration_runs(MigrationSends sends);

class MigrationService {
 public:
  virtual ~MigrationService() = default;
  // One message from `from`: the messages to send, in order, or why it was
  // refused.
  virtual Result<MigrationSends, std::string> handle_event(ByteSpan event, NodeId from) = 0;
  // The failure detector gave `peer` up.
  virtual void peer_lost(NodeId peer) = 0;
  // A maintenance tick: migrations without progress end.
  virtual void expire_stalled() = 0;
};

// How a list of messages reaches one peer: in order, after every list
// given before it.
class MigrationSender {
 public:
  virtual ~MigrationSender() = default;
  virtual void send(NodeId peer, std::vector<Bytes> messages) = 0;
  // The run's messages, after every list given before; made all at once and
  // sent as one list unless the sender makes them as they leave.
  virtual void send_run(NodeId peer, std::shared_ptr<MigrationMessageRun> run);
  // The failure detector gave `peer` up: what is queued for it goes, or a
  // later session of the peer would get a dead migration's messages.
  virtual void forget(NodeId peer) = 0;
};

// Swapped without a lock; a service installed or removed while a packet is
// handled takes effect for the next packet. Without a sender of its own,
// messages go out as unreliable answers.
class MigrationServiceSlot {
 public:
  void set(std::shared_ptr<MigrationService> service) { service_.store(std::move(service)); }
  std::shared_ptr<MigrationService> get() const { return service_.load(); }
  void set_sender(std::shared_ptr<MigrationSender> sender) { sender_.store(std::move(sender)); }
  std::shared_ptr<MigrationSender> sender() const { return sender_.load(); }

 private:
  std::atomic<std::shared_ptr<MigrationService>> service_;
  std::atomic<std::shared_ptr<MigrationSender>> sender_;
};

struct MigrationArmTables {
  std::shared_ptr<MigrationServiceSlot> slot;
  NodeId local = 0;
  // Sends `messages` to `peer` in order from a task of their own; nothing
  // for an unknown or cut-off peer.
  std::function<void(NodeId peer, std::vector<Bytes> messages)> send;
};

// The events of one 0x0500 packet from `from`.
void dispatch_migration(const MigrationArmTables& tables, std::span<const ByteSpan> events, NodeId from);

class MigrationArm final : public FrameArm {
 public:
  explicit MigrationArm(MigrationArmTables tables) : tables_(std::move(tables)) {}
  void on_frame(const DispatchFrame& frame) override;
  const std::shared_ptr<MigrationServiceSlot>& slot() const { return tables_.slot; }
  // Messages this node's service produced outside a received one (a
  // migration it starts): sent, or fed back as the arm feeds answers.
  void deliver(MigrationSends sends) const;

 private:
  MigrationArmTables tables_;
};

// Installs the arm with an empty slot: answers go out through `egress` on
// the peer's 0x0500 stream, and the slot's service hears of peers the
// failure detector gives up and of every maintenance tick. Call before the
// node starts.
void install_migration_arm(FrameArms& arms, NodeId local, const std::shared_ptr<EgressNode>& egress,
                           std::vector<std::shared_ptr<MaintenanceSweep>>& sweeps);
// The node's arm, found through its arm table; null when another arm took
// the id. The table keeps it alive.
MigrationArm* migration_arm(const FrameArms& arms);

}  // namespace zev
