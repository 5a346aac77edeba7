// The --local switch groups: `LocalScope` (commits and simulations that start
// a temporary in-process supervisor) and `InspectableLocalScope` (read-only
// views that may also only report their context).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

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

// A read-only view of a temporary supervisor: its record's own group (no
// members), the scope flags, then the options its caller adds, `about` last.
grammar::Command inspectable_read_command(const char* name, const char* group, const char* about);
// `--identity` and `--node` (default 1), without help: the last options of
// every such view.
void add_identity_and_node(grammar::Command& c);

// The fields every such view shares.
struct LocalReadFields {
  InspectableLocalScope scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
};
Result<LocalReadFields, grammar::ReadError> local_read_fields_from_matches(grammar::ArgMatches& m);
// The same fields read into a view's own arguments (`local_scope`,
// `identity`, `node`).
template <class Args>
Status<grammar::ReadError> read_local_read_fields(grammar::ArgMatches& m, Args& a) {
  ZEV_TRY_ASSIGN(LocalReadFields f, local_read_fields_from_matches(m));
  a.local_scope = f.scope;
  a.identity = std::move(f.identity);
  a.node = f.node;
  return {};
}

// What such a view's body takes besides its own arguments.
struct SupervisorReadContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;      // standard output when null
  OutputSink* notices = nullptr;  // standard error when null
};

}  // namespace zev
