// The --local switch groups: `LocalScope` (commits and simulations that start
// a temporary in-process supervisor) and `InspectableLocalScope` (read-only
// views that may also only report their context).
#pragma once

#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "platform/result.h"

namespace zev {

inline constexpr const char* kLocalHelp =
    "Starts a temporary supervisor for this command; does not inspect a running node.";

struct LocalScope {
  bool local = false;

  bool operator==(const LocalScope&) const = default;
};

struct InspectableLocalScope {
  bool local = false;
  bool inspect_target = false;

  bool operator==(const InspectableLocalScope&) const = default;
};

void add_local_scope(grammar::Command& c);
Result<LocalScope, grammar::ReadError> local_scope_from_matches(grammar::ArgMatches& m);

// Also sets the command's about to the group's text and clears its long
// about; a carrying command sets its own about afterwards.
void add_inspectable_local_scope(grammar::Command& c);
Result<InspectableLocalScope, grammar::ReadError> inspectable_local_scope_from_matches(grammar::ArgMatches& m);

}  // namespace zev
