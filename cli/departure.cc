/*
 * Carries out two control operations, leaving one channel and leaving the whole mesh, and answers
 * each with a JSON string. Both record the departure before they touch the running node, so a
 * failed write ends the job with an error and no unsubscription is sent. They then ask the
 * publisher to drop subscriptions through detached coroutines and wait on futures for a limited
 * time. The relation list is shared state under relations_mu, which is released before any such
 * wait.
 */
#include "cli/departure.h"

#include <future>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/channel_relations.h"
#include "cli/subnet_relations.h"
#include "core/channels/channel_name.h"
#include "core/control/channel_link.h"
#include "core/control/control_operations.h"
#include "core/node_state/markers.h"
#include "core/zori/channel_state.h"
#include "core/zori/membership_request.h"
#include "core/zori/node.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// One unsubscription; the promise tells whether the publisher acknowledged.
asio::awaitable<void> unsubscribe(std::shared_ptr<ZoriNode> node, NodeId publisher, ChannelName channel,
                                  std::shared_ptr<std::promise<bool>> done) {
  auto asking = subscribe_with_ack(*node, publisher, std::move(channel), MembershipOp::Unsubscribe);
  Result<MembershipOutcome, std::string> r = co_await std::move(asking);
  // A failed request and a refusal both end as false. The shared pointer keeps the promise alive
  // when the waiting side has already timed out and returned.
  done->set_value(r.ok() && r->accepted);
}

// Compares whole items of the comma-separated rights. With "publish,subscribe" and the role
// "subscribe", the first pass sees "publish", eight characters are dropped, and the second pass
// matches; "sub" would match nothing. Blanks are not trimmed.
bool has_role(const ChannelStatus& status, std::string_view role) {
  std::string_view rights = status.rights;
  while (!rights.empty()) {
    const size_t comma = rights.find(',');
    // Without a comma left, npos makes substr take the whole rest, so the last item needs no
    // special case.
    if (rights.substr(0, comma) == role) return true;
    if (comma == std::string_view::npos) break;
    rights.remove_prefix(comma + 1);
  }
  return false;
}

// The relation the request names, when none of that name is active.
std::string already_left_reply(SubnetRelations& s, const std::optional<std::string>& channel) {
  std::optional<ChannelRelation> found;
  {
    std::lock_guard lock(s.control->relations_mu);
    for (const ChannelRelation& r : s.control->channel_relations) {
      if (channel && r.status.channel != *channel) continue;
      // A copy, so that the reply can be built after the lock is released. Without a requested
      // name the first relation in the list is taken.
      found = r;
      break;
    }
  }
  if (!found) return control_error_json("this node holds no channel credential to leave");
  nlohmann::json reply = {{"channel", found->status.channel}, {"left", true}, {"newly_left", false}};
  // Only a relation without a standalone key reports a time here, from the marker under the state
  // root. An absent marker or one without a time gives null.
  if (found->standalone_key.empty()) {
    std::optional<LeftMarker> marker = read_channel_left_marker(s.state_root);
    reply["left_at"] = marker && marker->left_at ? nlohmann::json(*marker->left_at) : nlohmann::json();
  }
  return reply.dump();
}

}  // namespace

std::string channel_leave_operation(SubnetRelations& s, const std::string& request,
                                    std::chrono::milliseconds unsubscribe_limit) {
  RelationsChange change(s);
  // Exceptions are off: malformed text gives a value that is not an object and is treated like a
  // request naming no channel.
  const nlohmann::json j = nlohmann::json::parse(request, nullptr, false);
  std::optional<std::string> channel;
  if (j.is_object() && j.contains("channel") && j["channel"].is_string()) channel = j["channel"].get<std::string>();

  ChannelRelation chosen;
  NodeId publisher = 0;
  {
    std::lock_guard lock(s.control->relations_mu);
    size_t active = 0;
    for (const ChannelRelation& r : s.control->channel_relations) {
      if (r.status.state == "left" || (channel && r.status.channel != *channel)) continue;
      // Counting goes on after the first match is copied, so two candidates are reported as
      // ambiguous instead of list order deciding.
      if (++active == 1) chosen = r;
    }
    if (active > 1) {
      return control_error_json("several channel relations are active; name one (`channel leave <name>`)");
    }
    // The empty name signals that no relation is active. It is tested after this scope because
    // already_left_reply locks the same mutex.
    if (active == 0) chosen.status.channel.clear();
    auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
    if (join && join->bundle()) publisher = join->bundle()->contact_node_id();
  }
  if (chosen.status.channel.empty()) return already_left_reply(s, channel);

  const uint64_t now = unix_seconds_now();
  std::optional<uint64_t> earlier_left_at;
  // The relation's own chain: only that one stops publishing.
  std::optional<ByteArray<32>> chain;
  // A standalone relation is marked in its own membership record, the joined one through a marker
  // under the state root. Both branches also take the digest that later identifies this relation's
  // publish credential.
  if (!chosen.standalone_key.empty()) {
    std::lock_guard lock(s.channels_mu);
    StandaloneMembership* m = find_standalone_channel_record(s, chosen.standalone_key);
    if (!m) return control_error_json("the departure was not recorded: the membership store is gone");
    if (m->record().chain) chain = chain_digest(*m->record().chain);
    auto marked = m->mark_left(now);
    if (!marked.ok()) return control_error_json("the departure was not recorded: " + marked.error().message());
    // False means the record was marked before; the stored time is then reported, with now as the
    // fallback.
    if (!*marked) earlier_left_at = m->record().left_at.value_or(now);
  } else {
    {
      std::lock_guard lock(s.control->relations_mu);
      auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
      if (join && join->bundle()) {
        if (std::optional<TokenChain> held = join->bundle()->channel_chain()) chain = chain_digest(*held);
      }
    }
    auto recorded = record_channel_departure(s.state_root, chosen.status.channel, now, *s.ops);
    if (!recorded.ok()) return control_error_json("the departure was not recorded: " + recorded.error());
    earlier_left_at = recorded->earlier_left_at;
  }
  // A repeated leave stops here with the earlier time: no status is changed and no publisher is
  // asked.
  if (earlier_left_at) {
    return nlohmann::json{{"left", true}, {"left_at", *earlier_left_at}, {"newly_left", false}}.dump();
  }

  // The left flag first: the upkeep never resubscribes it again.
  {
    std::lock_guard lock(s.control->relations_mu);
    for (ChannelRelation& r : s.control->channel_relations) {
      // The relation is looked up again by key and name, since chosen is a copy and the list was
      // unlocked in between.
      if (r.standalone_key == chosen.standalone_key && r.status.channel == chosen.status.channel) r.status.state = "left";
    }
  }
  nlohmann::json reply = {{"channel", chosen.status.channel}, {"left", true}, {"left_at", now}, {"newly_left", true}};
  auto node = s.node.lock();
  auto name = ChannelName::create(chosen.status.channel);
  if (has_role(chosen.status, "subscribe")) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> ack = done->get_future();
    // With nobody to ask, the promise is fulfilled at once so that the wait below does not use up
    // its limit.
    if (!node || !name.ok() || !s.runtime || publisher == 0) {
      done->set_value(false);
    } else {
      spawn(*s.runtime, [node, publisher, channel = *name, done]() -> asio::awaitable<void> {
        asio::awaitable<void> asking = unsubscribe(node, publisher, channel, done);
        co_await std::move(asking);
      }).detach();
    }
    const bool answered = ack.wait_for(unsubscribe_limit) == std::future_status::ready;
    // get() is reached only when the future is ready, so it cannot block beyond the limit.
    const bool acknowledged = answered && ack.get();
    reply["unsubscribed"] = acknowledged;
    if (!acknowledged) reply["unsubscribe_detail"] = answered ? "the unsubscription was refused" : "the publisher did not answer";
  }
  const bool publishing = has_role(chosen.status, "publish");
  if (publishing) {
    bool removed = false;
    bool stopped = true;
    if (node && name.ok() && chain) {
      removed = remove_publish_credential(*node, *name, *chain);
      std::optional<TokenChain> left = node->channels()->publish_credentials.lookup(channel_hash(*name));
      // A credential of another chain may remain for the same channel; only one with this
      // relation's digest counts as still publishing.
      stopped = !left || chain_digest(*left) != *chain;
    }
    reply["publish_removed"] = removed;
    reply["publish_stop"] = stopped ? "confirmed" : "unconfirmed";
  }
  {
    std::lock_guard lock(s.control->relations_mu);
    for (ChannelRelation& r : s.control->channel_relations) {
      if (r.standalone_key != chosen.standalone_key || r.status.channel != chosen.status.channel) continue;
      r.status.subscribed.reset();
      r.status.subscribe_detail.reset();
      if (publishing) {
        r.status.publish_installed = false;
        r.status.publish_ready = false;
        r.status.publish_detail.reset();
      }
    }
  }
  return reply.dump();
}

Result<std::optional<RecordedDeparture>, std::string> record_departure(SubnetRelations& s, uint64_t now) {
  {
    std::lock_guard lock(s.subnets_mu);
    for (StandaloneMembership& m : s.standalone) {
      // Memberships already marked keep their first time, so a repeat after a failure continues
      // with the unmarked ones.
      if (m.record().left_at) continue;
      auto marked = m.mark_left(now);
      if (!marked.ok()) return err(marked.error().message());
    }
  }
  {
    std::lock_guard lock(s.channels_mu);
    for (StandaloneMembership& m : s.standalone_channels) {
      if (m.record().left_at) continue;
      auto marked = m.mark_left(now);
      if (!marked.ok()) return err(marked.error().message());
    }
  }
  std::lock_guard lock(s.control->relations_mu);
  auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
  if (!join) return std::optional<RecordedDeparture>();
  auto marked = join->mark_left(now);
  if (!marked.ok()) return err(marked.error().message());
  // The first value tells whether this call made the mark; the time is the join's stored one,
  // which may be older than now.
  return std::optional<RecordedDeparture>(RecordedDeparture{*marked, join->left_at().value_or(now)});
}

std::string leave_operation(SubnetRelations& s, const std::string& incarnation,
                            std::chrono::milliseconds unsubscribe_limit) {
  RelationsChange change(s);
  NodeId publisher = 0;
  {
    std::lock_guard lock(s.control->relations_mu);
    auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
    if (!join) return control_error_json("this node did not join a mesh; nothing to leave (stop it with `down`)");
    if (join->bundle()) publisher = join->bundle()->contact_node_id();
  }
  auto recorded = record_departure(s, unix_seconds_now());
  if (!recorded.ok()) return control_error_json("the departure was not recorded: " + recorded.error());
  // The join was present above, so an empty result means it went away between the two locks.
  if (!*recorded) return control_error_json("node is draining");

  // Each subscribed relation is left once, whoever asks first.
  std::vector<std::string> channels;
  {
    std::lock_guard lock(s.control->relations_mu);
    for (ChannelRelation& r : s.control->channel_relations) {
      // An unset subscribed also differs from true, so relations of unknown state are skipped.
      if (r.status.subscribed != true || r.status.state == "left") continue;
      r.status.state = "left";
      channels.push_back(r.status.channel);
    }
  }
  nlohmann::json unsubscribed = nullptr;
  if (!channels.empty()) {
    // One instant serves all waits: with a limit of 3 seconds, four silent channels take about 3
    // seconds in total, not 12.
    const auto deadline = std::chrono::steady_clock::now() + unsubscribe_limit;
    std::vector<std::future<bool>> acks;
    auto node = s.node.lock();
    for (const std::string& text : channels) {
      auto name = ChannelName::create(text);
      auto done = std::make_shared<std::promise<bool>>();
      acks.push_back(done->get_future());
      if (!node || !name.ok() || !s.runtime) {
        done->set_value(false);
        continue;
      }
      spawn(*s.runtime, [node, publisher, channel = *name, done]() -> asio::awaitable<void> {
        asio::awaitable<void> asking = unsubscribe(node, publisher, channel, done);
        co_await std::move(asking);
      }).detach();
    }
    bool all = true;
    for (std::future<bool>& ack : acks) {
      // The old value of all stands last so that later futures are still waited for after one has
      // failed. A future that is not ready is never read.
      all = ack.wait_until(deadline) == std::future_status::ready && ack.get() && all;
    }
    unsubscribed = all;
  }
  nlohmann::json reply = {{"channel_unsubscribed", unsubscribed},
                          {"incarnation", incarnation},
                          {"left", true},
                          {"left_at", (*recorded)->left_at},
                          {"newly_left", (*recorded)->newly_left}};
  return reply.dump();
}

}  // namespace zev
