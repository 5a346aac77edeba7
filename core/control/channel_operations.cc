/*
 * Carries out channel control operations on a live node and words the outcome as JSON text.
 * Registration, whether from a stored entry or through the callback handed out, ends in one helper
 * that makes sure a token cache exists before the registry gains the channel. A publish request is
 * parsed, checked for name and size, sent through the fan-out while the calling thread waits, and
 * answered with a "gate" member. note_publication later reads that reply text to date relations,
 * so the two must keep the same wording.
 */
#include "core/control/channel_operations.h"

#include <nlohmann/json.hpp>

#include "core/channels/channel_config.h"
#include "core/node_state/served_channels.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/node.h"
#include "core/zori/publish_fanout.h"
#include "platform/runtime.h"

namespace zev {

namespace {
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// The largest payload one publication can carry: one event of one packet.
constexpr size_t kOnePacketPayload = kPublishPayloadLimit - 4;
}  // namespace

namespace {
// Clock difference tolerated between a token's issuer and this node.
constexpr uint64_t kServedTokenSkewSecs = 60;

Status<std::string> register_config(ZoriNode& node, ChannelConfig config) {
  auto registry = node.channels()->registry();
  if (!registry) return err(std::string("this node has no channel registry"));
  // A token-gated channel admits nobody while the node keeps no token
  // cache: the first such registration gives it one.
  if (config.token_gated() && !node.channels()->token_cache.get()) {
    // An existing cache is kept, because a new one would come with an empty revocation list.
    // Installing it ahead of the insert keeps a gated channel from being listed while there is no
    // cache.
    node.channels()->token_cache.install(std::make_shared<TokenCache>(
        std::make_shared<TokenRevocations>(), kServedTokenSkewSecs));
  }
  // The move empties config, so the token_gated() test has to come before it.
  registry->insert(std::move(config));
  return {};
}
}  // namespace

Status<std::string> register_channel_entry(ZoriNode& node, const ServedChannel& entry) {
  auto config = served_channel_config(entry);
  if (!config.ok()) return err(config.error());
  return register_config(node, std::move(config).value());
}

// The callback owns a share of the node, which therefore lives at least as long as any copy of the
// callback.
RegisterChannel channel_registrar(std::shared_ptr<ZoriNode> node) {
  return [node = std::move(node)](ChannelConfig config) {
    return register_config(*node, std::move(config));
  };
}

std::string channel_status_reply(const std::string& state_root,
                                 const std::vector<ChannelRelation>& relations) {
  json served = json::array();
  auto list = read_channels_json(state_root);
  if (list.ok()) {
    for (const ServedChannel& s : list.value()) {
      served.push_back({{"channel", s.channel}, {"roots", s.roots}});
    }
  } else {
    // A failed read becomes an entry in the list instead of an error reply, so the joined and
    // standalone relations are still reported.
    served.push_back({{"channel", "<unreadable: " + list.error() + ">"}, {"roots", json::array()}});
  }
  json joined = nullptr;
  if (std::optional<ChannelStatus> st = joined_channel_status(relations)) joined = json::parse(st->to_json());
  json standalone = json::array();
  for (const ChannelStatus& st : standalone_channel_statuses(relations)) standalone.push_back(json::parse(st.to_json()));
  return json{{"joined", joined}, {"served", served}, {"standalone", standalone}}.dump();
}

std::string channel_publish_reply(const std::shared_ptr<ZoriNode>& node, Runtime& runtime,
                                  const std::string& request) {
  // With exceptions off, malformed text yields a discarded value, which is not an object. Swapping
  // in an empty object lets the lookups below treat it like a request with missing fields.
  json req = json::parse(request, nullptr, false);
  if (!req.is_object()) req = json::object();
  const std::string given =
      req.contains("channel") && req["channel"].is_string() ? req["channel"].get<std::string>() : "";
  auto name = ChannelName::create(given);
  if (!name.ok()) {
    return json{{"error", "channel `" + given + "` is not a canonical name"}}.dump();
  }
  const std::string data =
      req.contains("data") && req["data"].is_string() ? req["data"].get<std::string>() : "";
  if (data.size() > kControlPublishMax) return json{{"error", "payload too large"}}.dump();
  // One publication is one packet per subscriber: refuse up front what it
  // cannot carry rather than fail every send.
  if (data.size() > kOnePacketPayload) {
    return json{{"error", "payload of " + std::to_string(data.size()) +
                              " bytes exceeds the " + std::to_string(kOnePacketPayload) +
                              "-byte limit of one publication; nothing was sent"}}
        .dump();
  }

  // Serves only the wording of the reply; the publish call is not given it. It stays false without
  // a registry or a matching entry.
  bool gated = false;
  if (auto registry = node->channels()->registry()) {
    if (auto match = registry->find(name.value().text())) {
      gated = match->config.token_gated() || match->config.subscriber_origin_binding;
    }
  }
  PublishOptions options{ChannelKey(name.value())};
  SharedBytes payload = SharedBytes::copy_of(
      ByteSpan(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // The lambda captures copies, not references, because the task may outlive this wait and the
  // stack frame with it.
  auto published = runtime.block_on(
      [node, options, payload]() -> asio::awaitable<Result<PublishReport, AdapterError>> {
        co_return co_await publish_fanout(*node, options, payload);
      });
  // Two results are nested: the outer one comes from waiting on the runtime, the inner one from
  // the fan-out. The inner one may be looked at only once the outer one is known to be ok.
  if (!published.ok() || !published->ok()) {
    const std::string why = !published.ok() ? published.error().message
                                            : published->error().message();
    return json{{"error", "publish on " + given + " refused: " + why},
                {"gate", gated ? "denied" : "open"}}
        .dump();
  }
  const PublishReport& r = published->value();
  // Failed sends are only counted, so a reply with "failed" 1 on a gated channel still says
  // "passed" and has no "error" member.
  return json{{"attempted", r.attempted},
              {"channel", given},
              {"delivered", r.delivered},
              {"failed", r.failures.size()},
              {"gate", gated ? "passed" : "open: this node does not gate the channel"}}
      .dump();
}

void note_publication(std::vector<ChannelRelation>& relations, const std::string& request, const std::string& reply,
                      uint64_t now) {
  const json answered = json::parse(reply, nullptr, false);
  // The object test must stay first, since value() throws on anything else. An ungated channel's
  // "open: ..." text does not equal "passed", so it dates nothing.
  if (!answered.is_object() || answered.contains("error") || answered.value("gate", json()) != "passed") return;
  const json req = json::parse(request, nullptr, false);
  if (!req.is_object() || !req.contains("channel") || !req["channel"].is_string()) return;
  const std::string channel = req["channel"].get<std::string>();
  for (ChannelRelation& r : relations) {
    // An unset publish_installed does not compare equal to true, so a relation whose credential
    // state is unknown is skipped.
    if (r.status.channel == channel && r.status.state == "active" && r.status.publish_installed == true) {
      r.status.published_at = now;
    }
  }
}

}  // namespace zev
