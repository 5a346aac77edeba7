/*
 * Runs the announces that the node triggers itself. The registration task makes one attempt and
 * ends. The change task remembers the last seen versions of the capability and service signals,
 * waits for either to change, sits out the debounce, records the new versions and announces. Its
 * waits are tied to the shutdown signal, and it locks its weak announcer pointer anew for each
 * stage.
 */
#include "core/announce/reannounce_tasks.h"

#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/race.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {

constexpr const char* kRpcTarget = "zez::adapter::zez::zori_rpc";

struct ServicesChanged {};

// The shared pointer is taken by value so that the registry outlives the wait on its signal.
asio::awaitable<void> services_changed(std::shared_ptr<ServiceRegistry> services, uint64_t seen) {
  (void)co_await services->change_signal().changed(seen);
}

asio::awaitable<Result<Versioned<uint64_t>, ServicesChanged>> next_change(
    std::shared_ptr<Announcer> announcer, uint64_t seen, uint64_t services_seen) {
  // A registry that never fires stands in when the announcer has none.
  auto services = announcer->services() ? announcer->services() : std::make_shared<ServiceRegistry>();
  asio::awaitable<void> other = services_changed(std::move(services), services_seen);
  return detail::race<Versioned<uint64_t>, ServicesChanged>(
      announcer->capability_change().changed(seen), std::move(other), ServicesChanged{});
}

}  // namespace

// The defaults give 2 x max(150 s, 10 s) = 300 s; with both intervals zero the 1 s minimum
// applies.
WideDuration change_announce_ttl(const ChangeAnnounceSettings& s) {
  if (s.refresh_interval.is_max()) return kDefaultAnnounceTtl;
  const WideDuration larger = std::max(s.refresh_interval, s.min_interval);
  return std::max(larger.saturating_mul(2), WideDuration::from_secs(1));
}

asio::awaitable<void> serve_rpc_reannounce_task(std::string service,
                                                std::shared_ptr<Announcer> announcer) {
  auto announce = announcer->announce_with_default_ttl();
  auto result = co_await std::move(announce);
  if (!result.ok()) {
    ZEV_LOG_WARN(kRpcTarget, "serve_rpc: auto re-announce failed",
                 log_field("error", result.error().message()), log_field("service", service));
  }
}

asio::awaitable<void> change_driven_announce_task(std::weak_ptr<Announcer> weak,
                                                  ChangeAnnounceSettings settings,
                                                  std::function<void()> after_announce) {
  std::shared_ptr<ShutdownSignal> stop;
  Clock* clock = nullptr;
  uint64_t seen = 0;
  uint64_t services_seen = 0;
  {
    auto a = weak.lock();
    if (!a) co_return;
    stop = a->shutdown_signal();
    clock = &a->clock();
    // Versions present at the start count as seen, so the first announce waits for a later change.
    seen = a->capability_change().version();
    if (a->services()) services_seen = a->services()->change_signal().version();
  }
  if (settings.debounce.is_max()) {
    co_await stop->wait();
    co_return;
  }
  const WideDuration ttl = change_announce_ttl(settings);
  for (;;) {
    if (stop->is_set()) co_return;
    {
      auto a = weak.lock();
      if (!a) co_return;
      auto wait = stop->until(next_change(a, seen, services_seen));
      a.reset();
      auto woke = co_await std::move(wait);
      if (!woke.ok()) co_return;
    }
    // Further changes don't restart this sleep: with 100 ms, changes at 0 and 60 ms share the
    // announce made at about 100 ms.
    auto settle = stop->until(clock->sleep(settings.debounce.to_runtime()));
    auto settled = co_await std::move(settle);
    if (!settled.ok()) co_return;
    auto a = weak.lock();
    if (!a) co_return;
    // Changes made while settling are covered by this announce.
    seen = a->capability_change().version();
    // Both versions are read before announcing, so a change that lands during the announce is
    // newer than them and starts another round.
    if (a->services()) services_seen = a->services()->change_signal().version();
    auto announce = a->announce_capabilities(ttl, std::nullopt);
    auto result = co_await std::move(announce);
    if (!result.ok()) {
      ZEV_LOG_DEBUG(kLogZori, "change-driven capability announce failed",
                    log_field("error", result.error().message()));
    }
    // Called after a failed announce as well.
    if (after_announce) after_announce();
  }
}

}  // namespace zev
