// A node's capability announcements, sending side: the current set, the
// announce pass with its corrective loop and deferred flush, the cached
// announcement and its emission to the peers.
//
// A pass builds, checks, signs, folds and caches under the announce lock on
// the blocking pool, then emits after releasing it. Emission re-validates
// the cached record against the served-services table, so a record built
// before a registration change is never sent.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/announce/announce_lock.h"
#include "core/announce/announced_set.h"
#include "core/announce/owner_cert.h"
#include "core/capabilities/capability_announcement.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/structured_tags.h"
#include "core/identity/entity.h"
#include "core/org/consumer_grants.h"
#include "platform/atomic_cell.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"
#include "platform/watch_cell.h"
#include "wire/adapter_error.h"

namespace zev {

class Runtime;
class ShutdownSignal;
class CapabilitySummaryCell;

inline constexpr WideDuration kDefaultAnnounceTtl = WideDuration::from_secs(300);
// Corrective passes after the first: four passes in all.
inline constexpr unsigned kCorrectiveReannounceBudget = 3;
// An announcement whose 0x0C00 event is larger reaches no peer.
inline constexpr size_t kMaxAnnouncementEvent = 8104;

inline constexpr uint16_t kAnnouncementSubprotocol = 0x0C00;
inline constexpr uint16_t kScopedAnnouncementSubprotocol = 0x0C04;

enum class AnnounceOutcome : uint8_t { Published = 0, Deferred = 1, Superseded = 2 };
std::string_view message(AnnounceOutcome o);

// What an accepted pass leaves for emission, replaced whole.
struct CachedAnnouncement {
  CapabilityAnnouncement announcement;  // signed, hop count 0
  std::vector<Bytes> envelopes;
  // The owner state the envelopes were sealed under, compared by identity;
  // none when no envelope was sealed.
  std::shared_ptr<const NodeAuthorityConfig> owner_state;
  // The served grants the granted-audience envelopes were sealed under;
  // none when none was sealed.
  ConsumerGrantsHandle grant_state;
  uint64_t services_generation = 0;
};

// What an emission depends on beyond the cached record, read before and
// after the record is written out: equal readings mean nothing moved.
struct EmissionSnapshot {
  enum class Kind : uint8_t { Absent, Present, Exhausted };
  Kind kind = Kind::Absent;
  const void* authority = nullptr;
  uint64_t publication_generation = 0;
  const void* owner_state = nullptr;
  uint64_t emission_generation = 0;

  static EmissionSnapshot of(const OwnerAuthorityReading& reading);
  // Neither exhausted, equal emission generations short of all ones, equal
  // kinds, and the same authority and owner state.
  static bool consistent(const EmissionSnapshot& a, const EmissionSnapshot& b);
};

// Attempts of one emission before it gives up until the next send.
inline constexpr unsigned kEmissionRetryBudget = 16;

struct Emission {
  std::string json;
  std::vector<Bytes> envelopes;
  uint64_t services_generation = 0;
};

struct AnnounceStamp {
  std::optional<Instant> last_emitted_at;
  uint64_t deferral_seq = 0;
  uint64_t generation = 0;
  uint64_t fanned_out_generation = 0;
  bool flush_pending = false;
};

// The peers an emission goes to, and the send of one frame to one of them.
class AnnouncePeers {
 public:
  virtual ~AnnouncePeers() = default;
  virtual std::vector<NodeId> peer_ids() const = 0;
  // The address the peer's entry records, for log lines.
  virtual std::optional<std::string> peer_addr_text(NodeId peer) const = 0;
  virtual asio::awaitable<Status<AdapterError>> send(NodeId peer, uint16_t subprotocol,
                                                     Bytes event) = 0;
};

struct AnnouncerSettings {
  // The coalescing window.
  WideDuration min_interval = WideDuration::from_secs(10);
  bool stream_ack_ranges = true;
  bool advertise_noise_key = false;
};

struct AnnouncerParts {
  NodeId node_id = 0;
  EntityKeypairHandle keypair;
  ByteArray<32> noise_public_key{};
  std::shared_ptr<ServiceRegistry> services;
  std::shared_ptr<ToolRegistry> tools;
  std::shared_ptr<const NatState> nat;
  std::shared_ptr<CapabilityFold> fold;
  std::shared_ptr<AnnouncePeers> peers;
  // Written with every accepted set; may be null.
  std::shared_ptr<CapabilitySummaryCell> summary;
  Clock* clock = nullptr;
  Runtime* runtime = nullptr;
  std::shared_ptr<ShutdownSignal> shutdown;
  // The installed org authority; empty on a node without one.
  OwnerAuthoritySource authority;
  // The grants the node's org issued for its services; may be null.
  std::shared_ptr<ConsumerGrantRegistry> served_grants;
};

// What the locked steps of a pass decided.
struct LockedPass {
  bool deferred = false;
  uint64_t stamp_generation = 0;
  std::optional<Instant> replaced_emitted_at;
};

class Announcer : public std::enable_shared_from_this<Announcer> {
 public:
  static std::shared_ptr<Announcer> create(AnnouncerParts parts, AnnouncerSettings settings);
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  NodeId node_id() const { return parts_.node_id; }
  const AnnouncerSettings& settings() const { return settings_; }
  Clock& clock() const { return *parts_.clock; }
  const std::shared_ptr<ShutdownSignal>& shutdown_signal() const { return parts_.shutdown; }
  const std::shared_ptr<ServiceRegistry>& services() const { return parts_.services; }
  const std::shared_ptr<ToolRegistry>& tools() const { return parts_.tools; }
  const std::shared_ptr<const NatState>& nat() const { return parts_.nat; }
  const std::shared_ptr<CapabilityFold>& fold() const { return parts_.fold; }
  const EntityKeypairHandle& keypair() const { return parts_.keypair; }

  // ---- the pieces the RPC self-index shares ----

  AnnounceLock& announce_lock() { return lock_; }
  // A copy of the set the node announces; empty before the first.
  CapabilitySet current_capability_set() const;
  // Replaces it; the caller holds the announce lock.
  void set_current_capability_set(CapabilitySet set);
  // The announced set built from `base` with the node's services, tools,
  // feature tag and NAT class.
  AnnouncedSet build_announcement_tags(CapabilitySet base) const;
  // Checks an announced set and makes it the node's published set (the
  // snapshot pingwaves and publish filters read). Connection error with the
  // refusal text; nothing changes then.
  Status<AdapterError> publish_capability_set(const CapabilitySet& announced);
  // The next announcement version (the counter starts at the wall clock in
  // nanoseconds, so a restarted node is not behind its old self).
  uint64_t next_version();
  // The set last published (announced set of the latest accepted pass).
  const LocalCapabilitySnapshot& local_snapshot() const { return local_; }

  // ---- announce ----

  asio::awaitable<Status<AdapterError>> announce_capabilities(WideDuration ttl,
                                                              std::optional<CapabilitySet> base);
  asio::awaitable<Status<AdapterError>> announce_with_default_ttl();
  // `at_once`: never coalesced into a later pass, for a node about to go
  // whose peers must hear this set before it does.
  asio::awaitable<Status<AdapterError>> announce_set(CapabilitySet base, bool at_once = false);
  asio::awaitable<Status<AdapterError>> security_corrective_reannounce(
      WideDuration ttl, std::optional<CapabilitySet> base, bool corrective);
  // One pass.
  asio::awaitable<Result<AnnounceOutcome, AdapterError>> announce(WideDuration ttl,
                                                                   std::optional<CapabilitySet> base,
                                                                   bool corrective);

  // The steps of a pass under the announce lock (blocks the thread): build,
  // check, sign, fold, cache and the stamp decision.
  Result<LockedPass, AdapterError> locked_pass(WideDuration ttl, std::optional<CapabilitySet> base,
                                               bool corrective);

  // ---- emission ----

  // The cached record re-validated against the served services and the
  // owner-certificate state; a record whose certificate no longer matches
  // what may be emitted is republished (under the announce lock, so this
  // may block: async callers use emit_on_pool).
  std::optional<Emission> emit_announcement(uint64_t now_secs);
  asio::awaitable<std::optional<Emission>> emit_on_pool();
  OwnerAuthorityReading read_authority() const { return read_owner_authority(parts_.authority); }
  asio::awaitable<void> fan_out_emission(Emission emission);
  asio::awaitable<void> send_emission_to_peer(const Emission& emission, NodeId peer);
  // Waits 250 ms, then sends the current emission to `peer` alone.
  static asio::awaitable<void> announce_to_new_peer_task(std::weak_ptr<Announcer> self, NodeId peer);
  // Spawns that task unless the node is stopping or has nothing cached yet.
  void schedule_peer_announce(NodeId peer);

  std::shared_ptr<const CachedAnnouncement> cached_announcement() const { return cached_.load(); }
  AnnounceStamp stamp() const;
  // Raised by whatever changes what the node would announce; the
  // change-driven task waits on it.
  const WatchCell<uint64_t>& capability_change() const { return changes_; }
  void note_capability_change();
  // Forgets when the node last announced and any deferred flush, and counts
  // a change, so that the next pass is sent at once.
  void reset_pacing();

 private:
  Announcer(AnnouncerParts parts, AnnouncerSettings settings);

  void schedule_deferred_flush(Duration delay, uint64_t ticket);
  static asio::awaitable<void> deferred_flush_task(std::weak_ptr<Announcer> self, Duration delay,
                                                   uint64_t ticket);
  void restore_announce_stamp(uint64_t generation, std::optional<Instant> emitted_at);
  void raise_fanned_out(uint64_t services_generation);
  // Steps 6a-6h of an emission attempt: a new version of the cached
  // announcement carrying `cert` (or none), folded and cached.
  void republish(const std::optional<OrgMembershipCert>& cert);
  // The own fold's copy with the owner-certificate decision and retraction.
  Result<ApplyOutcome, FoldError> fold_own(const CapabilityAnnouncement& a);
  uint64_t unix_secs() const;
  bool stopping() const;

  AnnouncerParts parts_;
  AnnouncerSettings settings_;
  AnnounceLock lock_;
  mutable std::shared_mutex current_mu_;
  std::optional<CapabilitySet> current_;
  std::atomic<uint64_t> version_{0};
  AtomicCell<CachedAnnouncement> cached_{AtomicCell<CachedAnnouncement>::Handle{}};
  mutable std::mutex stamp_mu_;
  AnnounceStamp stamp_;
  LocalCapabilitySnapshot local_;
  WatchCell<uint64_t> changes_{0};
};

// Runs `pass` up to four times: again, corrective, while it ends
// Superseded. Success on Published or Deferred, the first failure as it
// is, and success with one WARN when the budget runs out.
using AnnouncePassFn = std::function<asio::awaitable<Result<AnnounceOutcome, AdapterError>>(
    std::optional<CapabilitySet> base, bool corrective)>;
asio::awaitable<Status<AdapterError>> corrective_reannounce_loop(AnnouncePassFn pass,
                                                                 std::optional<CapabilitySet> base,
                                                                 bool corrective);

// The TTL's whole seconds, capped at the largest u32.
uint32_t announce_ttl_secs(WideDuration ttl);

}  // namespace zev
