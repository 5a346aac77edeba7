/*
 * Plays the roles of a hole punch, chosen by message type. A coordinator checks a PunchRequest and
 * sends both ends a PunchIntroduce with one common fire time. An introduced end matches it to its
 * own waiting request or admits it as unsolicited within limits, then starts two tasks: one sends
 * keep-alives to the counterpart, the other waits for the counterpart's and sends a PunchAck by
 * way of the coordinator, which forwards it. Waiters are taken out of their map under the shard
 * lock and completed outside it, so one message at most completes each.
 */
#include "core/nat/rendezvous.h"

#include "core/zori/egress/egress_node.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"
#include "core/zori/transport.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/timeout.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {
// Spacing of the keep-alives that follow the three opening ones.
constexpr Duration kTrainInterval = std::chrono::milliseconds(250);

// Empty when the peer table has no entry, which the handlers take to mean that there is no session
// with that peer.
std::optional<PeerAddr> recorded_addr(const NatNode& node, NodeId peer) {
  return node.sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
}

void send_event(const NatNode& node, NodeId peer, const RendezvousMessage& m) {
  spawn_nat_event(node, peer, subprotocol::kRendezvous, m.encode());
}

// The target and punch_id are echoed because the requester finds its waiter by them in
// handle_punch_reject.
void reject(const NatNode& node, NodeId requester, const PunchRequest& r, PunchRejectReason why) {
  send_event(node, requester, RendezvousMessage{PunchReject{r.target, r.punch_id, why}});
}

// The arguments are taken by value because the task outlives its caller. `failure` is a bare
// pointer, so it must point to text that lives on, such as a string literal.
asio::awaitable<void> introduce_task(std::weak_ptr<EgressNode> egress, NodeId peer, Bytes event,
                                     PeerAddr dest, const char* failure) {
  auto sent = co_await send_nat_event(std::move(egress), peer, subprotocol::kRendezvous,
                                      std::move(event));
  if (!sent.ok()) {
    ZEV_LOG_DEBUG(kLogZoriRendezvous, failure, log_field("dest", dest.debug()),
                  log_field("error", sent.error()));
  }
}

}  // namespace

// Gives back the place counted in admit_unsolicited_introduce; a slot with an empty `nat_` holds
// none and gives nothing back.
TrainSlot::~TrainSlot() {
  if (nat_) nat_->active_trains.fetch_sub(1, std::memory_order_acq_rel);
}

// Wall time plus lead in whole milliseconds since the epoch. A time before the epoch gives
// nothing, a negative lead counts as 0, and the sum saturates instead of wrapping. For example,
// 1,000,400,000 ns with a lead of 500 ms is 1,500,400,000 ns, which gives 1500; the remainder is
// dropped.
std::optional<uint64_t> fire_at_ms(WallTime wall, Duration lead) {
  const auto since = wall.time_since_epoch();
  if (since < Duration::zero()) return std::nullopt;
  const uint64_t ns = static_cast<uint64_t>(since.count());
  const uint64_t lead_ns = lead.count() < 0 ? 0 : static_cast<uint64_t>(lead.count());
  const uint64_t total = ns > UINT64_MAX - lead_ns ? UINT64_MAX : ns + lead_ns;
  return total / 1'000'000;
}

void handle_rendezvous_packet(const NatNode& node, NodeId sender,
                              const std::vector<ByteSpan>& events) {
  if (events.empty() || sender == 0) return;
  for (ByteSpan e : events) {
    auto m = RendezvousMessage::decode(e);
    // An event that does not decode is skipped alone; the others in the packet are still handled.
    if (!m) continue;
    ZEV_LOG_DEBUG(kLogZoriRendezvous, "rendezvous: message received", log_field("from", log_hex(sender)),
                  log_field("msg", std::string(m->kind_name())));
    if (const auto* r = std::get_if<PunchRequest>(&m->value)) {
      handle_punch_request(node, sender, *r);
    } else if (const auto* i = std::get_if<PunchIntroduce>(&m->value)) {
      handle_punch_introduce(node, sender, *i);
    } else if (const auto* a = std::get_if<PunchAck>(&m->value)) {
      handle_punch_ack(node, sender, *a);
    } else {
      handle_punch_reject(node, sender, std::get<PunchReject>(m->value));
    }
  }
}

// The coordinator's part. The checks run in order: session, budget, target's reflex, requester's
// IP, session with the target. The first that fails settles the outcome, so reordering them
// changes which reason a requester sees.
void handle_punch_request(const NatNode& node, NodeId requester, const PunchRequest& r) {
  auto from = recorded_addr(node, requester);
  if (!from) return;
  NatTraversal& nat = *node.nat;
  // Taken before the later checks, so a request that is refused further down has still used up
  // budget.
  if (!nat.request_budget.try_take(requester, node.clock->now(),
                                   nat.settings.rendezvous_budget_window.to_runtime(),
                                   nat.settings.punch_request_budget)) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: PunchRequest over per-requester budget; rejecting",
                  log_field("from_node", log_hex(requester)));
    reject(node, requester, r, PunchRejectReason::RateLimited);
    return;
  }
  auto target_reflex = node.announced_reflex_of(r.target);
  if (!target_reflex) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: no cached reflex for target; rejecting PunchRequest",
                  log_field("from_node", log_hex(requester)),
                  log_field("target", log_hex(r.target)));
    reject(node, requester, r, PunchRejectReason::UnknownTargetReflex);
    return;
  }
  // The target will send keep-alives to self_reflex, so its IP must be the one the requester's
  // session comes from; otherwise a requester could point that traffic at a third party. The port
  // may differ, since a NAT can map it differently. is_udp() is tested first because only then is
  // the socket address used.
  if (!from->is_udp() || !same_ip(from->socket_addr(), r.self_reflex)) {
    ZEV_LOG_TRACE(kLogZoriRendezvous,
                  "rendezvous: PunchRequest self_reflex IP != session source; rejecting "
                  "(anti-reflection)",
                  log_field("from_node", log_hex(requester)),
                  log_field("claimed", r.self_reflex.to_string()),
                  log_field("session_src", from->debug()));
    reject(node, requester, r, PunchRejectReason::ReflexMismatch);
    return;
  }
  // Computed once, so both introductions name the same instant. With a wall clock before the epoch
  // the request is dropped without an answer.
  auto fire = fire_at_ms(node.clock->wall_now(), nat.settings.punch_lead.to_runtime());
  if (!fire) return;
  // Each end is told about the other: the requester gets the target's announced reflex, the target
  // gets the requester's self_reflex, whose IP was checked above.
  const Bytes to_requester = RendezvousMessage{PunchIntroduce{r.target, *target_reflex, *fire}}.encode();
  const Bytes to_target = RendezvousMessage{PunchIntroduce{requester, r.self_reflex, *fire}}.encode();
  auto target_addr = recorded_addr(node, r.target);
  if (!target_addr) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: target peer not directly connected; rejecting",
                  log_field("from_node", log_hex(requester)),
                  log_field("target", log_hex(r.target)));
    reject(node, requester, r, PunchRejectReason::NoSessionWithTarget);
    return;
  }
  // One blocked end is enough to stop both introductions, since a punch with one end uninformed
  // could not meet in the middle. No rejection is sent.
  if (node.is_blocked(*from) || node.is_blocked(*target_addr)) return;
  ZEV_LOG_DEBUG(kLogZoriRendezvous, "rendezvous: mediating punch, introducing both ends",
                log_field("requester", log_hex(requester)), log_field("target", log_hex(r.target)),
                log_field("a_reflex", r.self_reflex.to_string()),
                log_field("b_reflex", target_reflex->to_string()),
                log_field("a_addr", from->debug()), log_field("b_addr", target_addr->debug()),
                log_field("fire_at_ms", *fire));
  if (!node.runtime) return;
  // Each introduction has a task of its own, so a slow or failed send to one end does not hold up
  // the other.
  spawn(*node.runtime, introduce_task(node.egress, requester, to_requester, *from,
                                      "rendezvous: introduce send to requester failed"));
  spawn(*node.runtime, introduce_task(node.egress, r.target, to_target, *target_addr,
                                      "rendezvous: introduce send to target failed"));
}

void forward_punch_ack(const NatNode& node, NodeId sender, const PunchAck& a) {
  // The sender must be the peer the ack names, so a session peer cannot acknowledge in another's
  // name.
  if (sender != a.from) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: PunchAck from a session peer other than its from; dropping",
                  log_field("from", log_hex(sender)), log_field("claimed", log_hex(a.from)));
    return;
  }
  auto dest = recorded_addr(node, a.to_peer);
  if (!dest) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: no session with PunchAck.to_peer; dropping",
                  log_field("to_peer", log_hex(a.to_peer)));
    return;
  }
  if (node.is_blocked(*dest)) return;
  // Forwarded unchanged: the receiver looks up its waiter by `from` and compares this node, as the
  // sender, with the coordinator it recorded.
  send_event(node, a.to_peer, RendezvousMessage{a});
}

// Decides on an introduction this node did not ask for. The claimed address is checked first, so a
// mismatch costs the coordinator no budget. The concurrency ceiling comes last, so an introduction
// refused there has already used one take of the budget.
IntroduceAdmission admit_unsolicited_introduce(const NatNode& node, NodeId coordinator,
                                      const PunchIntroduce& i) {
  NatTraversal& nat = *node.nat;
  auto announced = node.announced_reflex_of(i.peer);
  // Keep-alives will go to peer_reflex, so its IP must be the one the peer itself announced.
  // Without an announcement there is nothing to compare with and the introduction is dropped.
  if (!announced || !same_ip(*announced, i.peer_reflex)) {
    ZEV_LOG_TRACE(kLogZoriRendezvous,
                  "rendezvous: unsolicited PunchIntroduce peer_reflex IP != announced reflex; "
                  "dropping (anti-reflection, Finding 4)",
                  log_field("from", log_hex(coordinator)), log_field("counterpart", log_hex(i.peer)),
                  log_field("claimed", i.peer_reflex.to_string()),
                  log_field("announced", announced ? announced->to_string() : std::string("none")));
    return {};
  }
  if (!nat.train_budget.try_take(coordinator, node.clock->now(),
                                 nat.settings.rendezvous_budget_window.to_runtime(),
                                 nat.settings.unsolicited_train_budget)) {
    ZEV_LOG_TRACE(kLogZoriRendezvous,
                  "rendezvous: unsolicited PunchIntroduce over per-source train budget; dropping",
                  log_field("from", log_hex(coordinator)), log_field("counterpart", log_hex(i.peer)));
    return {};
  }
  const uint64_t ceiling = nat.settings.max_concurrent_trains;
  // A ceiling of 0 means no limit: the introduction is admitted without a slot and is not counted
  // in active_trains.
  if (ceiling == 0) return IntroduceAdmission{true, std::nullopt};
  uint64_t cur = nat.active_trains.load(std::memory_order_acquire);
  for (;;) {
    if (cur >= ceiling) {
      ZEV_LOG_TRACE(kLogZoriRendezvous,
                    "rendezvous: unsolicited PunchIntroduce over global concurrent-train ceiling; "
                    "dropping",
                    log_field("from", log_hex(coordinator)),
                    log_field("counterpart", log_hex(i.peer)));
      return {};
    }
    // A failed exchange reloads `cur`, and the loop tests the ceiling again before retrying. With
    // a ceiling of 4 and a count of 3, two threads may both read 3, but one stores 4 and the other
    // then sees 4 and is refused. A plain load followed by an add would let both in.
    if (nat.active_trains.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) break;
  }
  IntroduceAdmission a;
  a.admitted = true;
  // From here the slot owns the increment, and its destructor takes it back.
  a.slot.emplace(node.nat);
  return a;
}

void handle_punch_introduce(const NatNode& node, NodeId coordinator, const PunchIntroduce& i) {
  std::optional<OneshotSender<PunchOutcome>> solicited;
  bool other_coordinator = false;
  auto& waiters = node.nat->punch_waiters;
  // Lookup, coordinator check and removal happen under one shard lock, so two introductions cannot
  // both claim the waiter. The lambda's results leave through the captured variables; the returned
  // 0 is not used.
  waiters.write_shard(waiters.shard_index(i.peer), [&](auto& shard) {
    auto it = shard.find(i.peer);
    if (it == shard.end()) return 0;
    // The waiter stays in place, so the coordinator that was asked can still answer. The message
    // is then dropped rather than tried as an unsolicited introduction.
    if (it->second.coordinator != coordinator) {
      other_coordinator = true;
      return 0;
    }
    solicited.emplace(std::move(it->second.done));
    shard.erase(it);
    return 0;
  });
  if (other_coordinator) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: PunchIntroduce from non-coordinator session peer; dropping",
                  log_field("from", log_hex(coordinator)), log_field("target", log_hex(i.peer)));
    return;
  }
  if (solicited) {
    (void)solicited->send(PunchOutcome{i});
    // This node asked for the punch, so neither the train budget nor the ceiling applies and no
    // slot is held.
    schedule_punch(node, coordinator, i, std::nullopt);
    return;
  }
  IntroduceAdmission a = admit_unsolicited_introduce(node, coordinator, i);
  if (a.admitted) schedule_punch(node, coordinator, i, std::move(a.slot));
}

// The function holds the egress weakly and locks it for each datagram, so a running train does not
// keep the egress alive between sends; once it is gone, each send returns an error.
DatagramSend udp_send_of(const NatNode& node) {
  std::weak_ptr<EgressNode> weak = node.egress;
  return [weak](SocketAddr to, Bytes d) -> asio::awaitable<Status<std::string>> {
    auto egress = weak.lock();
    if (!egress) co_return err(std::string("node is gone"));
    auto sent = co_await egress->transport.send_udp(to, d);
    if (!sent.ok()) co_return err(sent.error().message());
    co_return Status<std::string>();
  };
}

void schedule_punch(const NatNode& node, NodeId coordinator, const PunchIntroduce& i,
                    std::optional<TrainSlot> slot) {
  auto coord_addr = recorded_addr(node, coordinator);
  if (!coord_addr) return;
  const SocketAddr a = i.peer_reflex;
  // Both the coordinator and the counterpart's address must be unblocked: the ack goes through the
  // first, the keep-alives to the second.
  if (node.is_blocked(*coord_addr) || node.is_blocked(PeerAddr::udp(a))) return;
  if (!node.runtime) return;
  // Armed before the tasks are started, so a keep-alive from a counterpart that fires early is not
  // missed.
  auto fired = node.nat->keepalive_observers->arm(PeerAddr::udp(a), i.peer);
  ZEV_LOG_DEBUG(kLogZoriRendezvous, "rendezvous: punch scheduled; arming observer and starting keep-alive train",
                log_field("counterpart", log_hex(i.peer)), log_field("observing", a.to_string()),
                log_field("coordinator", log_hex(coordinator)),
                log_field("fire_at_ms", i.fire_at_ms));
  const Duration deadline = node.nat->settings.punch_deadline.to_runtime();
  const auto now_ms = fire_at_ms(node.clock->wall_now(), Duration::zero()).value_or(0);
  // A fire time that has already passed means an immediate start. With now at 5000, a fire time of
  // 5400 and a longer deadline, the delay is 400 ms and the opening keep-alives go out at 400, 500
  // and 650 ms.
  Duration delay = i.fire_at_ms > now_ms ? std::chrono::milliseconds(i.fire_at_ms - now_ms)
                                         : Duration::zero();
  if (delay > deadline) delay = deadline;
  const std::array<Duration, 3> offsets{delay, delay + std::chrono::milliseconds(100),
                                        delay + std::chrono::milliseconds(250)};
  const auto datagram = RendezvousKeepAlive{node.node_id, 0}.encode();
  spawn(*node.runtime,
        rendezvous_keepalive_burst(offsets, deadline, a, Bytes(datagram.begin(), datagram.end()),
                                   *node.clock, udp_send_of(node)));
  // The slot moves into the observer task, so an unsolicited punch counts against the ceiling
  // until that task ends, not until the keep-alives stop.
  spawn(*node.runtime, rendezvous_observer_task(node, deadline, i.peer, a, coordinator,
                                                *coord_addr, std::move(fired), std::move(slot)));
}

// Sends three opening keep-alives, then one per kTrainInterval until the deadline. It has no link
// to the observer task, so it goes on after the counterpart has been heard.
asio::awaitable<void> rendezvous_keepalive_burst(std::array<Duration, 3> offsets,
                                                 Duration punch_deadline, SocketAddr dest,
                                                 Bytes datagram, Clock& clock, DatagramSend send) {
  const Instant t0 = clock.now();
  size_t sent = 0;
  std::optional<std::string> first_error;
  for (Duration off : offsets) {
    // Offsets are measured from `t0`, so the time a send takes does not push the next one back
    // unless it overruns the gap.
    co_await clock.sleep_until(saturating_add(t0, off));
    auto step = send(dest, datagram);
    auto r = co_await std::move(step);
    if (r.ok()) {
      ++sent;
    } else if (!first_error) {
      first_error = r.error();
    }
  }
  ZEV_LOG_DEBUG(kLogZoriRendezvous, "rendezvous: keep-alive opener burst complete",
                log_field("dest", dest.to_string()), log_field("opener_sent", sent),
                log_field("error", first_error.value_or(std::string())));
  Instant tick = clock.now();
  for (;;) {
    // Checked before the sleep, so the last send can fall on the deadline or up to one interval
    // after it. With no delay, a 1000 ms deadline and instant sends, the openers go at 0, 100 and
    // 250 ms and the train at 500, 750 and 1000 ms.
    if (clock.now() - t0 >= punch_deadline) co_return;
    tick = saturating_add(tick, kTrainInterval);
    co_await clock.sleep_until(tick);
    auto step = send(dest, datagram);
    (void)co_await std::move(step);
  }
}

// Waits for the counterpart's first keep-alive and reports it. The two failures differ in
// clean-up: at the deadline the observer is still armed, while a closed channel means its sender
// is already gone.
asio::awaitable<void> rendezvous_observer_task(NatNode node, Duration punch_deadline,
                                               NodeId counterpart, SocketAddr observing,
                                               NodeId coordinator, PeerAddr coordinator_addr,
                                               OneshotReceiver<RendezvousKeepAlive> fired,
                                               // Held until the observer ends.
                                               [[maybe_unused]] std::optional<TrainSlot> slot) {
  const Instant deadline = saturating_add(node.clock->now(), punch_deadline);
  auto got = co_await with_deadline(*node.clock, deadline, fired.recv());
  const char* gave_up =
      "rendezvous: observer gave up — no valid keep-alive from the counterpart within "
      "punch_deadline; no ack will be sent";
  if (!got.ok()) {
    // Nothing arrived in time, so the registration is withdrawn; left in place, it would keep
    // observing for a task that has ended.
    node.nat->keepalive_observers->disarm(PeerAddr::udp(observing));
    ZEV_LOG_DEBUG(kLogZoriRendezvous, gave_up, log_field("counterpart", log_hex(counterpart)),
                  log_field("observing", observing.to_string()));
    co_return;
  }
  // The sender was destroyed without delivering. There is no disarm here, since the address may by
  // now be armed for someone else.
  if (!got->ok()) {
    ZEV_LOG_DEBUG(kLogZoriRendezvous, gave_up, log_field("counterpart", log_hex(counterpart)),
                  log_field("observing", observing.to_string()));
    co_return;
  }
  ZEV_LOG_DEBUG(kLogZoriRendezvous, "rendezvous: observer fired — counterpart's keep-alive arrived, sending ack",
                log_field("counterpart", log_hex(counterpart)),
                log_field("observing", observing.to_string()));
  // Sent to the coordinator, with the counterpart as to_peer, so that handle_punch_ack there
  // forwards it to the end waiting for it.
  const Bytes ack = RendezvousMessage{PunchAck{node.node_id, counterpart, 0}}.encode();
  auto sent = co_await send_nat_event(node.egress, coordinator, subprotocol::kRendezvous, ack);
  if (!sent.ok()) {
    ZEV_LOG_DEBUG(kLogZoriRendezvous, "rendezvous: ack send to coordinator failed",
                  log_field("dest", coordinator_addr.debug()), log_field("error", sent.error()));
  }
}

void handle_punch_ack(const NatNode& node, NodeId sender, const PunchAck& a) {
  // An ack for another node makes this node the coordinator, and it only passes the ack on.
  if (a.to_peer != node.node_id) {
    forward_punch_ack(node, sender, a);
    return;
  }
  std::optional<OneshotSender<PunchAck>> done;
  bool other = false;
  auto& waiters = node.nat->ack_waiters;
  waiters.write_shard(waiters.shard_index(a.from), [&](auto& shard) {
    auto it = shard.find(a.from);
    if (it == shard.end()) return 0;
    // The waiter is filed under the peer that acknowledges, but the ack must arrive through the
    // coordinator recorded with it. From any other sender it leaves the waiter untouched, still
    // open to the real ack.
    if (it->second.coordinator != sender) {
      other = true;
      return 0;
    }
    done.emplace(std::move(it->second.done));
    shard.erase(it);
    return 0;
  });
  // When no waiter exists at all, the ack is ignored without a log line.
  if (done) {
    (void)done->send(a);
  } else if (other) {
    ZEV_LOG_TRACE(kLogZoriRendezvous, "rendezvous: PunchAck not forwarded by recorded coordinator; dropping",
                  log_field("from", log_hex(sender)), log_field("claimed", log_hex(a.from)));
  }
}

void handle_punch_reject(const NatNode& node, NodeId sender, const PunchReject& r) {
  std::optional<OneshotSender<PunchOutcome>> done;
  auto& waiters = node.nat->punch_waiters;
  waiters.write_shard(waiters.shard_index(r.target), [&](auto& shard) {
    auto it = shard.find(r.target);
    // The punch_id must match as well, because a late refusal of an earlier request may name the
    // same target: a waiter with punch_id 8 is not ended by a rejection that carries 7. The three
    // mismatches are treated alike, and the waiter stays.
    if (it == shard.end() || it->second.coordinator != sender ||
        it->second.punch_id != r.punch_id) {
      return 0;
    }
    done.emplace(std::move(it->second.done));
    shard.erase(it);
    return 0;
  });
  if (done) {
    (void)done->send(PunchOutcome{r.reason});
    return;
  }
  ZEV_LOG_TRACE(kLogZoriRendezvous,
                "rendezvous: PunchReject with no matching waiter / non-coordinator sender / stale "
                "punch_id; dropping",
                log_field("from", log_hex(sender)), log_field("target", log_hex(r.target)),
                log_field("punch_id", r.punch_id), log_field("reason", std::string(message(r.reason))));
}

}  // namespace zev
