/*
 * Runs both sides of the reflex exchange. The prober files a waiter under the peer's id, sends an
 * empty event and suspends until a reply completes the waiter, the timeout passes or a newer probe
 * replaces it. The answering side replies from its own peer table, with the address it has
 * recorded for the sender. Each waiter carries a probe number, so a probe that fails cleans up
 * only after itself.
 */
#include "core/nat/reflex.h"

#include "core/nat/reflex_address.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"
#include "platform/timeout.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

void answer_probe(const NatNode& node, NodeId sender) {
  auto path = node.sessions->peers->with(sender, [](const PeerEntry& e) { return e.path; });
  if (!path || node.is_blocked(path->addr())) return;
  auto seen = direct_udp_addr(*path);
  if (!seen) return;
  const auto reply = encode_reflex_address(*seen);
  spawn_nat_event(node, sender, subprotocol::kReflex, Bytes(reply.begin(), reply.end()));
}

void take_reply(const NatNode& node, NodeId sender, ByteSpan event) {
  auto addr = decode_reflex_address(event);
  if (!addr) return;
  // Removed first, completed after: a reply and the prober's own clean-up
  // cannot both deliver.
  auto waiter = node.nat->reflex_probe_waiters.remove(sender);
  // The prober may have timed out just before this, so the outcome of the send is ignored.
  if (waiter) (void)waiter->done.send(*addr);
}

// Removes the peer's waiter only while it is still this probe's.
void drop_own_waiter(NatTraversal& nat, NodeId peer, uint64_t probe) {
  (void)nat.reflex_probe_waiters.remove_if(
      peer, [probe](const ReflexProbeWaiter& w) { return w.probe == probe; });
}

}  // namespace

void handle_reflex_packet(const NatNode& node, NodeId sender, const std::vector<ByteSpan>& events) {
  if (sender == 0) return;
  for (ByteSpan e : events) {
    if (e.empty()) {
      answer_probe(node, sender);
    } else if (e.size() == kReflexAddressSize) {
      take_reply(node, sender, e);
    }
  }
}

asio::awaitable<Result<SocketAddr, std::string>> probe_peer_reflex(NatNode node, NodeId peer) {
  auto direct = node.direct_addr_of(peer);
  if (!direct) co_return err(std::string("no direct path"));
  // The waiter is filed before the probe goes out; in the other order a quick reply would find no
  // waiter and be lost.
  auto ch = oneshot<SocketAddr>();
  const uint64_t probe = node.nat->state.reflex_probe_counter.fetch_add(1);
  // A replaced waiter's sender goes with it, which ends that probe.
  node.nat->reflex_probe_waiters.insert(peer, ReflexProbeWaiter{probe, std::move(ch.sender)});
  auto owner = node.sessions->addr_owners->get(PeerAddr::udp(*direct));
  if (!owner) {
    drop_own_waiter(*node.nat, peer, probe);
    co_return err(std::string("no node at the peer's address"));
  }
  auto sent = co_await send_nat_event(node.egress, *owner, subprotocol::kReflex, Bytes{});
  if (!sent.ok()) {
    drop_own_waiter(*node.nat, peer, probe);
    co_return err(sent.error());
  }
  auto got = co_await with_timeout(*node.clock, ch.receiver.recv(),
                                   node.nat->settings.reflex_probe_timeout.to_runtime());
  if (!got.ok()) {
    // If probe 7 times out after probe 8 took its place, the stored number is 8 and the newer
    // waiter stays.
    drop_own_waiter(*node.nat, peer, probe);
    co_return err(std::string("timeout"));
  }
  auto value = std::move(got).value();
  // The channel closed without a value: the waiter was replaced and its sender destroyed, so there
  // is nothing left to remove here.
  if (!value.ok()) co_return err(std::string("superseded"));
  co_return value.value();
}

}  // namespace zev
