// The shared argument groups of `admin` and `ice`: `CommonAdminArgs`,
// `CommonIceArgs`, and `NodeArgs` (a target node then `CommonAdminArgs`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/local_scope.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kDefaultSupervisorNode = 1;

struct CommonAdminArgs {
  bool inspect_target = false;
  LocalScope local_scope;
  bool dry_run = false;
  std::optional<std::string> identity;  // a path, bytes as typed
  uint64_t supervisor_node = kDefaultSupervisorNode;

  bool operator==(const CommonAdminArgs&) const = default;
};

struct CommonIceArgs {
  bool inspect_target = false;
  LocalScope local_scope;
  bool dry_run = false;
  bool yes = false;
  std::vector<std::string> sigs;  // raw JSON texts; the body decodes them
  std::optional<std::string> identity;
  uint64_t supervisor_node = kDefaultSupervisorNode;

  bool operator==(const CommonIceArgs&) const = default;
};

struct NodeArgs {
  uint64_t node = 0;
  CommonAdminArgs common;

  bool operator==(const NodeArgs&) const = default;
};

void add_common_admin_args(grammar::Command& c);
Result<CommonAdminArgs, grammar::ReadError> common_admin_args_from_matches(grammar::ArgMatches& m);

void add_common_ice_args(grammar::Command& c);
Result<CommonIceArgs, grammar::ReadError> common_ice_args_from_matches(grammar::ArgMatches& m);

void add_node_args(grammar::Command& c);
Result<NodeArgs, grammar::ReadError> node_args_from_matches(grammar::ArgMatches& m);

}  // namespace zev
