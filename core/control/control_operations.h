// The operation stage of a control connection: the operation table, the
// draining refusal and the stop queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/control/channel_status.h"
#include "core/control/control_listener.h"

namespace zev {

// Capacity 1: the first stop request waits for `up`; later ones are dropped.
class StopQueue {
 public:
  // False when a message is already queued or the receiver is gone.
  bool try_send();
  // Waits for a message; false once closed without one.
  bool receive();
  // Non-blocking form of receive().
  bool try_receive();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;
  bool closed_ = false;
};

// The running node's state the operations read and change. Filled before
// the listener starts; after that `draining` changes, and the join, link and
// relations change under `relations_mu`.
struct ControlState {
  // The node's report as a JSON object with sorted members; its
  // `incarnation` is this run's.
  std::string report_json;
  std::string incarnation;
  std::atomic<bool> draining{false};
  // Forwards `invite_*` requests; absent unless the node runs with enrollment.
  std::function<std::string(const std::string& request)> enrollment;
  // The channel operations of the running node; each answers with its
  // reply object. Absent: "channels are not available on this node".
  std::function<std::string(const std::string& request)> channel_serve;
  std::function<std::string()> channel_status;
  std::function<std::string(const std::string& request)> channel_publish;
  // The subnet relation operations of the node (`subnet_join`,
  // `subnet_leave`, `subnet_activate`); each answers its reply object.
  std::function<std::string(const std::string& request)> subnet_join;
  std::function<std::string(const std::string& request)> subnet_leave;
  std::function<std::string(const std::string& request)> subnet_activate;
  // The expiry of the installed join's subnet credential set; absent or
  // nothing: no join, no set, or one that does not decode.
  std::function<std::optional<uint64_t>()> subnet_expires_at;
  // `leave`: records the departure of a joined device; a reply with `left`
  // true stops the node. Absent: the node did not join a mesh.
  std::function<std::string(const std::string& request)> leave;
  // The member and floor observations (`members`, `members_forward`,
  // `org_floor_forward`, `subnet_floor_query`) by operation name; each
  // answers its reply object. Absent: not available on this node.
  std::function<std::string(const std::string& op, const std::string& request)> observations;
  // `channel_join`: redeems and attaches a standalone channel link of a
  // joined device. Absent: the node did not join a mesh.
  std::function<std::string(const std::string& request)> channel_join;
  // `channel_leave`: leaves one channel relation of a joined device.
  // Absent: the node did not join a mesh.
  std::function<std::string(const std::string& request)> channel_leave;
  // `org_join`: redeems a standalone org link of a joined device. Absent:
  // the node did not join a mesh.
  std::function<std::string(const std::string& request)> org_join;
  // `org_leave`: a reply with `stopping` true stops the node. Absent: the
  // node did not join a mesh.
  std::function<std::string(const std::string& request)> org_leave;
  // How many org links wait for approval; absent: none.
  std::function<size_t()> org_pending_count;
  // The org id (hex) of the node's installed org authority, read at each
  // `status`; absent or nothing: no authority.
  std::function<std::optional<std::string>()> org;

  // Guards `join`, `link` and `channel_relations`.
  mutable std::mutex relations_mu;
  // The installed join of a device (the SDK's join state, held type-erased
  // at this layer); emptied when the node stops. Null for other nodes.
  std::shared_ptr<void> join;
  // The device's link state; absent for a node without an installed join.
  std::optional<ReattachReport> link;
  // Fills in how the link stands now (its `link_state`, `heard_ago_ms` and
  // `attached`) on a copy of `link`, at each `status`; absent: the report
  // is the upkeep's own.
  std::function<void(ReattachReport&)> observe_link;
  // The join's channel relation, then the standalone memberships in order.
  std::vector<ChannelRelation> channel_relations;
};

// {"error":text}
std::string control_error_json(const std::string& text);

struct OperationReply {
  std::string reply;
  // Raise the stop signal once the reply has been handed to the connection.
  bool raise_stop = false;
};

// Picks and runs the operation named `op`.
OperationReply dispatch_control_operation(ControlState& state, const std::string& op,
                                          const std::string& request);

// A handler for the listener bound to one node's state.
ControlHandler control_operations_handler(std::shared_ptr<ControlState> state,
                                          std::shared_ptr<StopQueue> stop);

}  // namespace zev
