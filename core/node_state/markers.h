// Departure markers: small JSON files recording that this device left its org,
// a subnet or its channel, and the owner membership's org.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/file_ops.h"

namespace zev {

// A marker as read back. A member is set only when present with its type:
// `left_at` an unsigned integer, the others strings.
struct LeftMarker {
  std::optional<uint64_t> left_at;
  std::optional<std::string> org;
  std::optional<std::string> scope;
  std::optional<std::string> channel;
};

// The org marker sits beside the authority directory: "<dir>.left".
std::string left_marker_path(const std::string& authority_dir);

// Nothing when the file is missing, unreadable, not JSON or not an object.
std::optional<LeftMarker> read_left_marker(const std::string& authority_dir);
std::optional<LeftMarker> read_subnet_left_marker(const std::string& state_root);
std::optional<LeftMarker> read_channel_left_marker(const std::string& state_root);

// Compact JSON objects, members in a fixed order:
//   authority.left  {"left_at":N,"org":"..."}
//   subnet.left     {"left_at":N,"scope":"..."}
//   channel.left    {"channel":"...","left_at":N}
// Each replaces the marker durably (temp sibling, flush, rename, directory
// flush); on failure the former marker stays.
SysStatus write_left_marker(const std::string& authority_dir, const std::string& org,
                            uint64_t left_at, FileOps& ops = default_file_ops());
SysStatus write_subnet_left_marker(const std::string& state_root, const std::string& scope,
                                   uint64_t left_at, FileOps& ops = default_file_ops());

// What record_channel_departure found: a marker already there (its time, 0
// when its `left_at` is unusable) or nothing, in which case it wrote one.
struct ChannelDeparture {
  std::optional<uint64_t> earlier_left_at;
};
Result<ChannelDeparture, std::string> record_channel_departure(const std::string& state_root,
                                                               const std::string& channel,
                                                               uint64_t left_at,
                                                               FileOps& ops = default_file_ops());

// `owner_org` of <authority_dir>/owner-membership.json when it is a string.
std::optional<std::string> read_owner_membership(const std::string& authority_dir);

// Whole seconds since 1970; 0 for a clock set earlier.
uint64_t unix_seconds_now();

}  // namespace zev
