#include "cli/departure.h"

#include <future>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/subnet_relations.h"
#include "core/channels/channel_name.h"
#include "core/control/control_operations.h"
#include "core/node_state/markers.h"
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
  done->set_value(r.ok() && r->accepted);
}

}  // namespace

Result<std::optional<RecordedDeparture>, std::string> record_departure(SubnetRelations& s, uint64_t now) {
  {
    std::lock_guard lock(s.subnets_mu);
    for (StandaloneMembership& m : s.standalone) {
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
  return std::optional<RecordedDeparture>(RecordedDeparture{*marked, join->left_at().value_or(now)});
}

std::string leave_operation(SubnetRelations& s, const std::string& incarnation,
                            std::chrono::milliseconds unsubscribe_limit) {
  NodeId publisher = 0;
  {
    std::lock_guard lock(s.control->relations_mu);
    auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
    if (!join) return control_error_json("this node did not join a mesh; nothing to leave (stop it with `down`)");
    if (join->bundle()) publisher = join->bundle()->contact_node_id();
  }
  auto recorded = record_departure(s, unix_seconds_now());
  if (!recorded.ok()) return control_error_json("the departure was not recorded: " + recorded.error());
  if (!*recorded) return control_error_json("node is draining");

  // Each subscribed relation is left once, whoever asks first.
  std::vector<std::string> channels;
  {
    std::lock_guard lock(s.control->relations_mu);
    for (ChannelRelation& r : s.control->channel_relations) {
      if (r.status.subscribed != true || r.status.state == "left") continue;
      r.status.state = "left";
      channels.push_back(r.status.channel);
    }
  }
  nlohmann::json unsubscribed = nullptr;
  if (!channels.empty()) {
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
