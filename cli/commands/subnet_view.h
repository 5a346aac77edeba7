// `subnet show|ls|tree`: the subnet state of a temporary in-process node
// (`--local` is required). They never read the node started by `up`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "platform/result.h"

namespace zev {

class OutputSink;
struct SubnetNodeState;

enum class SubnetView : uint8_t { Show, Ls, Tree };

// `show`, `ls` and `tree` take the same four options.
struct SubnetViewArgs {
  SubnetView view = SubnetView::Show;
  bool inspect_target = false;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool local = false;

  bool operator==(const SubnetViewArgs&) const = default;
};

grammar::Command subnet_view_definition(SubnetView view);
Result<SubnetViewArgs, grammar::ReadError> subnet_view_from_matches(SubnetView view, grammar::ArgMatches& m);
// "show", "ls" or "tree".
std::string_view subnet_view_name(SubnetView view);

// A node's subnet state as the views read it: its own subnet and its peers.
struct SubnetViewSource {
  SubnetId local;
  const SubnetNodeState* state = nullptr;
};

// The record a view prints; no source: the node has no subnet state.
// show: {local_subnet, depth, known_peer_count}; ls: [{subnet, depth,
// member_count, members}]; tree: [{subnet, depth, parent, is_local}], both
// ascending by subnet (a parent before its children).
OutValue subnet_view_record(SubnetView view, const SubnetViewSource* source, NodeId node);

struct SubnetViewContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;      // standard output when null
  OutputSink* notices = nullptr;  // standard error when null
};

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> subnet_view_command(SubnetViewArgs args, SubnetViewContext ctx);

}  // namespace zev
