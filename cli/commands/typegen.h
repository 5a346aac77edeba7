// `zev-edev typegen`: typed bindings from the tool descriptors of a snapshot
// file or a live node (`generate`), capturing them (`snapshot`), and the
// comparison of two snapshots (`diff`). Exposes asio.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "cli/target.h"
#include "cli/typegen/diff_report.h"
#include "cli/typegen/generate.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct TypegenSnapshotArgs {
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  std::string out;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs remote;
};

using TypegenCommand = std::variant<TypegenGenerateArgs, TypegenSnapshotArgs, DiffArgs>;

grammar::Command typegen_definition();
Result<TypegenCommand, grammar::ReadError> typegen_command_from_matches(grammar::ArgMatches& m);
// "generate", "snapshot", "diff"
std::string_view typegen_subcommand_name(const TypegenCommand& c);

struct TypegenContext {
  std::string profile;
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;  // standard output when null
  OutputSink* err = nullptr;  // standard error when null
  bool terminal = false;      // standard output is a terminal (diff's text default)
};

// Live generation and snapshots attach to a node: they run on the runtime.
bool typegen_runs_live(const TypegenCommand& command);

// diff and generation from a snapshot, on the calling thread.
Status<CliError> typegen_command(const TypegenCommand& command, const TypegenContext& ctx);

// Live generate and snapshot; the deadline bounds the context build and the
// acquisition, not the writes that follow.
asio::awaitable<Status<CliError>> typegen_live_command(TypegenCommand command, TypegenContext ctx,
                                                       std::optional<Deadline> deadline);

}  // namespace zev
