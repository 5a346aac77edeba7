/*
 * Turns the node's capability set into a signed record, caches it and sends it to the peers.
 * announce runs locked_pass on the blocking pool, then emit_announcement re-checks the cached
 * record and fan_out_emission sends it. The two halves share just cached_ and the stamp: the stamp
 * decides whether a pass sends now or leaves the record to a deferred flush, and a record
 * overtaken in between ends the pass as Superseded. corrective_reannounce_loop then builds a new
 * one. The delayed tasks hold the announcer weakly while they sleep.
 */
#include "core/announce/announcer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/announce/scoped_envelopes.h"
#include "core/zori/egress/pingwave.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {
constexpr const char* kLockRefusal =
    "announce: the announce lock was not obtainable within 30s; refusing rather than blocking an "
    "exported call indefinitely";
constexpr const char* kLostToNewer =
    "announce: lost to a newer self entry in this node's own capability fold, nothing was "
    "published";
// Logged when the fourth pass is superseded too; the loop still reports success to its caller.
constexpr const char* kBudgetExhausted =
    "capability: security-corrective re-announce exhausted its attempt budget; peers may hold a "
    "superseded projection until the next announce or the keep-alive";
// The run of 22 blanks is part of the message as operators grep for it.
constexpr const char* kFlushRefused =
    "capability: deferred flush refused on security grounds and its                      "
    "corrective re-announce failed";
// A new peer hears this node's announcement 250 ms after its session came
// up, and a second copy 2 s later: the first can fall in the moment before
// the peer has taken the handshake's answer (a starved peer takes longer
// than 250 ms), and nothing else is sent until the next change or keep-alive.
constexpr Duration kNewPeerDelays[] = {std::chrono::milliseconds(250), std::chrono::seconds(2)};

// Measured on the JSON of the peers' record, without the sealed envelopes: 8104 bytes still pass,
// 8105 are refused.
std::string announcement_too_large(size_t size) {
  return "announce: the announcement is " + std::to_string(size) + " bytes, over the " +
         std::to_string(kMaxAnnouncementEvent) +
         "-byte limit of one packet; nothing was published (announce fewer tags or shorter "
         "metadata)";
}

// Rounds down, so 1.9 s gives 1. A time before the epoch gives 0, because a negative count cast to
// unsigned would become a huge number of seconds.
uint64_t unix_secs_of(WallTime t) {
  auto d = t.time_since_epoch();
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The outer Result tells whether the blocking job ran at all, the inner one whether the pass was
// refused. The callable owns a strong reference, so the announcer outlives the job, and it is
// mutable because it moves `base` out when it runs.
asio::awaitable<Result<Result<LockedPass, AdapterError>, JoinError>> run_locked_pass(
    std::shared_ptr<Announcer> self, WideDuration ttl, std::optional<CapabilitySet> base,
    bool corrective, Runtime& rt) {
  auto fn = [self = std::move(self), ttl, base = std::move(base), corrective]() mutable {
    return self->locked_pass(ttl, std::move(base), corrective);
  };
  return rt.spawn_blocking(std::move(fn));
}

// An ordinary function: the callable is built outside any coroutine frame.
asio::awaitable<Result<std::optional<Emission>, JoinError>> run_emit(std::shared_ptr<Announcer> self,
                                                                     Runtime& rt) {
  auto fn = [self = std::move(self)] {
    // The wall clock is read when the job runs, not when it is queued, so time spent waiting for a
    // pool thread does not make the certificate check use an old time.
    return self->emit_announcement(unix_secs(self->clock().wall_now()));
  };
  return rt.spawn_blocking(std::move(fn));
}

asio::awaitable<Result<void, ShutdownRequested>> sleep_or_stop(Clock& clock, ShutdownSignal& stop,
                                                              Duration d) {
  return stop.until(clock.sleep(d));
}

// The shared prelude of the delayed tasks: the announcer after `delay` on its
// clock, or null when it is gone or stopping by then.
asio::awaitable<std::shared_ptr<Announcer>> sleep_then_lock(std::weak_ptr<Announcer> weak,
                                                            Duration delay) {
  // The signal is held by shared pointer and the clock by a bare one, so the strong reference can
  // be dropped before the sleep. A waiting task therefore does not keep the announcer alive, but
  // the clock has to outlive the sleep.
  std::shared_ptr<ShutdownSignal> stop;
  Clock* clock = nullptr;
  {
    auto self = weak.lock();
    if (!self) co_return nullptr;
    stop = self->shutdown_signal();
    clock = &self->clock();
  }
  auto wait = sleep_or_stop(*clock, *stop, delay);
  auto slept = co_await std::move(wait);
  // The signal is tested again because it can be set just as the sleep completes normally.
  if (!slept.ok() || stop->is_set()) co_return nullptr;
  co_return weak.lock();
}

// make_pass_fn's lambda is no coroutine and has to return an awaitable, so this wraps an error
// that is already known.
asio::awaitable<Result<AnnounceOutcome, AdapterError>> failed_pass(AdapterError e) {
  co_return err(std::move(e));
}

// The weak pointer is locked anew for each pass. Once the announcer is gone the pass yields a
// shutdown error, which ends the corrective loop at once.
AnnouncePassFn make_pass_fn(std::weak_ptr<Announcer> weak, WideDuration ttl) {
  return [weak = std::move(weak), ttl](std::optional<CapabilitySet> base, bool corrective) {
    auto self = weak.lock();
    if (!self) return failed_pass(AdapterError::shutdown());
    return self->announce(ttl, std::move(base), corrective);
  };
}

}  // namespace

std::string_view message(AnnounceOutcome o) {
  switch (o) {
    case AnnounceOutcome::Published: return "published";
    case AnnounceOutcome::Deferred: return "deferred";
    case AnnounceOutcome::Superseded: return "superseded";
  }
  // Reached only by a value cast from outside the enum.
  return "unknown";
}

// Without the cap the cast would wrap: 4294967296 seconds would become 0 instead of 4294967295.
uint32_t announce_ttl_secs(WideDuration ttl) {
  return ttl.secs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ttl.secs);
}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required, since
// the passes and tasks call shared_from_this and weak_from_this.
std::shared_ptr<Announcer> Announcer::create(AnnouncerParts parts, AnnouncerSettings settings) {
  return std::shared_ptr<Announcer>(new Announcer(std::move(parts), settings));
}

// Clock, tools, NAT state and shutdown signal get defaults here and are used without a null check
// afterwards. Services, fold, peers, summary, served grants and runtime may stay null and are
// tested where they are used. The keypair has no default and must be set, because locked_pass
// dereferences it.
Announcer::Announcer(AnnouncerParts parts, AnnouncerSettings settings)
    : parts_(std::move(parts)), settings_(settings) {
  if (parts_.clock == nullptr) parts_.clock = &SystemClock::instance();
  if (!parts_.tools) parts_.tools = std::make_shared<ToolRegistry>();
  if (!parts_.nat) parts_.nat = std::make_shared<const NatState>();
  if (!parts_.shutdown) parts_.shutdown = std::make_shared<ShutdownSignal>();
  version_.store(unix_nanos(parts_.clock->wall_now()), std::memory_order_relaxed);
}

CapabilitySet Announcer::current_capability_set() const {
  std::shared_lock lock(current_mu_);
  return current_ ? *current_ : CapabilitySet{};
}

void Announcer::set_current_capability_set(CapabilitySet set) {
  std::unique_lock lock(current_mu_);
  current_ = std::move(set);
}

AnnouncedSet Announcer::build_announcement_tags(CapabilitySet base) const {
  AnnouncedSetSources sources;
  sources.services = parts_.services.get();
  sources.tools = parts_.tools.get();
  sources.nat = parts_.nat.get();
  sources.stream_ack_ranges = settings_.stream_ack_ranges;
  return build_announced_set(sources, std::move(base));
}

// The check comes before both writes, so a refusal leaves snapshot and summary as they were.
// Without a services table nothing is checked here. locked_pass does the same two writes itself,
// having checked its set before signing.
Status<AdapterError> Announcer::publish_capability_set(const CapabilitySet& announced) {
  if (parts_.services) {
    if (auto refusal = check_announced_set(*parts_.services, announced)) {
      return err(AdapterError::connection(*refusal));
    }
  }
  local_.publish(announced);
  if (parts_.summary) parts_.summary->set(capability_summary(announced).pack());
  return {};
}

// fetch_add returns the old value, hence the + 1: a counter at 1000 hands out 1001. Gaps are
// normal, since a pass refused after taking its number does not give it back.
uint64_t Announcer::next_version() { return version_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void Announcer::note_capability_change() {
  changes_.modify([](uint64_t& v) { ++v; });
}

// With last_emitted_at empty the coalescing test in locked_pass fails, so the next pass emits
// whatever the window says.
void Announcer::reset_pacing() {
  {
    std::lock_guard lock(stamp_mu_);
    stamp_.last_emitted_at.reset();
    stamp_.flush_pending = false;
    ++stamp_.deferral_seq;  // a flush already scheduled finds its ticket stale
  }
  // Called after stamp_mu_ is released, so a waiter woken by the change does not run into a mutex
  // still held here.
  note_capability_change();
}

AnnounceStamp Announcer::stamp() const {
  std::lock_guard lock(stamp_mu_);
  return stamp_;
}

uint64_t Announcer::unix_secs() const { return unix_secs_of(parts_.clock->wall_now()); }

// A node without a runtime counts as stopping, because no task could be spawned on it.
bool Announcer::stopping() const { return parts_.shutdown->is_set() || parts_.runtime == nullptr; }

// The steps that can refuse come first and the writes to the current set, snapshot, summary and
// cache come last. A failed pass therefore leaves those four untouched, though it may have used up
// a version number. Keep new checks above the fold step, the last one that can fail.
Result<LockedPass, AdapterError> Announcer::locked_pass(WideDuration ttl,
                                                        std::optional<CapabilitySet> base,
                                                        bool corrective) {
  // Held until the function returns, which also keeps republish from replacing the cached record
  // in the middle of a pass.
  auto guard = acquire_announce_lock(lock_);
  if (!guard) return err(AdapterError::connection(kLockRefusal));

  // `base` is copied, not moved, because it is stored as the current set further down once the
  // fold has accepted the record.
  CapabilitySet working = base ? *base : current_capability_set();
  // Read before the tags are built. A registration that lands in between then leaves the record
  // with the older number, and emission rejects it; read afterwards, the number would mark a set
  // lacking that service as current.
  const uint64_t services_generation = parts_.services ? parts_.services->generation() : 0;
  AnnouncedSet announced = build_announcement_tags(std::move(working));
  if (parts_.services) {
    if (auto refusal = check_announced_set(*parts_.services, announced.set)) {
      return err(AdapterError::connection(*refusal));
    }
  } else if (auto limits = announced.set.validate_limits(); !limits.ok()) {
    return err(AdapterError::connection(
        announced_set_refusal("published", limits.error().message())));
  }
  // Taken after the set checks, so a refused set costs no number. The peers' record, the fold's
  // copy and the sealed envelopes all carry this one version.
  const uint64_t version = next_version();

  const EntityKeypair& keypair = *parts_.keypair;
  CapabilityAnnouncement p = build_capability_announcement(
      parts_.node_id, keypair.entity_id(), version, announced.set, parts_.clock->wall_now());
  p.ttl_secs = announce_ttl_secs(ttl);
  p.reflex_addr = announced.reflex_addr;
  if (settings_.advertise_noise_key) p.noise_pubkey = parts_.noise_public_key;
  // One reading and one time serve both the certificate and the envelopes, so they cannot disagree
  // about the owner state.
  const OwnerAuthorityReading reading = read_authority();
  const uint64_t now_secs = unix_secs_of(parts_.clock->wall_now());
  if (reading.owner_state) {
    p.owner_cert = owner_cert_emission_check(reading, *reading.owner_state, now_secs);
  }
  // Signing follows the last field assignment. Code that alters a signed copy later, as the fold
  // copy below and republish do, has to sign again.
  p.sign(keypair);
  // A record no peer can receive is refused here, where the caller still
  // hears of it, rather than cached and then silently never sent.
  if (const size_t size = p.to_json_bytes().size(); size > kMaxAnnouncementEvent) {
    return err(AdapterError::connection(announcement_too_large(size)));
  }

  // The scoped services reach peers only sealed to their audiences, and
  // only with a certificate that may be emitted.
  std::vector<std::string> owner;
  std::vector<std::string> granted;
  if (parts_.services) {
    owner = collect_scoped_services(*parts_.services, ServiceScope::OwnerScoped);
    granted = collect_scoped_services(*parts_.services, ServiceScope::GrantedAudience);
  }
  std::vector<Bytes> envelopes;
  std::shared_ptr<const NodeAuthorityConfig> sealed_owner;
  ConsumerGrantsHandle sealed_grants;
  // Without owner state, audience or an emittable certificate no envelope is sealed, and the
  // scoped services then show up only in this node's own fold.
  if (reading.owner_state && reading.owner_audience && p.owner_cert) {
    const uint64_t ttl_secs = announce_ttl_secs(ttl);
    if (!owner.empty()) {
      envelopes = seal_owner_scoped_announcement(keypair, *reading.owner_state,
                                                 *reading.owner_audience, *p.owner_cert, owner,
                                                 version, now_secs, ttl_secs);
    }
    if (!granted.empty() && parts_.served_grants) {
      ConsumerGrantsHandle grants = parts_.served_grants->snapshot();
      std::vector<Bytes> more = seal_granted_audience_announcements(
          keypair, *reading.owner_state, *p.owner_cert, *grants, granted, version, now_secs,
          ttl_secs);
      // The handle is kept only if something was sealed under it. Otherwise a later change of
      // grants would make emission reject a record that does not depend on them; the owner state
      // below follows the same rule.
      if (!more.empty()) sealed_grants = std::move(grants);
      std::move(more.begin(), more.end(), std::back_inserter(envelopes));
    }
    if (!envelopes.empty()) sealed_owner = reading.owner_state;
  }
  // The own fold gets a copy that also lists the scoped services as plain tags, so this node can
  // find them in its own fold. The copy must not be cached or sent, as it names services that
  // peers may learn of only through envelopes. Its changed content needs a fresh signature.
  CapabilityAnnouncement f = p;
  if (!owner.empty() || !granted.empty()) {
    for (const std::string& name : owner) f.capabilities.add_tag("zrpc:" + name);
    for (const std::string& name : granted) f.capabilities.add_tag("zrpc:" + name);
    f.timestamp_ns = unix_nanos(parts_.clock->wall_now());
    f.sign(keypair);
  }

  if (parts_.fold) {
    auto applied = fold_own(f);
    if (!applied.ok()) {
      return err(AdapterError::connection(
          "announce: refused by this node's own capability fold, nothing was published: " +
          applied.error().message()));
    }
    // Returned as an error rather than Superseded, so the corrective loop stops here instead of
    // trying again.
    if (applied.value() == ApplyOutcome::Stale) return err(AdapterError::connection(kLostToNewer));
  }

  // What is stored is the caller's base, not the announced set, so tags derived from services,
  // tools and NAT are computed afresh by the next pass and do not pile up.
  if (base) set_current_capability_set(std::move(*base));
  local_.publish(announced.set);
  if (parts_.summary) parts_.summary->set(capability_summary(announced.set).pack());

  auto record = std::make_shared<const CachedAnnouncement>(CachedAnnouncement{
      std::move(p), std::move(envelopes), std::move(sealed_owner), std::move(sealed_grants),
      services_generation});
  cached_.store(std::move(record));

  LockedPass out;
  const Instant now = parts_.clock->now();
  std::optional<Duration> flush_delay;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(stamp_mu_);
    const Duration window = settings_.min_interval.to_runtime();
    // With a 10 s window and a last emission 4 s ago, an ordinary pass is deferred and the flush
    // is due in 6 s. The first pass, a corrective one, and one with a services generation not yet
    // fanned out go at once.
    const bool coalesce = stamp_.last_emitted_at && now - *stamp_.last_emitted_at < window &&
                          services_generation <= stamp_.fanned_out_generation && !corrective;
    if (coalesce) {
      out.deferred = true;
      // Only the first deferral schedules a flush. Later ones merely replace the cached record,
      // which the flush reads when it wakes, so a burst of changes costs one send.
      if (!stamp_.flush_pending) {
        stamp_.flush_pending = true;
        ticket = ++stamp_.deferral_seq;
        flush_delay = window - (now - *stamp_.last_emitted_at);
      }
    } else {
      // The stamp is taken before anything is sent, so a pass arriving meanwhile already sees the
      // window as open. The generation and the replaced time let announce undo this if nothing
      // goes out.
      out.stamp_generation = ++stamp_.generation;
      out.replaced_emitted_at = stamp_.last_emitted_at;
      stamp_.last_emitted_at = now;
    }
  }
  // Called outside the block above because schedule_deferred_flush may lock stamp_mu_ itself, and
  // a std::mutex cannot be locked twice by one thread.
  if (flush_delay) schedule_deferred_flush(*flush_delay, ticket);
  return out;
}

void Announcer::schedule_deferred_flush(Duration delay, uint64_t ticket) {
  if (stopping()) {
    std::lock_guard lock(stamp_mu_);
    // No task will clear the flag, and while it stays set later deferrals would schedule nothing.
    stamp_.flush_pending = false;
    return;
  }
  spawn(*parts_.runtime, deferred_flush_task(weak_from_this(), delay, ticket)).detach();
}

void Announcer::restore_announce_stamp(uint64_t generation, std::optional<Instant> emitted_at) {
  std::lock_guard lock(stamp_mu_);
  // Undone only while the stamp is still the caller's. If a pass took generation 7 and another has
  // since made it 8, the newer emission time must stay.
  if (stamp_.generation == generation) stamp_.last_emitted_at = emitted_at;
}

void Announcer::raise_fanned_out(uint64_t services_generation) {
  std::lock_guard lock(stamp_mu_);
  // Fan-outs can finish out of order: when generation 5 completes after 6, the value stays 6.
  stamp_.fanned_out_generation = std::max(stamp_.fanned_out_generation, services_generation);
}

asio::awaitable<Result<AnnounceOutcome, AdapterError>> Announcer::announce(
    WideDuration ttl, std::optional<CapabilitySet> base, bool corrective) {
  if (parts_.runtime == nullptr) co_return err(AdapterError::shutdown());
  auto job = run_locked_pass(shared_from_this(), ttl, std::move(base), corrective, *parts_.runtime);
  auto joined = co_await std::move(job);
  if (!joined.ok()) co_return err(AdapterError::shutdown());
  auto locked = std::move(joined).value();
  if (!locked.ok()) co_return err(std::move(locked).error());
  const LockedPass pass = locked.value();
  // The record is folded and cached by now; only the sending is left to the flush.
  if (pass.deferred) co_return AnnounceOutcome::Deferred;

  auto emitting = emit_on_pool();
  std::optional<Emission> emission = co_await std::move(emitting);
  if (!emission) {
    // Nothing was sent, so the old time goes back; otherwise the failed attempt would hold off
    // ordinary passes for a whole window.
    restore_announce_stamp(pass.stamp_generation, pass.replaced_emitted_at);
    co_return AnnounceOutcome::Superseded;
  }
  // Read before the emission is moved into the fan-out.
  const uint64_t generation = emission->services_generation;
  co_await fan_out_emission(std::move(*emission));
  // Raised after the fan-out, so passes with this generation are not coalesced while it is still
  // under way. A failed send to a peer is only logged and does not prevent this.
  raise_fanned_out(generation);
  co_return AnnounceOutcome::Published;
}

asio::awaitable<Status<AdapterError>> corrective_reannounce_loop(AnnouncePassFn pass,
                                                                 std::optional<CapabilitySet> base,
                                                                 bool corrective) {
  for (unsigned passes = 0; passes <= kCorrectiveReannounceBudget; ++passes) {
    // Only the first pass gets the base. Superseded implies that the pass was accepted and stored
    // it, so later passes start from the current set and do not overwrite a newer one set by
    // another caller.
    std::optional<CapabilitySet> taken = std::exchange(base, std::nullopt);
    auto step = pass(std::move(taken), corrective);
    auto outcome = co_await std::move(step);
    if (!outcome.ok()) co_return err(std::move(outcome).error());
    if (outcome.value() != AnnounceOutcome::Superseded) co_return Status<AdapterError>{};
    // A superseded record needs replacing at once, so the remaining passes skip the coalescing
    // window.
    corrective = true;
  }
  ZEV_LOG_WARN(kLogZori, kBudgetExhausted);
  co_return Status<AdapterError>{};
}

asio::awaitable<Status<AdapterError>> Announcer::security_corrective_reannounce(
    WideDuration ttl, std::optional<CapabilitySet> base, bool corrective) {
  AnnouncePassFn pass = make_pass_fn(weak_from_this(), ttl);
  auto loop = corrective_reannounce_loop(std::move(pass), std::move(base), corrective);
  co_return co_await std::move(loop);
}

asio::awaitable<Status<AdapterError>> Announcer::announce_capabilities(
    WideDuration ttl, std::optional<CapabilitySet> base) {
  auto loop = security_corrective_reannounce(ttl, std::move(base), false);
  co_return co_await std::move(loop);
}

asio::awaitable<Status<AdapterError>> Announcer::announce_with_default_ttl() {
  return announce_capabilities(kDefaultAnnounceTtl, std::nullopt);
}

asio::awaitable<Status<AdapterError>> Announcer::announce_set(CapabilitySet base, bool at_once) {
  // `at_once` is passed as the corrective flag, which is what exempts the first pass from
  // coalescing.
  return security_corrective_reannounce(kDefaultAnnounceTtl, std::move(base), at_once);
}

asio::awaitable<void> Announcer::deferred_flush_task(std::weak_ptr<Announcer> weak, Duration delay,
                                                     uint64_t ticket) {
  auto woken = sleep_then_lock(std::move(weak), delay);
  std::shared_ptr<Announcer> self = co_await std::move(woken);
  if (!self) co_return;

  uint64_t generation = 0;
  std::optional<Instant> replaced;
  {
    std::lock_guard lock(self->stamp_mu_);
    AnnounceStamp& s = self->stamp_;
    // The ticket shows whether this flush is still wanted: if it was scheduled with ticket 3 and
    // reset_pacing has moved the sequence to 4, the task ends without sending.
    if (!s.flush_pending || s.deferral_seq != ticket) co_return;
    // Cleared before the emission, so a pass deferred from now on schedules a flush of its own.
    // The stamp is then claimed the same way locked_pass does it.
    s.flush_pending = false;
    generation = ++s.generation;
    replaced = s.last_emitted_at;
    s.last_emitted_at = self->parts_.clock->now();
  }
  auto emitting = self->emit_on_pool();
  std::optional<Emission> emission = co_await std::move(emitting);
  if (emission) {
    const uint64_t services_generation = emission->services_generation;
    auto fan = self->fan_out_emission(std::move(*emission));
    co_await std::move(fan);
    self->raise_fanned_out(services_generation);
    co_return;
  }
  // The cached record could not be sent as it stands. The claim is undone and corrective passes
  // build a new record from the current set with the default TTL.
  self->restore_announce_stamp(generation, replaced);
  auto again = self->security_corrective_reannounce(kDefaultAnnounceTtl, std::nullopt, true);
  auto result = co_await std::move(again);
  // The task is detached and has no caller to return the error to, so it is logged.
  if (!result.ok()) ZEV_LOG_WARN(kLogZori, kFlushRefused, log_field("error", result.error().message()));
}

Result<ApplyOutcome, FoldError> Announcer::fold_own(const CapabilityAnnouncement& a) {
  const WallTime wall = parts_.clock->wall_now();
  std::optional<OwnershipProjection> owner;
  {
    const OwnerAuthorityReading reading = read_authority();
    owner = apply_owner_cert(a, a.signature.has_value(), reading.floors(), unix_secs_of(wall));
  }
  CapabilityPayload payload = index_announcement_attributes(a, wall);
  payload.ownership = owner;
  auto applied = parts_.fold->apply_payload(std::move(payload), FoldAdmission::Own);
  if (applied.ok() && applied.value() != ApplyOutcome::Stale && owner) {
    // The authority is read a second time because its floors may have risen while the entry was
    // being applied; ownership that was acceptable a moment ago is then retracted.
    const OwnerAuthorityReading reading = read_authority();
    retract_below_floor(*parts_.fold, reading.floors(), a.entity_id, *owner);
  }
  return applied;
}

EmissionSnapshot EmissionSnapshot::of(const OwnerAuthorityReading& reading) {
  EmissionSnapshot s;
  if (reading.authority) {
    s.kind = reading.authority->exhausted ? Kind::Exhausted : Kind::Present;
    s.authority = reading.authority->identity;
    s.publication_generation = reading.authority->publication_generation;
  }
  // The address serves as an identity and is not dereferenced. emit_announcement keeps both
  // readings alive while comparing, so a freed state cannot lend its address to a new one.
  s.owner_state = reading.owner_state.get();
  s.emission_generation = reading.emission_generation;
  return s;
}

bool EmissionSnapshot::consistent(const EmissionSnapshot& a, const EmissionSnapshot& b) {
  // An exhausted authority fails even against itself, so emission under it uses up its attempts
  // and sends nothing.
  if (a.kind == Kind::Exhausted || b.kind == Kind::Exhausted) return false;
  if (a.emission_generation != b.emission_generation || a.emission_generation == UINT64_MAX) return false;
  if (a.kind != b.kind || a.owner_state != b.owner_state) return false;
  return a.kind == Kind::Absent ||
         (a.authority == b.authority && a.publication_generation == b.publication_generation);
}

void Announcer::republish(const std::optional<OrgMembershipCert>& cert) {
  auto guard = acquire_announce_lock(lock_);
  if (!guard) return;
  std::shared_ptr<const CachedAnnouncement> record = cached_.load();
  // The mismatch was seen without the lock, so it is tested again under it; otherwise two emitters
  // could each publish a new version for the same change.
  if (!record || record->announcement.owner_cert == cert) return;  // another writer did it
  CapabilityAnnouncement clone = record->announcement;
  clone.owner_cert = cert;
  clone.version = next_version();
  clone.timestamp_ns = unix_nanos(parts_.clock->wall_now());
  if (clone.signature) clone.sign(*parts_.keypair);
  if (parts_.fold) (void)fold_own(clone);
  const uint64_t version = clone.version;
  // The envelopes are dropped because they were sealed with the old certificate and version, and
  // with them the states they depended on. The services generation is carried over, since the tags
  // were not rebuilt. Envelopes come back with the next full pass.
  cached_.store(std::make_shared<const CachedAnnouncement>(
      CachedAnnouncement{std::move(clone), {}, nullptr, nullptr, record->services_generation}));
  ZEV_LOG_INFO(kLogZori,
               "cached announcement re-validated: owner certificate no longer matches emission state; "
               "republished",
               log_field("version", version), log_field("has_cert", cert.has_value()));
}

// Works like a seqlock reader: read the authority, write the record out, read again, and accept
// the result only if nothing moved. It returns nothing when the record itself is out of date,
// which takes a new pass to mend, and retries when just the certificate or authority changed.
std::optional<Emission> Announcer::emit_announcement(uint64_t now_secs) {
  auto current_generation = [this] { return parts_.services ? parts_.services->generation() : 0; };
  auto cert_now = [now_secs](const OwnerAuthorityReading& reading) -> std::optional<OrgMembershipCert> {
    if (!reading.owner_state) return std::nullopt;
    return owner_cert_emission_check(reading, *reading.owner_state, now_secs);
  };
  for (unsigned attempt = 0; attempt < kEmissionRetryBudget; ++attempt) {
    std::shared_ptr<const CachedAnnouncement> record = cached_.load();
    if (!record) return std::nullopt;
    // Retrying cannot help here, as only locked_pass rebuilds the tags.
    if (record->services_generation != current_generation()) return std::nullopt;
    const OwnerAuthorityReading first = read_authority();
    const EmissionSnapshot before = EmissionSnapshot::of(first);
    const std::optional<OrgMembershipCert> cert = cert_now(first);
    // For example, a record cached with a certificate that no longer passes the check is
    // republished without one. The next attempt then starts from the new record, so this uses one
    // of the 16.
    if (cert != record->announcement.owner_cert) {
      republish(cert);
      continue;
    }
    Emission e;
    e.json = record->announcement.to_json_bytes();
    const OwnerAuthorityReading second = read_authority();
    const bool current =
        record->services_generation == current_generation() &&
        (!record->owner_state || record->owner_state == second.owner_state) &&
        (!record->grant_state ||
         (parts_.served_grants && record->grant_state == parts_.served_grants->snapshot()));
    const bool consistent = EmissionSnapshot::consistent(before, EmissionSnapshot::of(second));
    // Tested before consistency: an outdated record ends the emission, while a moving authority
    // merely costs another attempt.
    if (!current) return std::nullopt;
    if (!consistent) continue;
    e.envelopes = record->envelopes;
    e.services_generation = record->services_generation;
    return e;
  }
  ZEV_LOG_WARN(kLogZori,
               "announcement send skipped: emission state churned past the seqlock retry budget; the "
               "next send will reconcile");
  return std::nullopt;
}

asio::awaitable<std::optional<Emission>> Announcer::emit_on_pool() {
  if (parts_.runtime == nullptr) co_return std::nullopt;
  auto job = run_emit(shared_from_this(), *parts_.runtime);
  auto joined = co_await std::move(job);
  // A job that did not run looks the same to callers as a record that may not be sent.
  if (!joined.ok()) co_return std::nullopt;
  co_return std::move(joined).value();
}

asio::awaitable<void> Announcer::fan_out_emission(Emission emission) {
  if (!parts_.peers) co_return;
  // Needed despite the check in locked_pass, because republish can add a certificate to the record
  // and does not measure it again.
  if (emission.json.size() > kMaxAnnouncementEvent) {
    ZEV_LOG_WARN(kLogZori, "capability: announcement too large for one packet; not sent",
                 log_field("size", emission.json.size()),
                 log_field("limit", kMaxAnnouncementEvent));
    co_return;
  }
  // Peers are served one after another from a list taken at the start, so a slow send delays those
  // behind it.
  for (NodeId peer : parts_.peers->peer_ids()) {
    auto send = send_emission_to_peer(emission, peer);
    co_await std::move(send);
  }
}

// The emission is taken by reference, so the caller has to keep it alive until the send completes;
// both callers hold it in their own frame.
asio::awaitable<void> Announcer::send_emission_to_peer(const Emission& emission, NodeId peer) {
  if (!parts_.peers || emission.json.size() > kMaxAnnouncementEvent) co_return;
  std::optional<std::string> addr = parts_.peers->peer_addr_text(peer);
  // Copied for each peer, because send takes its bytes by value and the same emission goes to the
  // next peer.
  Bytes json(emission.json.begin(), emission.json.end());
  auto send = parts_.peers->send(peer, kAnnouncementSubprotocol, std::move(json));
  auto sent = co_await std::move(send);
  // A failure here does not skip the envelopes, which are still tried below.
  if (!sent.ok()) {
    ZEV_LOG_TRACE(kLogZori, "capability: announce send failed", log_field("peer", addr.value_or("")),
                  log_field("error", sent.error().message()));
  }
  for (const Bytes& envelope : emission.envelopes) {
    // Two header bytes precede the envelope, so one of 100 bytes becomes an event of 102.
    Bytes event(2 + envelope.size());
    event[0] = 0x01;  // format
    event[1] = 0x00;  // hop count
    std::copy(envelope.begin(), envelope.end(), event.begin() + 2);
    auto scoped = parts_.peers->send(peer, kScopedAnnouncementSubprotocol, std::move(event));
    auto r = co_await std::move(scoped);
    if (!r.ok()) {
      ZEV_LOG_TRACE(kLogZori, "capability: scoped announce send failed",
                    log_field("peer", addr.value_or("")), log_field("error", r.error().message()));
    }
  }
}

asio::awaitable<void> Announcer::announce_to_new_peer_task(std::weak_ptr<Announcer> weak,
                                                           NodeId peer) {
  // The delays add up: the second copy leaves about 2.25 s after the start, plus the time of the
  // first send. Each round emits anew and so carries whatever is cached by then. The stamp is not
  // touched, so this does not hold back ordinary passes.
  for (Duration delay : kNewPeerDelays) {
    auto woken = sleep_then_lock(weak, delay);
    std::shared_ptr<Announcer> self = co_await std::move(woken);
    if (!self) co_return;
    auto emitting = self->emit_on_pool();
    std::optional<Emission> emission = co_await std::move(emitting);
    // Also gives up the second copy; the pass that replaces the record fans out to the installed
    // peers itself.
    if (!emission) co_return;
    auto send = self->send_emission_to_peer(*emission, peer);
    co_await std::move(send);
  }
}

void Announcer::schedule_peer_announce(NodeId peer) {
  // Before the first accepted pass there is nothing to send, and that pass
  // fans out to every installed peer, this one included.
  if (stopping() || !cached_.load()) return;
  spawn(*parts_.runtime, announce_to_new_peer_task(weak_from_this(), peer)).detach();
}

}  // namespace zev
