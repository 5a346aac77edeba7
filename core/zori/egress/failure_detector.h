// Per-peer liveness judged from what the node hears: every accepted
// heartbeat (and, at most once a second, every authenticated session
// packet) refreshes the peer; the liveness pass scans for peers silent for
// two intervals (suspect) or three (dead). A dead peer heard again recovers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"

namespace zev {

enum class PeerLiveness : uint8_t { Alive = 0, Suspect = 1, Dead = 2 };

// Handed to the failure and recovery handlers.
struct LivenessEvent {
  NodeId node = 0;
  SessionId session_id = 0;  // the session last reported with a refresh
  uint64_t sequence = 0;     // the detector's event sequence value
  PeerAddr addr;
  bool recovered = false;
};

class FailureDetector {
 public:
  struct Config {
    Duration interval = std::chrono::seconds(30);  // the node's session timeout
    Duration spare = std::chrono::seconds(60);      // carried, not consulted
    uint32_t dead_threshold = 3;
    uint32_t suspect_threshold = 2;
  };

  struct Entry {
    NodeId node = 0;
    Instant last_heard{};
    Instant first_heard{};
    uint64_t refresh_count = 0;
    SessionId session_id = 0;
    uint64_t event_sequence = 0;  // of the latest failure or recovery
    PeerAddr addr;
    uint32_t missed = 0;
    PeerLiveness state = PeerLiveness::Alive;
  };

  using Handler = std::function<void(const LivenessEvent&)>;

  FailureDetector(Config config, Clock& clock);
  FailureDetector(const FailureDetector&) = delete;
  FailureDetector& operator=(const FailureDetector&) = delete;

  // Set once, before the detector is shared with the receive path.
  void set_on_failure(Handler h) { on_failure_ = std::move(h); }
  void set_on_recovery(Handler h) { on_recovery_ = std::move(h); }

  const Config& config() const { return config_; }

  // A refresh from an accepted heartbeat or packet (`session` 0: none
  // given, the stored one stays). A dead peer recovers: the recovery handler
  // runs after the shard is released.
  void record_heartbeat(NodeId node, const PeerAddr& addr, SessionId session);
  // A peer whose session was just installed, as heard now when the detector
  // holds nothing of it: one never heard again is then given up like one
  // that fell silent, rather than kept forever. A held entry is left alone.
  void watch(NodeId node, const PeerAddr& addr, SessionId session);

  // Whether a session packet should refresh the peer: false while the entry
  // is alive, holds this address and session (or `session` is 0) and was
  // heard less than a second ago.
  bool refresh_due(NodeId node, const PeerAddr& addr, SessionId session) const;

  // The failure step of a liveness pass: new states, then the failure
  // handler once per newly dead peer, in the order found.
  std::vector<LivenessEvent> scan();
  // A peer that said its session `session` ends is dead at once: its entry,
  // when it holds that session (or none) and is not dead already, turns dead
  // with a fresh event sequence, and the event is returned (the failure
  // handler is not run: the caller runs the failure steps itself).
  std::optional<LivenessEvent> declare_departed(NodeId node, SessionId session);

  // True when the peer's entry carries exactly this event sequence value.
  bool event_is_current(NodeId node, uint64_t sequence) const;

  std::optional<Entry> entry(NodeId node) const { return entries_.get(node); }
  std::optional<PeerLiveness> state(NodeId node) const;
  // The state a scan now would leave the peer in, its entry unchanged: the
  // session gates must not wait for the next pass to see a peer gone quiet.
  // Nothing when the detector holds no entry for it.
  std::optional<PeerLiveness> judge(NodeId node) const;
  std::vector<NodeId> dead_peers() const;
  // Removes the entry when it holds `session` (any entry when `session` is
  // 0); true when removed.
  bool remove_if_session(NodeId node, SessionId session);
  // Removes the entry when it is dead and has been silent for longer than
  // `silence`; true when removed.
  bool remove_if_silent(NodeId node, Duration silence);

  uint64_t failures_detected() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t recoveries() const { return recoveries_.load(std::memory_order_relaxed); }
  uint64_t tracked_peers() const { return tracked_.load(std::memory_order_relaxed); }
  Instant created() const { return created_; }

 private:
  // The state after `elapsed` of silence, starting from `before`.
  PeerLiveness state_after(Duration elapsed, PeerLiveness before, uint32_t* missed) const;
  uint64_t next_sequence() { return event_seq_.fetch_add(1, std::memory_order_relaxed); }

  Config config_;
  Clock* clock_;
  ShardedMap<NodeId, Entry> entries_;
  Handler on_failure_;
  Handler on_recovery_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> recoveries_{0};
  std::atomic<uint64_t> tracked_{0};
  std::atomic<uint64_t> event_seq_{1};
  Instant created_;
};

}  // namespace zev
