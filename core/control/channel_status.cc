#include "core/control/channel_status.h"

#include <nlohmann/json.hpp>

namespace zev {
namespace {

template <class T>
void put_present(nlohmann::json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

}  // namespace

std::string ChannelStatus::to_json() const {
  // nlohmann's object keeps its members sorted by key.
  nlohmann::json o = nlohmann::json::object();
  o["channel"] = channel;
  o["rights"] = rights;
  o["root"] = root;
  o["state"] = state;
  o["expires_at"] = expires_at;
  put_present(o, "subscribed", subscribed);
  put_present(o, "subscribe_detail", subscribe_detail);
  o["resubscribes"] = resubscribes;
  put_present(o, "publish_installed", publish_installed);
  put_present(o, "publish_ready", publish_ready);
  put_present(o, "publish_detail", publish_detail);
  put_present(o, "published_at", published_at);
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zev
