// The live state of one channel relation of a running node, as the control
// operations report it (`status`, `channel_status`) and as `up` reports its
// join's relation at start; and the link state of a device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zev {

// Fields in declaration order; the JSON form sorts the members and leaves
// out the absent optional ones.
struct ChannelStatus {
  std::string channel;
  std::string rights;  // "publish", "subscribe", "publish,subscribe" or ""
  std::string root;    // 64 lowercase hex digits
  std::string state;   // "active", "left" or "expired"
  uint64_t expires_at = 0;
  std::optional<bool> subscribed;
  std::optional<std::string> subscribe_detail;
  uint64_t resubscribes = 0;
  std::optional<bool> publish_installed;
  std::optional<bool> publish_ready;
  std::optional<std::string> publish_detail;
  std::optional<uint64_t> published_at;

  bool operator==(const ChannelStatus&) const = default;

  // Compact JSON object, members in ascending byte order.
  std::string to_json() const;
};

// One channel relation a running node holds: its join's (no standalone key)
// or a standalone membership's, under the directory name it is kept by.
struct ChannelRelation {
  std::string standalone_key;  // empty for the join's relation
  ChannelStatus status;
  // The session incarnation it was subscribed on when the record was made.
  std::optional<uint64_t> subscribed_on;
  bool operator==(const ChannelRelation&) const = default;
};

// A copy of the join's relation status from the node's list, or nothing.
std::optional<ChannelStatus> joined_channel_status(const std::vector<ChannelRelation>& relations);
// Copies of every standalone relation's status, in list order.
std::vector<ChannelStatus> standalone_channel_statuses(const std::vector<ChannelRelation>& relations);

// One standalone subnet membership of the link state: its scope and rights,
// "pending_approval", "installed" or "left", and how its admission stands.
struct SubnetAttachmentEntry {
  std::string scope;
  std::string rights;
  std::string state;
  std::optional<std::string> detail;
  std::optional<bool> active;
  std::optional<bool> admitted;
  std::optional<uint64_t> expires_at;

  bool operator==(const SubnetAttachmentEntry&) const = default;
  // Compact JSON object, members in ascending byte order, unknowns left out.
  std::string to_json() const;
};

struct SubnetId;

// A fresh entry for a membership at `scope` with `rights` (route flags) in
// `state` ("installed" or "pending_approval"); how it stands is unknown yet.
SubnetAttachmentEntry new_attachment_entry(const SubnetId& scope, uint8_t rights, std::string state);

// A running device's link to its mesh: whether it is attached and how its
// subnet memberships stand. Fields in declaration order.
struct ReattachReport {
  bool attached = false;
  std::optional<std::string> path;
  std::optional<std::string> detail;
  uint64_t reattaches = 0;
  std::optional<bool> subnet_active;
  std::optional<bool> subnet_admitted;
  std::optional<std::string> subnet_detail;
  uint64_t readmissions = 0;
  // Per standalone subnet membership, by its standalone identity; reported
  // as an array in that order, left out when empty.
  std::map<std::string, SubnetAttachmentEntry> standalone;
  std::optional<std::string> org_detail;
  // How the link stands when the report is made ("live", "stale" once the
  // enroller has been silent for two heartbeat intervals, "none" without a
  // session) and how long ago the enroller was last heard; `attached` is
  // false unless it is live.
  std::optional<std::string> link_state;
  std::optional<uint64_t> heard_ago_ms;

  bool operator==(const ReattachReport&) const = default;

  // Compact JSON object, members in ascending byte order.
  std::string to_json() const;
};

}  // namespace zev
