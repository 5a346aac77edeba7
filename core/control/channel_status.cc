/*
 * Renders the node's channel and subnet state records as compact JSON and picks channel relations
 * out of the node's list. The serializers share one rule for optional members and one way of
 * dumping text. An empty standalone key is what separates the join's relation from the standalone
 * ones.
 */
#include "core/control/channel_status.h"

#include <nlohmann/json.hpp>

#include "core/enrollment/invite_args.h"
#include "core/identity/subnet_id.h"

namespace zev {
namespace {

// An absent member tells the reader the value is unknown, which differs from a known false or 0:
// subscribed = false is written, an unset subscribed is not.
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
  // The replace handler puts U+FFFD where a string holds malformed UTF-8. The default handler
  // would throw, and one bad detail text would cost the whole report.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Returns a JSON value rather than text, so a report can nest it without parsing it again.
nlohmann::json attachment_json(const SubnetAttachmentEntry& e) {
  nlohmann::json o = nlohmann::json::object();
  o["scope"] = e.scope;
  o["rights"] = e.rights;
  o["state"] = e.state;
  put_present(o, "detail", e.detail);
  put_present(o, "active", e.active);
  put_present(o, "admitted", e.admitted);
  put_present(o, "expires_at", e.expires_at);
  return o;
}

}  // namespace

std::string SubnetAttachmentEntry::to_json() const {
  return attachment_json(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ReattachReport::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  o["attached"] = attached;
  put_present(o, "path", path);
  put_present(o, "detail", detail);
  o["reattaches"] = reattaches;
  put_present(o, "subnet_active", subnet_active);
  put_present(o, "subnet_admitted", subnet_admitted);
  put_present(o, "subnet_detail", subnet_detail);
  o["readmissions"] = readmissions;
  if (!standalone.empty()) {
    nlohmann::json entries = nlohmann::json::array();
    // The map key only decides the order here and is not written out.
    for (const auto& [key, entry] : standalone) entries.push_back(attachment_json(entry));
    o["standalone"] = std::move(entries);
  }
  put_present(o, "org_detail", org_detail);
  put_present(o, "link_state", link_state);
  put_present(o, "heard_ago_ms", heard_ago_ms);
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ChannelStatus> joined_channel_status(const std::vector<ChannelRelation>& relations) {
  for (const ChannelRelation& r : relations) {
    // The first relation with an empty key wins. A second one would be reported neither here nor
    // among the standalone statuses.
    if (r.standalone_key.empty()) return r.status;
  }
  return std::nullopt;
}

std::vector<ChannelStatus> standalone_channel_statuses(const std::vector<ChannelRelation>& relations) {
  std::vector<ChannelStatus> out;
  for (const ChannelRelation& r : relations) {
    if (!r.standalone_key.empty()) out.push_back(r.status);
  }
  return out;
}

SubnetAttachmentEntry new_attachment_entry(const SubnetId& scope, uint8_t rights, std::string state) {
  // The initializers are positional: the four empty ones are detail, active, admitted and
  // expires_at. A field added in the middle of the struct would shift them.
  return SubnetAttachmentEntry{scope.to_string(), render_route_flags(rights), std::move(state), {}, {}, {}, {}};
}

}  // namespace zev
