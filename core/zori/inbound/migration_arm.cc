/*
 * Runs the migration service over received messages and routes what it produces: messages for this
 * node go back into the service, the others are grouped by destination and sent.
 * dispatch_migration and MigrationArm::deliver are the two ways in, and with a service installed
 * both lead to deliver_answers. The arm, the stall sweep and the forget hook share one slot, so a
 * service set after installation reaches all three. Each way in loads the service once and keeps
 * that pointer until its work is done.
 */
#include "core/zori/inbound/migration_arm.h"

#include <deque>
#include <map>
#include <utility>

#include "core/compute/migration_message.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/ordered_send.h"
#include "core/zori/maintenance.h"
#include "core/zori/inbound/log_target.h"
#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

namespace {

std::vector<Bytes> run_messages(MigrationMessageRun& run) {
  std::vector<Bytes> out;
  // remaining() is only an upper bound, so it sizes the buffer; the empty result of next() ends
  // the loop.
  out.reserve(run.remaining());
  while (std::optional<SharedBytes> m = run.next()) out.push_back(m->to_bytes());
  return out;
}

// The slot's sender comes first and tables.send is the fallback; with neither, the list is
// dropped.
void send_list(const MigrationArmTables& tables, NodeId peer, std::vector<Bytes> messages) {
  if (std::shared_ptr<MigrationSender> sender = tables.slot ? tables.slot->sender() : nullptr) {
    sender->send(peer, std::move(messages));
  } else if (tables.send) {
    tables.send(peer, std::move(messages));
  }
}

// One peer's sends in order: runs go to a sender that makes their messages
// as they leave; lists between them go as lists.
void send_items(const MigrationArmTables& tables, NodeId peer, MigrationSends items) {
  std::shared_ptr<MigrationSender> sender = tables.slot ? tables.slot->sender() : nullptr;
  std::vector<Bytes> list;
  for (MigrationSend& item : items) {
    if (!item.run) {
      list.push_back(std::move(item.message));
      continue;
    }
    // Without a sender the run is expanded into the pending list, which keeps its messages in
    // their place among the plain ones.
    if (!sender) {
      for (Bytes& m : run_messages(*item.run)) list.push_back(std::move(m));
      continue;
    }
    // What was gathered before the run must leave first, or it would be sent after it. Items A, B,
    // run, C become send(A, B), send_run(run), send(C).
    if (!list.empty()) send_list(tables, peer, std::exchange(list, {}));
    sender->send_run(peer, std::move(item.run));
  }
  if (!list.empty()) send_list(tables, peer, std::move(list));
}

// Without a service: a snapshot request or chunk learns that no compute
// runtime runs here; anything else is dropped.
void refuse_without_service(const MigrationArmTables& tables, std::span<const ByteSpan> events, NodeId from) {
  std::vector<Bytes> refusals;
  for (ByteSpan event : events) {
    Result<MigrationMessage, std::string> m = MigrationMessage::decode(event);
    // An undecodable event gets no reply and does not keep the later ones from being refused
    // properly.
    if (!m.ok()) continue;
    const size_t kind = m.value().body.index();
    if (kind != 0 && kind != 1) continue;
    // The refusal carries the daemon origin of the message it answers, which tells the peer which
    // migration failed.
    MigrationMessage failed{
        m.value().daemon_origin,
        MigrationMessage::MigrationFailed{{MigrationFailureReason::Kind::NoComputeRuntime, {}, 0}}};
    Result<Bytes, std::string> bytes = failed.encode();
    if (bytes.ok()) refusals.push_back(std::move(bytes).value());
  }
  if (!refusals.empty()) send_list(tables, from, std::move(refusals));
}

// The service's answers to one message from `from`, with their loopbacks.
void deliver_answers(const MigrationArmTables& tables, MigrationService& service, MigrationSends first,
                     NodeId from) {
  // Work enters at both ends: an expanded run goes to the front, the service's further answers to
  // the back.
  std::deque<MigrationSend> queue(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  // Per destination, in the order produced: one send task per list.
  std::vector<std::pair<NodeId, MigrationSends>> outgoing;
  // Appends to the destination's list, or starts one. Sends to A, B, A give two lists, A with two
  // messages and B with one, so order holds per peer but not between peers.
  auto out = [&](MigrationSend send) {
    for (auto& [peer, list] : outgoing) {
      if (peer == send.to) {
        list.push_back(std::move(send));
        return;
      }
    }
    outgoing.emplace_back(send.to, MigrationSends{});
    outgoing.back().second.push_back(std::move(send));
  };
  // Counts the messages fed back over the whole call, not nesting; each message of an expanded run
  // counts too. With a cap of 32, the 32nd is still handled and the 33rd ends the loop.
  size_t loopbacks = 0;
  while (!queue.empty()) {
    MigrationSend next = std::move(queue.front());
    queue.pop_front();
    if (next.to != tables.local) {
      out(std::move(next));
      continue;
    }
    if (next.run) {
      // Fed back one by one, in order, ahead of what followed the run.
      std::vector<Bytes> messages = run_messages(*next.run);
      // Pushing to the front reverses order, so the walk is backwards: messages 1, 2, 3 are pushed
      // as 3, 2, 1 and popped as 1, 2, 3.
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        queue.push_front(MigrationSend{tables.local, std::move(*m), nullptr});
      }
      continue;
    }
    if (++loopbacks > kMaxMigrationLoopbackDepth) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget,
                   "migration handler loopback exceeded MAX_MIGRATION_LOOPBACK_DEPTH; dropping remaining queue to "
                   "keep the dispatch task responsive to other peers. A correct handler should converge in a small "
                   "bounded number of self-bounces.",
                   log_field("depth", loopbacks), log_field("from_node", log_hex(from)),
                   log_field("cap", kMaxMigrationLoopbackDepth));
      // Drops the rest of the queue, messages for other peers included; what is already in
      // `outgoing` is still sent below.
      break;
    }
    // The local id is passed as the sender, since this node produced the message.
    Result<MigrationSends, std::string> more = service.handle_event(next.message, tables.local);
    if (!more.ok()) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, "migration handler loopback error", log_field("error", more.error()));
      // A refused loopback ends only its own chain; the rest of the queue goes on.
      continue;
    }
    for (MigrationSend& s : more.value()) queue.push_back(std::move(s));
  }
  for (auto& [peer, list] : outgoing) send_items(tables, peer, std::move(list));
}

void handle_one(const MigrationArmTables& tables, MigrationService& service, ByteSpan event, NodeId from) {
  Result<MigrationSends, std::string> first = service.handle_event(event, from);
  if (!first.ok()) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, "migration handler error", log_field("error", first.error()));
    return;
  }
  deliver_answers(tables, service, std::move(first).value(), from);
}

}  // namespace

void dispatch_migration(const MigrationArmTables& tables, std::span<const ByteSpan> events, NodeId from) {
  // The shared pointer keeps this service alive for the whole packet, even if the slot is given
  // another one meanwhile.
  std::shared_ptr<MigrationService> service = tables.slot ? tables.slot->get() : nullptr;
  if (!service) {
    refuse_without_service(tables, events, from);
    return;
  }
  if (events.size() > 1) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget,
                 "migration subprotocol received multi-event frame (protocol design is single-event per frame); "
                 "processing each message in order",
                 log_field("n", events.size()), log_field("from_node", log_hex(from)));
  }
  for (ByteSpan event : events) handle_one(tables, *service, event, from);
}

namespace {

class MigrationStallSweep final : public MaintenanceSweep {
 public:
  // `slot` must not be null: sweep() uses it unchecked. An empty slot is fine and makes the tick
  // do nothing.
  explicit MigrationStallSweep(std::shared_ptr<MigrationServiceSlot> slot) : slot_(std::move(slot)) {}
  std::string_view name() const override { return "migration"; }
  void sweep(const SweepTime&) override {
    if (std::shared_ptr<MigrationService> service = slot_->get()) service->expire_stalled();
  }

 private:
  std::shared_ptr<MigrationServiceSlot> slot_;
};

}  // namespace

void install_migration_arm(FrameArms& arms, NodeId local, const std::shared_ptr<EgressNode>& egress,
                           std::vector<std::shared_ptr<MaintenanceSweep>>& sweeps) {
  auto slot = std::make_shared<MigrationServiceSlot>();
  // Held weakly so that the arm's send callback does not keep the egress node alive; once it is
  // gone, messages are dropped.
  std::weak_ptr<EgressNode> weak_egress = egress;
  MigrationArmTables tables;
  tables.slot = slot;
  tables.local = local;
  tables.send = [weak_egress](NodeId peer, std::vector<Bytes> messages) {
    if (auto e = weak_egress.lock()) spawn_frame_answers(e, peer, subprotocol::kMigration, std::move(messages));
  };
  arms.install(subprotocol::kMigration, std::make_shared<MigrationArm>(std::move(tables)));
  sweeps.push_back(std::make_shared<MigrationStallSweep>(slot));
  // After the node's own records of the peer: its migrations end too.
  std::weak_ptr<MigrationServiceSlot> weak_slot = slot;
  // The earlier hook is copied into the capture before the assignment replaces it, so it still
  // runs, and runs first.
  egress->hooks.forget_peer_records = [before = egress->hooks.forget_peer_records, weak_slot](NodeId f) {
    if (before) before(f);
    auto s = weak_slot.lock();
    if (!s) return;
    // The sender clears the peer's queue before the service hears of the loss, so this forget
    // covers only what was queued until then.
    if (auto sender = s->sender()) sender->forget(f);
    if (auto service = s->get()) service->peer_lost(f);
  };
}

// Each message of a run takes over the run's destination: A, a run of three, B becomes five sends.
// The `message` field of an item with a run is ignored.
MigrationSends expand_migration_runs(MigrationSends sends) {
  MigrationSends out;
  out.reserve(sends.size());
  for (MigrationSend& s : sends) {
    if (!s.run) {
      out.push_back(std::move(s));
      continue;
    }
    for (Bytes& m : run_messages(*s.run)) out.push_back(MigrationSend{s.to, std::move(m), nullptr});
  }
  return out;
}

void MigrationSender::send_run(NodeId peer, std::shared_ptr<MigrationMessageRun> run) {
  if (run) send(peer, run_messages(*run));
}

MigrationArm* migration_arm(const FrameArms& arms) {
  const std::optional<uint8_t> index = subprotocol_info(subprotocol::kMigration).arm_slot;
  if (!index) return nullptr;
  // The cast yields null for an empty table entry as well as for an arm of another type.
  return dynamic_cast<MigrationArm*>(arms.get(*index));
}

void MigrationArm::deliver(MigrationSends sends) const {
  std::shared_ptr<MigrationService> service = tables_.slot ? tables_.slot->get() : nullptr;
  if (!service) {
    // Nothing to feed loopbacks to: only the others leave.
    std::erase_if(sends, [&](const MigrationSend& s) { return s.to == tables_.local; });
    if (sends.empty()) return;
  }
  if (service) {
    // The local id stands in for the sending peer here; deliver_answers uses it only in its
    // loopback warning.
    deliver_answers(tables_, *service, std::move(sends), tables_.local);
    return;
  }
  // Each send goes out as a list of its own, in the order given, without grouping by peer.
  for (MigrationSend& s : sends) send_items(tables_, s.to, MigrationSends{std::move(s)});
}

void MigrationArm::on_frame(const DispatchFrame& frame) {
  if (frame.from_node == 0) return;
  // Events are collected before dispatch because it needs their number to notice a packet with
  // more than one.
  std::vector<ByteSpan> events;
  auto reader = frame.events();
  while (auto e = reader.next()) events.push_back(*e);
  dispatch_migration(tables_, events, frame.from_node);
}

}  // namespace zev
