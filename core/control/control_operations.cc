/*
 * Answers named control requests against one node's ControlState. The dispatcher takes a single
 * reading of `draining`, finds the operation, refuses some of them while the node drains, and
 * otherwise runs a function that gives back the reply text and a stop flag. Many of these
 * functions only check that a callback is set and hand the request to it. A stop travels in two
 * steps: the operation sets `draining` and `raise_stop`, then the handler puts the signal into
 * StopQueue from `after_reply`, so that the reply comes before the stop.
 */
#include "core/control/control_operations.h"

#include <nlohmann/json.hpp>

namespace zev {
namespace {

using nlohmann::json;

// What happens to an operation that arrives while the node drains. The dispatcher looks at this
// before the call, so the function of a Refused operation does not run at all.
enum class Drain { Answered, Refused };

struct Operation {
  // Compared with the requested name exactly, including case.
  std::string_view name;
  Drain while_draining;
  OperationReply (*run)(ControlState&, bool draining, const std::string& request);
};

constexpr const char* kNoChannels = "channels are not available on this node";

// Gathers the reply from the report, the callbacks and the relations. A source that is absent
// shows up as null, an empty array or 0, so that `status` still answers on a node with few
// features.
OperationReply op_status(ControlState& state, bool draining, const std::string&) {
  // Parsed without exceptions: report text that is not valid JSON gives an empty `node` object
  // instead of failing the whole status.
  json node = json::parse(state.report_json, nullptr, false);
  if (node.is_discarded()) node = json::object();
  json org = nullptr;
  if (state.org) {
    if (std::optional<std::string> id = state.org()) org = *id;
  }
  json subnet_expires_at = nullptr;
  if (state.subnet_expires_at) {
    if (std::optional<uint64_t> at = state.subnet_expires_at()) subnet_expires_at = *at;
  }
  const size_t org_pending = state.org_pending_count ? state.org_pending_count() : 0;
  json channel = nullptr;
  json channels = json::array();
  json link = nullptr;
  std::optional<ReattachReport> link_now;
  {
    // Relations and link are read under one lock, so the reply shows both as they stood at the
    // same moment.
    std::lock_guard lock(state.relations_mu);
    for (const ChannelRelation& r : state.channel_relations) {
      json one = json::parse(r.status.to_json());
      // An empty `standalone_key` marks the join's own relation. With the keys "", "a" and "b",
      // the first becomes `channel` and the other two go into `channels` in that order. A second
      // relation with an empty key would not be reported.
      if (!r.standalone_key.empty()) {
        channels.push_back(std::move(one));
      } else if (channel.is_null()) {
        channel = std::move(one);
      }
    }
    link_now = state.link;
  }
  // The copy was taken under the lock, so `observe_link` runs with `relations_mu` free and changes
  // only this reply's copy, not `state.link`.
  if (link_now) {
    if (state.observe_link) state.observe_link(*link_now);
    link = json::parse(link_now->to_json());
  }
  json reply = {
      {"channel", channel},   {"channels", channels},     {"link", link},
      {"node", node},         {"org", org},                {"org_pending", org_pending},
      {"state", draining ? "draining" : "ready"},          {"subnet_expires_at", subnet_expires_at},
  };
  return {reply.dump(), {}};
}

// `draining` is set before the reply is built, so requests dispatched from then on already meet
// the refusal. A repeated shutdown is accepted again; a stop signal still waiting in the queue
// absorbs the second one.
OperationReply op_shutdown(ControlState& state, bool, const std::string&) {
  state.draining.exchange(true);
  json reply = {{"accepted", true}, {"incarnation", state.incarnation}};
  return {reply.dump(), true};
}

OperationReply op_channel_serve(ControlState& state, bool, const std::string& request) {
  // Calling an empty std::function throws, so an unset callback has to be turned into an error
  // reply first. The other forwarding operations follow the same pattern.
  if (!state.channel_serve) return {control_error_json(kNoChannels), false};
  return {state.channel_serve(request), false};
}

OperationReply op_channel_status(ControlState& state, bool, const std::string&) {
  if (!state.channel_status) return {control_error_json(kNoChannels), false};
  return {state.channel_status(), false};
}

OperationReply op_channel_publish(ControlState& state, bool, const std::string& request) {
  if (!state.channel_publish) return {control_error_json(kNoChannels), false};
  return {state.channel_publish(request), false};
}

constexpr const char* kNoSubnets = "subnet relations are not available on this node";

OperationReply op_subnet_join(ControlState& state, bool, const std::string& request) {
  if (!state.subnet_join) return {control_error_json(kNoSubnets), false};
  return {state.subnet_join(request), false};
}

OperationReply op_subnet_leave(ControlState& state, bool, const std::string& request) {
  if (!state.subnet_leave) return {control_error_json(kNoSubnets), false};
  return {state.subnet_leave(request), false};
}

OperationReply op_subnet_activate(ControlState& state, bool, const std::string& request) {
  if (!state.subnet_activate) return {control_error_json(kNoSubnets), false};
  return {state.subnet_activate(request), false};
}

// The callback's own reply decides whether the node stops. `draining` changes only after the
// callback has reported success, so a failed leave keeps the node serving.
OperationReply op_leave(ControlState& state, bool, const std::string& request) {
  if (!state.leave) {
    return {control_error_json("this node did not join a mesh; nothing to leave (stop it with `down`)"), false};
  }
  std::string reply = state.leave(request);
  json parsed = json::parse(reply, nullptr, false);
  // The is_object() test must come first because value() throws on other types, and text that did
  // not parse fails it too. Only the boolean true counts: {"left":1}, {"left":"true"} and a
  // missing member all leave the node running.
  const bool left = parsed.is_object() && parsed.value("left", json()) == true;
  if (left) state.draining.store(true);
  return {std::move(reply), left};
}

OperationReply op_org_join(ControlState& state, bool, const std::string& request) {
  if (!state.org_join) {
    return {control_error_json("this node did not join a mesh: a standalone org link extends an existing membership "
                               "(run `zev-edev join` first)"),
            false};
  }
  return {state.org_join(request), false};
}

// Works like op_leave but looks for `stopping`: an org leave whose reply lacks a true `stopping`
// is passed on and the node keeps running.
OperationReply op_org_leave(ControlState& state, bool, const std::string& request) {
  if (!state.org_leave) return {control_error_json("this node is not an org member; nothing to leave"), false};
  std::string reply = state.org_leave(request);
  json parsed = json::parse(reply, nullptr, false);
  const bool stopping = parsed.is_object() && parsed.value("stopping", json()) == true;
  if (stopping) state.draining.store(true);
  return {std::move(reply), stopping};
}

OperationReply op_channel_join(ControlState& state, bool, const std::string& request) {
  if (!state.channel_join) {
    return {control_error_json("this node did not join a mesh: a standalone channel link extends an existing "
                               "membership (run `zev-edev join` first)"),
            false};
  }
  return {state.channel_join(request), false};
}

OperationReply op_channel_leave(ControlState& state, bool, const std::string& request) {
  if (!state.channel_leave) return {control_error_json("this node holds no channel credential to leave"), false};
  return {state.channel_leave(request), false};
}

// One callback serves several operations, so the operation name goes along with the request to
// tell them apart.
OperationReply op_observation(ControlState& state, const std::string& op, const std::string& request) {
  if (!state.observations) return {control_error_json("member observations are not available on this node"), false};
  return {state.observations(op, request), false};
}

OperationReply op_members(ControlState& state, bool, const std::string& request) {
  return op_observation(state, "members", request);
}

OperationReply op_members_forward(ControlState& state, bool, const std::string& request) {
  return op_observation(state, "members_forward", request);
}

OperationReply op_org_floor_forward(ControlState& state, bool, const std::string& request) {
  return op_observation(state, "org_floor_forward", request);
}

OperationReply op_subnet_floor_query(ControlState& state, bool, const std::string& request) {
  return op_observation(state, "subnet_floor_query", request);
}

// Operations of later features join this table with their bodies.
constexpr Operation kOperations[] = {
    {"status", Drain::Answered, op_status},
    {"shutdown", Drain::Answered, op_shutdown},
    {"channel_serve", Drain::Refused, op_channel_serve},
    {"channel_status", Drain::Answered, op_channel_status},
    {"channel_publish", Drain::Refused, op_channel_publish},
    {"leave", Drain::Refused, op_leave},
    {"channel_join", Drain::Refused, op_channel_join},
    {"channel_leave", Drain::Refused, op_channel_leave},
    {"org_join", Drain::Refused, op_org_join},
    {"org_leave", Drain::Refused, op_org_leave},
    {"subnet_join", Drain::Refused, op_subnet_join},
    {"subnet_leave", Drain::Refused, op_subnet_leave},
    {"subnet_activate", Drain::Refused, op_subnet_activate},
    // Member observations still answer while the node drains.
    {"members", Drain::Answered, op_members},
    {"members_forward", Drain::Answered, op_members_forward},
    {"org_floor_forward", Drain::Refused, op_org_floor_forward},
    {"subnet_floor_query", Drain::Refused, op_subnet_floor_query},
};

}  // namespace

// The queue is a flag, not a counter: two sends before a receive deliver one message. Once a
// receive has cleared the flag, a new send succeeds again unless the queue is closed.
bool StopQueue::try_send() {
  std::lock_guard lock(mu_);
  if (queued_ || closed_) return false;
  queued_ = true;
  cv_.notify_all();
  return true;
}

bool StopQueue::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queued_ || closed_; });
  // `queued_` decides the result even when the queue is closed, so a message sent before close()
  // is still delivered. The next call then returns false without waiting.
  bool got = queued_;
  queued_ = false;
  return got;
}

// False does not tell an empty queue from a closed one.
bool StopQueue::try_receive() {
  std::lock_guard lock(mu_);
  bool got = queued_;
  queued_ = false;
  return got;
}

// Wakes a blocked receive(), which would otherwise wait forever. Nothing reopens the queue.
void StopQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// The text must be valid UTF-8, since dump() throws on anything else by default.
std::string control_error_json(const std::string& text) { return json{{"error", text}}.dump(); }

OperationReply dispatch_control_operation(ControlState& state, const std::string& op,
                                          const std::string& request) {
  // One reading decides the draining refusal for the whole request.
  const bool draining = state.draining.load();
  // Handled before the table by prefix, so a table row whose name began with `invite_` would never
  // be reached.
  if (op.starts_with("invite_")) {
    if (draining) return {control_error_json("node is draining"), false};
    if (!state.enrollment) {
      return {control_error_json(
                  "enrollment is not enabled on this node (start it with `up --enroll`)"),
              false};
    }
    return {state.enrollment(request), false};
  }
  for (const auto& o : kOperations) {
    if (o.name != op) continue;
    // A request that read `draining` as false goes on to run even if a shutdown sets the flag in
    // the meantime.
    if (draining && o.while_draining == Drain::Refused) {
      return {control_error_json("node is draining"), false};
    }
    return o.run(state, draining, request);
  }
  // An unknown name gets this answer while draining as well, because the refusal applies only to a
  // row that was found.
  return {control_error_json("unknown control operation"), false};
}

ControlHandler control_operations_handler(std::shared_ptr<ControlState> state,
                                          std::shared_ptr<StopQueue> stop) {
  // Capturing the shared pointers keeps the state and the queue alive as long as the handler
  // exists.
  return [state, stop](const std::string& op, const std::string& request) {
    OperationReply r = dispatch_control_operation(*state, op, request);
    ControlAnswer a{std::move(r.reply), {}};
    // Set only for a stopping operation. The result of try_send() can be dropped: false means that
    // a stop is already waiting or that the queue is closed.
    if (r.raise_stop) a.after_reply = [stop] { stop->try_send(); };
    return a;
  };
}

}  // namespace zev
