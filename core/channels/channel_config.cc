/*
 * Keeps channel configurations registered by exact name or by prefix and finds the one that
 * governs a name: an exact entry first, otherwise the longest matching prefix. Registrations run
 * one at a time under a mutex and advance the configuration revision after the maps are updated;
 * lookups do not take that mutex. Exact names are also indexed by two hashes, which can each stand
 * for several names. Doubtful configurations are logged but still registered.
 */
#include "core/channels/channel_config.h"

#include <algorithm>

#include "core/channels/config_revision.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {

// Tells warn_about which kind of entry is being made; it is not stored.
enum class Registration { Exact, Prefix };

// Logged, never returned: the configuration is registered as it is.
void warn_about(const ChannelConfig& c, Registration how) {
  const std::string& name = c.channel.name.to_string();
  if (c.require_token && c.token_roots.empty()) {
    ZEV_LOG_WARN(kLogChannelConfig,
                 "channel requires a token but has no token_roots: all publish and subscribe will "
                 "be denied (fail closed). Use `with_token_roots(...)` to anchor a root of trust.",
                 log_field("channel", name));
  }
  if (how == Registration::Exact && c.subscriber_origin_binding) {
    ZEV_LOG_WARN(kLogChannelConfig,
                 "channel has a subscriber_origin_binding but is registered by EXACT name: every "
                 "subscribe will be denied (fail closed). The binding matches a dynamic suffix "
                 "against the subscriber's own pinned origin, which only exists for a prefix "
                 "registration \xE2\x80\x94 register it with `insert_prefix(...)` / "
                 "`Zori::register_channel_prefix(...)`.",
                 log_field("channel", name));
  }
  // Any one of the three settings silences this notice, token_roots without require_token
  // included.
  if ((c.visibility == ChannelVisibility::SubnetLocal ||
       c.visibility == ChannelVisibility::ParentVisible) &&
      !c.require_token && c.token_roots.empty() && !c.subscriber_origin_binding) {
    ZEV_LOG_INFO(kLogChannelConfig,
                 "channel has subnet-scoped visibility but no token gate or origin binding: "
                 "visibility is a propagation filter over peer-declared topology, not an access "
                 "boundary. If this channel must exclude anyone, add `with_token_roots(...)`.",
                 log_field("channel", name), log_field("visibility", to_string(c.visibility)));
  }
}

// Registering a name again must not list it twice under its hash, while different names with the
// same hash stay side by side.
void add_unique(std::vector<ChannelName>& names, const ChannelName& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::string_view to_string(ChannelVisibility v) {
  switch (v) {
    case ChannelVisibility::SubnetLocal:
      return "subnet-local";
    case ChannelVisibility::ParentVisible:
      return "parent-visible";
    case ChannelVisibility::Exported:
      return "exported";
    case ChannelVisibility::Global:
      return "global";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// Requires a token even if roots is empty; registering such a configuration logs the first warning
// of warn_about.
ChannelConfig ChannelConfig::served(ChannelName name, std::vector<TokenRootKey> roots) {
  ChannelConfig c(std::move(name));
  c.token_roots = std::move(roots);
  c.require_token = true;
  return c;
}

// The caller must hold registration_. Both indexes take the same name, one under the full hash and
// one under its 16-bit wire form, where different names are more likely to meet.
void ChannelConfigRegistry::index_locked(const ChannelName& name) {
  ChannelHash h = channel_hash(name);
  names_by_hash_.get_or_insert_with(
      h, [] { return std::vector<ChannelName>{}; },
      [&](std::vector<ChannelName>& names, bool) { add_unique(names, name); });
  names_by_wire_hash_.get_or_insert_with(
      h.wire_hash(), [] { return std::vector<ChannelName>{}; },
      [&](std::vector<ChannelName>& names, bool) { add_unique(names, name); });
}

void ChannelConfigRegistry::insert(ChannelConfig config) {
  warn_about(config, Registration::Exact);
  std::lock_guard lock(registration_);
  // Copied first, because the configuration is moved into the map on the next line and the name is
  // still needed for the indexes.
  ChannelName name = config.channel.name;
  exact_.insert(name.to_string(), std::move(config));
  index_locked(name);
  // Comes last, when the entry and both indexes are already in place.
  advance_channel_config_revision();
}

void ChannelConfigRegistry::insert_prefix(std::string prefix, ChannelConfig config) {
  std::lock_guard lock(registration_);
  // The first registration of a prefix stays. A repeated call returns without a log entry or a new
  // revision, even if its configuration differs.
  if (prefixes_.contains(prefix)) return;
  warn_about(config, Registration::Prefix);
  prefixes_.try_insert(std::move(prefix), std::move(config));
  advance_channel_config_revision();
}

Status<InvalidServiceName> ChannelConfigRegistry::register_service_channels(
    std::string_view service) {
  const std::string s(service);
  auto requests = ChannelName::create(s + ".requests");
  // Used only to test validity and never registered. Real reply names have a longer suffix than
  // "prefix", so a name with 16 characters after the dot is tested as well. For the service "echo"
  // it is "echo.replies.0000000000000000".
  auto reply_shape = ChannelName::create(s + ".replies." + std::string(16, '0'));
  auto reply_prefix = ChannelName::create(s + ".replies.prefix");
  // The three names are checked before anything is registered, so a refused service leaves the
  // registry unchanged.
  if (!requests.ok() || !reply_shape.ok() || !reply_prefix.ok()) {
    return err(InvalidServiceName{s});
  }
  ChannelConfig request_config(std::move(requests).value());
  // A configuration needs a full channel name, so the reply entry carries "echo.replies.prefix",
  // while lookups match on the key "echo.replies." below.
  ChannelConfig reply_config(std::move(reply_prefix).value());
  reply_config.subscriber_origin_binding = true;

  std::lock_guard lock(registration_);
  std::string prefix = s + ".replies.";
  // Existing entries are kept, here and for the request channel, so registering a service again
  // does not overwrite settings made earlier.
  if (!prefixes_.contains(prefix)) {
    warn_about(reply_config, Registration::Prefix);
    prefixes_.try_insert(std::move(prefix), std::move(reply_config));
  }
  const std::string& request_name = request_config.channel.name.to_string();
  if (!exact_.contains(request_name)) {
    warn_about(request_config, Registration::Exact);
    // The copy outlives the move below; request_name refers into request_config and must not be
    // used after it.
    ChannelName name = request_config.channel.name;
    exact_.try_insert(name.to_string(), std::move(request_config));
    index_locked(name);
  }
  // Advanced even if both entries were there before, unlike in insert_prefix.
  advance_channel_config_revision();
  return {};
}

std::optional<ChannelConfigMatch> ChannelConfigRegistry::find(std::string_view name) const {
  if (auto c = exact_.get(std::string(name))) {
    // An exact match has no prefix_len, which lets the caller tell it from a prefix match.
    return ChannelConfigMatch{std::move(*c), std::nullopt};
  }
  std::optional<ChannelConfigMatch> best;
  prefixes_.for_each([&](const std::string& prefix, const ChannelConfig& c) {
    if (!name.starts_with(prefix)) return;
    // With "a." and "a.b." registered, "a.b.c" gets the second, as 4 is more than 2, whatever
    // order the map is walked in. Here best comes only from prefixes, so prefix_len is set when it
    // is read.
    if (!best || prefix.size() > *best->prefix_len) {
      best = ChannelConfigMatch{c, prefix.size()};
    }
  });
  return best;
}

// More than one name means a collision, which the caller has to resolve. Prefix registrations are
// not indexed, so a name covered only by a prefix is not found.
std::vector<ChannelName> ChannelConfigRegistry::names_for_hash(ChannelHash hash) const {
  return names_by_hash_.get(hash).value_or(std::vector<ChannelName>{});
}

std::vector<ChannelName> ChannelConfigRegistry::names_for_wire_hash(uint16_t wire_hash) const {
  return names_by_wire_hash_.get(wire_hash).value_or(std::vector<ChannelName>{});
}

std::optional<uint16_t> ChannelConfigRegistry::wire_hash(std::string_view name) const {
  // The entry's own hash: for a prefix binding that of its configuration, so
  // a name that is no valid channel name still shows what governs it.
  auto m = find(name);
  if (!m) return std::nullopt;
  return m->config.channel.hash.wire_hash();
}

std::optional<ChannelVisibility> ChannelConfigRegistry::visibility(std::string_view name) const {
  auto m = find(name);
  if (!m) return std::nullopt;
  return m->config.visibility;
}

// Unlike wire_hash, this gives the hash of the name asked for, not of the entry that governs it. A
// name that matches a prefix but is no valid channel name therefore has no result.
std::optional<ChannelHash> ChannelConfigRegistry::canonical_hash(std::string_view name) const {
  if (!find(name)) return std::nullopt;
  auto valid = ChannelName::create(name);
  if (!valid.ok()) return std::nullopt;
  return channel_hash(*valid);
}

std::vector<std::pair<ChannelName, ChannelConfig>> ChannelConfigRegistry::exact_registrations()
    const {
  std::vector<std::pair<ChannelName, ChannelConfig>> out;
  exact_.for_each([&](const std::string&, const ChannelConfig& c) {
    out.emplace_back(c.channel.name, c);
  });
  // Sorted by name so that the result does not depend on the order in which the map is walked.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first.text() < b.first.text();
  });
  return out;
}

}  // namespace zev
