/*
 * Keeps one entry per peer and turns the time since it was last heard into alive, suspect or dead.
 * Heartbeats put an entry back to alive, scan ages it, and judge applies the same ageing rule
 * without storing the result. Each failure or recovery event takes a fresh number from one shared
 * sequence, which lets a later check tell whether the event is still the entry's latest. The
 * handlers run after the map call that found the change has returned.
 */
#include "core/zori/egress/failure_detector.h"

namespace zev {

namespace {

// An entry as its first hearing leaves it.
template <class Entry>
Entry first_entry(NodeId node, const PeerAddr& addr, SessionId session, Instant now) {
  // event_sequence stays 0 here while the detector's counter starts at 1, so a new entry matches
  // no event handed out earlier, not even one for the same peer before its entry was removed.
  Entry e;
  e.node = node;
  e.last_heard = now;
  e.first_heard = now;
  e.refresh_count = 1;
  e.session_id = session;
  e.addr = addr;
  return e;
}

}  // namespace

FailureDetector::FailureDetector(Config config, Clock& clock)
    : config_(config), clock_(&clock), created_(clock.now()) {}

void FailureDetector::record_heartbeat(NodeId node, const PeerAddr& addr, SessionId session) {
  const Instant now = clock_->now();
  std::optional<LivenessEvent> recovery;
  const bool inserted = entries_.get_or_insert_with(
      node, [&] { return first_entry<Entry>(node, addr, session, now); },
      [&](Entry& e, bool fresh) {
        if (fresh) return true;
        const PeerLiveness before = e.state;
        e.last_heard = now;
        e.missed = 0;
        e.state = PeerLiveness::Alive;
        ++e.refresh_count;
        e.addr = addr;
        if (session != 0) e.session_id = session;
        // A suspect peer goes back to alive without an event. The event is built after the address
        // and session were updated, so it names the path the peer was just heard on.
        if (before == PeerLiveness::Dead) {
          recoveries_.fetch_add(1, std::memory_order_relaxed);
          e.event_sequence = next_sequence();
          recovery = LivenessEvent{node, e.session_id, e.event_sequence, e.addr, true};
        }
        return false;
      });
  if (inserted) tracked_.fetch_add(1, std::memory_order_relaxed);
  if (recovery && on_recovery_) on_recovery_(*recovery);
}

void FailureDetector::watch(NodeId node, const PeerAddr& addr, SessionId session) {
  const Instant now = clock_->now();
  const bool inserted = entries_.get_or_insert_with(
      node, [&] { return first_entry<Entry>(node, addr, session, now); }, [](Entry&, bool fresh) { return fresh; });
  if (inserted) tracked_.fetch_add(1, std::memory_order_relaxed);
}

bool FailureDetector::refresh_due(NodeId node, const PeerAddr& addr, SessionId session) const {
  const Instant now = clock_->now();
  // A changed address or session makes a refresh due at once, and so does a clock reading behind
  // last_heard. Heard 400 ms ago means not due, exactly one second ago means due, and an unknown
  // peer is due.
  auto fresh = entries_.with(node, [&](const Entry& e) {
    return e.state == PeerLiveness::Alive && e.addr == addr &&
           (session == 0 || e.session_id == session) && now >= e.last_heard &&
           now - e.last_heard < std::chrono::seconds(1);
  });
  return !(fresh && *fresh);
}

PeerLiveness FailureDetector::state_after(Duration elapsed, PeerLiveness before,
                                          uint32_t* missed_out) const {
  // Silence of up to one interval leaves missed_out unwritten. Beyond that, whole intervals count:
  // with a 30 s interval and thresholds 2 and 3, 45 s gives 1 and keeps the earlier state, 65 s
  // gives 2 and Suspect, 95 s gives 3 and Dead.
  if (elapsed <= config_.interval) return before;
  // An interval of zero or less counts as one tick, which avoids a division by zero.
  const auto interval_ns = static_cast<unsigned __int128>(
      config_.interval.count() > 0 ? config_.interval.count() : 1);
  const auto missed = static_cast<unsigned __int128>(elapsed.count()) / interval_ns;
  if (missed_out != nullptr) *missed_out = static_cast<uint32_t>(missed);
  if (missed >= config_.dead_threshold) return PeerLiveness::Dead;
  if (missed >= config_.suspect_threshold) return PeerLiveness::Suspect;
  return before;
}

std::vector<LivenessEvent> FailureDetector::scan() {
  const Instant now = clock_->now();
  std::vector<LivenessEvent> failed;
  entries_.for_each_mut([&](const NodeId&, Entry& e) {
    const Duration elapsed = now > e.last_heard ? now - e.last_heard : Duration{0};
    if (elapsed <= config_.interval) return;
    const PeerLiveness before = e.state;
    e.state = state_after(elapsed, before, &e.missed);
    // Only the step into dead makes an event, so a peer that was dead before this scan is not
    // reported again by it.
    if (before != PeerLiveness::Dead && e.state == PeerLiveness::Dead) {
      e.event_sequence = next_sequence();
      failures_.fetch_add(1, std::memory_order_relaxed);
      failed.push_back(LivenessEvent{e.node, e.session_id, e.event_sequence, e.addr, false});
    }
  });
  if (on_failure_) {
    for (const LivenessEvent& ev : failed) on_failure_(ev);
  }
  return failed;
}

std::optional<LivenessEvent> FailureDetector::declare_departed(NodeId node, SessionId session) {
  std::optional<LivenessEvent> out;
  entries_.with_mut(node, [&](Entry& e) {
    if (e.state == PeerLiveness::Dead) return;
    // The end of one session must not end a peer now held under another; an entry with session 0
    // accepts any.
    if (e.session_id != 0 && e.session_id != session) return;
    e.state = PeerLiveness::Dead;
    e.missed = config_.dead_threshold;
    e.event_sequence = next_sequence();
    failures_.fetch_add(1, std::memory_order_relaxed);
    out = LivenessEvent{e.node, session, e.event_sequence, e.addr, false};
  });
  return out;
}

bool FailureDetector::event_is_current(NodeId node, uint64_t sequence) const {
  auto same = entries_.with(node, [&](const Entry& e) { return e.event_sequence == sequence; });
  return same && *same;
}

std::optional<PeerLiveness> FailureDetector::state(NodeId node) const {
  return entries_.with(node, [](const Entry& e) { return e.state; });
}

std::optional<PeerLiveness> FailureDetector::judge(NodeId node) const {
  const Instant now = clock_->now();
  return entries_.with(node, [&](const Entry& e) {
    const Duration elapsed = now > e.last_heard ? now - e.last_heard : Duration{0};
    return state_after(elapsed, e.state, nullptr);
  });
}

std::vector<NodeId> FailureDetector::dead_peers() const {
  std::vector<NodeId> out;
  entries_.for_each([&](const NodeId& id, const Entry& e) {
    if (e.state == PeerLiveness::Dead) out.push_back(id);
  });
  return out;
}

bool FailureDetector::remove_if_session(NodeId node, SessionId session) {
  auto removed =
      entries_.remove_if(node, [&](const Entry& e) { return session == 0 || e.session_id == session; });
  if (!removed) return false;
  tracked_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool FailureDetector::remove_if_silent(NodeId node, Duration silence) {
  const Instant now = clock_->now();
  // Tested as part of the removal, so a peer heard again before it keeps its entry; silence
  // exactly equal to the limit keeps it too.
  auto removed = entries_.remove_if(node, [&](const Entry& e) {
    return e.state == PeerLiveness::Dead && now > e.last_heard && now - e.last_heard > silence;
  });
  if (!removed) return false;
  tracked_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

}  // namespace zev
