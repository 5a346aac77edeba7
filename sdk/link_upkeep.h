// A long-running command's link to the node it attached to (a device's
// enroller, the hub of `wrap` and `mcp serve`): how the session to it stands,
// when it counts as lost, the back-off between attempts to reach it again,
// and the lines a person reads when it goes and comes back.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/task.h"

namespace zev {

class ZoriNode;

// Heartbeat intervals of silence after which a session is no longer taken
// for a link: the peer sends one every interval, so two missed in a row
// mean it is gone (restarted, or its path cut), long before the session
// timeout would say so.
inline constexpr uint64_t kLinkStaleHeartbeats = 2;
inline constexpr Duration kFirstAttachBackoff = std::chrono::seconds(1);
inline constexpr Duration kMaxAttachBackoff = std::chrono::seconds(30);
// The pause between two looks at a link that is up.
inline constexpr Duration kLinkWatchPause = std::chrono::seconds(1);
// A link that went silent and was taken up again at the first attempt, on
// the same path and from the same run of the peer, this many times within
// kLinkTakeoverPeriod is being taken over: the peer kept running and
// answers at once, but hands the session to another process under the same
// identity, which takes it back the same way. Two such returns within two
// minutes are well inside the cycle of two such processes (about twice the
// silence bound).
inline constexpr uint64_t kLinkTakeoverReturns = 2;
inline constexpr Duration kLinkTakeoverPeriod = std::chrono::minutes(2);
// A node's announcement versions count up by one from its wall clock in
// nanoseconds when it started. Two versions of one run lie closer than this
// (as many announcements between two looks of a link are out of reach); a
// restarted node's count starts at its new start, later by the whole
// earlier run, or earlier after its clock was set back.
inline constexpr uint64_t kOneRunVersionSpan = uint64_t{1} << 24;

// Whether the announcement version `later` can come from the same run of its
// node as `earlier`.
bool same_announcing_run(uint64_t earlier, uint64_t later);

enum class LinkState : uint8_t { Live, Stale, None };
// "live", "stale", "none"
std::string_view to_string(LinkState s);

// The session to one peer as the node sees it now.
struct LinkSight {
  LinkState state = LinkState::None;
  uint64_t incarnation = 0;             // the session's, unless None
  std::optional<Duration> heard_ago;    // since the peer was last heard, unless None
};

// `kLinkStaleHeartbeats` heartbeat intervals of the node's configuration,
// never longer than its session timeout: a peer silent for longer is taken
// for gone, by a link and by a call waiting on it alike.
Duration link_silence_bound(const ZoriNode& node);

// Live while heard within link_silence_bound(); Stale past that; None
// without a session.
LinkSight look_at_link(const ZoriNode& node, NodeId peer);

// The version of the peer's signed announcement the node holds, if any.
std::optional<uint64_t> announced_version(const ZoriNode& node, NodeId peer);
// The address the node reaches the peer at straight, not through a relay
// or another node; none otherwise.
std::optional<std::string> direct_address(const ZoriNode& node, NodeId peer);

// The wait after a failed attachment that waited `current`: doubled, at most 30 s.
Duration next_attach_backoff(Duration current);

// One attempt to reach the peer again: the path label ("direct", "relay",
// ...) or why not.
using LinkAttach = std::function<asio::awaitable<Result<std::string, std::string>>()>;
// Where the notices go (standard error by default).
using LinkNotice = std::function<void(const std::string& line)>;

// The back-off and the notices of one link. Not shared between tasks.
class LinkUpkeep {
 public:
  // `subject` begins each notice ("zev-edev wrap"); `peer_text` names the
  // far end in it.
  LinkUpkeep(std::string subject, std::string peer_text, LinkNotice notice = nullptr);

  // The link was found down (`why`): said once until it is back.
  void note_lost(const std::string& why);
  // The link went silent at `now` (`why`): said as note_lost. Returns the
  // wait before the first attempt: none, or kMaxAttachBackoff while the link
  // is taken over again and again.
  Duration note_silent(const std::string& why, Instant now);
  // The outcome of an attempt: on success the back-off starts again and the
  // return is said once; on failure the wait before the next attempt.
  Duration note_attempt(const Result<std::string, std::string>& attempt);
  // The same at `now`. A link that went silent and is back at its first
  // attempt, on the path it was lost on, may have been taken over; it is
  // judged at its next silence, by then read announcements having told
  // whether the peer is still the run it was lost from (a restart is no
  // take-over). kLinkTakeoverReturns of those within kLinkTakeoverPeriod say
  // once that another process under the same identity is likely attached to
  // the peer, and from then on each silence holds off first.
  Duration note_attempt(const Result<std::string, std::string>& attempt, Instant now);
  // A look that found the link live at `now`: live for kLinkTakeoverPeriod
  // since its last return, it no longer counts as taken over.
  void note_live(Instant now);
  // A look that found the link live, straight to `direct_at` or not: a link
  // that came back through a relay and is direct again says so once, naming
  // that address.
  void note_path(std::optional<std::string> direct_at);
  // A look that read the version of the peer's latest announcement, if the
  // node holds one.
  void note_announced(std::optional<uint64_t> version);
  // How the warning names this end's identity ("node id 0x2a").
  void set_self_text(std::string text) { self_text_ = std::move(text); }
  // How the direct-again line names the peer without the address it was
  // first given ("node 0x9"); the peer text unless set.
  void set_peer_name(std::string name) { peer_name_ = std::move(name); }
  bool lost() const { return lost_; }
  bool taken_over() const { return taken_over_; }
  Duration backoff() const { return backoff_; }

 private:
  // A return at the first attempt after a silence, judged at the next loss.
  struct Unjudged {
    Instant at{};
    bool moved = false;  // onto another path than the one lost
  };
  // A return judged taken over: shown by two announcements of one run of
  // the peer, or only not told from a restart for want of them.
  struct Takeover {
    Instant at{};
    bool shown = false;
  };
  // Judges the return waiting since the last loss, if any: false when it
  // was no take-over (a restart, a move).
  bool judge_return();
  void warn(bool shown);

  std::string subject_;
  std::string peer_text_;
  std::string peer_name_;
  std::string self_text_;
  LinkNotice notice_;
  Duration backoff_ = kFirstAttachBackoff;
  bool lost_ = false;
  // Since the loss: it was by silence, and no attempt failed.
  bool silent_loss_ = false;
  bool attempt_failed_ = false;
  // The returns judged taken over within the period, oldest first.
  std::vector<Takeover> returns_;
  std::optional<Unjudged> unjudged_;
  std::optional<Instant> last_return_;  // at the first attempt after a silence
  bool taken_over_ = false;
  bool warned_ = false;
  // Came back through a relay, not yet seen direct since.
  bool relayed_ = false;
  // Whether the link ran straight to the peer at the last look or return,
  // and at the loss.
  std::optional<bool> direct_;
  std::optional<bool> lost_direct_;
  // The peer's announcement version at the last look that read one, and at
  // the last loss.
  std::optional<uint64_t> announced_;
  std::optional<uint64_t> lost_announced_;
};

// What `keep_link` does after the link came back, before it looks again:
// publishes again what the command serves there.
using LinkRestored = std::function<asio::awaitable<void>(const std::string& path)>;
// What `keep_link` does at each look that finds the link live: learns, while
// the peer is heard, what another way back to it needs.
using LinkLive = std::function<void(ZoriNode& node)>;

// Runs until the node is gone: looks at the link to `peer` every second on
// the node's clock; while it is live, runs `live`; while it is not,
// attaches again with the back-off (a link taken over again and again
// waits kMaxAttachBackoff first), then runs `restored`. The command cancels
// it when it stops.
asio::awaitable<void> keep_link(std::weak_ptr<ZoriNode> node, NodeId peer, LinkAttach attach,
                                std::shared_ptr<LinkUpkeep> upkeep, LinkRestored restored = nullptr,
                                LinkLive live = nullptr);

// What a command keeps of its link: the peer, the way back to it, its name
// in the notices, and what it learns while the link is live.
struct KeptLink {
  NodeId peer = 0;
  LinkAttach attach;
  std::string peer_text;
  LinkLive live;
};

// How long an attempt to reach the peer again may hold up a command's stop.
inline constexpr Duration kLinkKeeperStopLimit = std::chrono::seconds(2);

// `keep_link` as a task of its own on the current runtime, its notices
// begun with `subject`.
JoinHandle<void> start_keeping_link(std::weak_ptr<ZoriNode> node, std::string subject, KeptLink link,
                                    LinkRestored restored = nullptr);
// Cancels it and waits up to `kLinkKeeperStopLimit` for it to end.
asio::awaitable<void> stop_keeping_link(JoinHandle<void> keeper);

}  // namespace zev
