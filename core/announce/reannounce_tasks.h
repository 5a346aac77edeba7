// The announces nobody asks for: one after every RPC service registration,
// and one per burst of capability changes.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/announce/announcer.h"
#include "platform/duration.h"

namespace zev {

struct ChangeAnnounceSettings {
  // Quiet time after a change; max() turns the task off.
  WideDuration debounce = WideDuration::from_millis(100);
  WideDuration refresh_interval = WideDuration::from_secs(150);
  WideDuration min_interval = WideDuration::from_secs(10);
};

// 300 s when the refresh interval is max(); otherwise twice the larger of
// the refresh interval and the coalescing window, saturating, at least 1 s.
WideDuration change_announce_ttl(const ChangeAnnounceSettings& s);

// Re-announces the current set with the default TTL; a failure is logged
// with the service's name and not retried.
asio::awaitable<void> serve_rpc_reannounce_task(std::string service,
                                                std::shared_ptr<Announcer> announcer);

// Waits for a change of the announcer's capability signal or of the served
// services, lets the burst settle for the debounce time, announces once and
// then calls `after_announce` (the node's pingwave burst). Ends at shutdown
// or when the announcer is gone.
asio::awaitable<void> change_driven_announce_task(std::weak_ptr<Announcer> announcer,
                                                  ChangeAnnounceSettings settings,
                                                  std::function<void()> after_announce);

}  // namespace zev
