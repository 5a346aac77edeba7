/*
 * Removes route candidates that lead through a failed peer and puts a returning peer's own route
 * back. Both work on a snapshot and write with its token, so a concurrent change makes the write
 * fail rather than be overwritten. The session id and event sequence passed in guard against
 * acting on outdated news, and either may be 0 to skip its check.
 */
#include "core/zori/egress/reroute.h"

#include <algorithm>
#include <vector>

#include "core/zori/egress/transport.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

std::optional<PeerSessionView> current_session_view(const PeerTable& peers, NodeId node) {
  return peers.with(node, [](const PeerEntry& e) {
    // An entry without a session is reported as session 0, which is different from having no entry
    // at all.
    return PeerSessionView{e.session ? e.session->session_id() : 0, e.path.addr(),
                           !e.path.is_forwarded()};
  });
}

Reroute::Reroute(std::shared_ptr<RouteTable> routes, SessionLookup lookup)
    : routes_(std::move(routes)), lookup_(std::move(lookup)) {}

void Reroute::set_event_check(EventCheck check) {
  std::lock_guard lock(check_mu_);
  // The first check set stays; later calls have no effect.
  if (!check_) check_ = std::move(check);
}

bool Reroute::event_current(NodeId node, uint64_t e) const {
  if (e == 0) return true;
  std::lock_guard lock(check_mu_);
  // The check runs with check_mu_ held, so it must not call back into set_event_check or
  // event_current.
  return !check_ || check_(node, e);
}

Reroute::Removal Reroute::remove_failed_peer(NodeId f, SessionId s, uint64_t e) {
  Removal out;
  // Copied up front, because the peer's own route can be among those cleared below while later
  // destinations still need the address to match against.
  const std::optional<PeerAddr> f_addr = routes_->get(f);
  if (!f_addr) return out;
  const std::optional<PeerSessionView> then = lookup_(f);
  // A failure of session 5 must not remove routes when the peer already runs session 6.
  if (then && s != 0 && then->session_id != s) return out;
  if (!event_current(f, e)) return out;

  std::vector<NodeId> dests;
  for (const auto& [dest, slot] : routes_->iter_slots()) {
    if (slot.through(f, f_addr)) dests.push_back(dest);
  }
  std::sort(dests.begin(), dests.end());
  // Duplicates are removed so that affected_routes counts destinations and each is processed once.
  dests.erase(std::unique(dests.begin(), dests.end()), dests.end());
  out.affected_routes = dests.size();
  if (dests.empty()) return out;

  for (NodeId d : dests) {
    for (int attempt = 1;; ++attempt) {
      auto snap = routes_->snapshot(d);
      if (!snap) break;
      if (!snap->first.through(f, f_addr) && !snap->second.through(f, f_addr)) break;
      const std::optional<PeerSessionView> now_view = lookup_(f);
      // Checked again on every attempt, because the peer may reconnect during the loop. The break
      // leaves only the current destination; the following ones make the same test themselves.
      if (now_view.has_value() != then.has_value() ||
          (now_view && now_view->session_id != then->session_id)) {
        break;
      }
      if (!event_current(f, e)) break;
      auto w = routes_->write_if_token(d, snap->token, [&](RouteEntry& entry, WriteOutcome& o) {
        // Every slot through the failed peer goes, the second included: the
        // next-hop choice prefers the second slot on ties.
        for (RouteSlot* slot : {&entry.first, &entry.second}) {
          if (slot->through(f, f_addr)) {
            *slot = RouteSlot{};
            o.removed = true;
          }
        }
      });
      if (w.ok()) {
        // Counts the destination once, even when both of its slots were cleared.
        if (w->removed) ++out.removed;
        break;
      }
      if (attempt >= kMaxAttempts) {
        ZEV_LOG_DEBUG(kLogReroute,
                      "failure removal gave up after repeated contention; the candidate ages out "
                      "unless a fresh write settles it first",
                      log_field("dest", log_hex(d)), log_field("peer", log_hex(f)));
        break;
      }
    }
  }
  if (out.removed > 0) {
    ZEV_LOG_COUNTED(LogLevel::Info, kLogReroute, "removed route candidates invalidated by failed peer",
                 log_field("failed_node", log_hex(f)),
                 log_field("affected_routes", out.affected_routes), log_field("removed", out.removed));
  }
  return out;
}

bool Reroute::install_recovered_route(NodeId r, SessionId s, uint64_t e) {
  PeerAddr a;
  bool prot = false;
  // The live session's address is preferred. Without a view, the address already in the route
  // table serves, and the peer is treated as unprotected.
  if (auto view = lookup_(r)) {
    if (s != 0 && view->session_id != s) return false;
    a = view->addr;
    prot = view->protected_peer;
  } else {
    auto known = routes_->get(r);
    if (!known) return false;
    a = *known;
  }
  if (!event_current(r, e)) return false;

  auto snap = routes_->snapshot(r);
  if (snap) {
    // An equal route is not rewritten. For a protected peer the second slot must also be fresh, so
    // a stale one is renewed even when its address and node match.
    const bool in_place =
        prot ? (snap->second.kind == SlotKind::ByNode && snap->second_fresh &&
                snap->second.next_hop == a && snap->second.next_hop_node == r)
             : (snap->best && snap->best->next_hop == a);
    if (in_place) return false;
  }
  const Instant now = routes_->clock().now();
  // Tried once only, with token 0 when there was no entry; if another writer got in first, its
  // result stays and this returns false.
  auto w = routes_->write_if_token(r, snap ? snap->token : 0, [&](RouteEntry& entry,
                                                                  WriteOutcome& o) {
    if (prot) {
      entry.second = RouteSlot::by_node(r, a, 1, now);
    } else {
      entry.first = RouteSlot::by_addr(a, 1, now);
    }
    o.installed = true;
  });
  if (!w.ok()) return false;
  ZEV_LOG_COUNTED(LogLevel::Info, kLogReroute, "installed recovered peer's own route from its live session",
               log_field("recovered_node", log_hex(r)), log_field("addr", peer_addr_display(a)),
               log_field("protected", prot));
  return true;
}

}  // namespace zev
