// `zev-edev typegen`: typed bindings from the tool descriptors of a snapshot
// file (`generate`) and the comparison of two snapshots (`diff`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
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

using TypegenCommand = std::variant<TypegenGenerateArgs, DiffArgs>;

grammar::Command typegen_definition();
Result<TypegenCommand, grammar::ReadError> typegen_command_from_matches(grammar::ArgMatches& m);
// "generate", "diff"
std::string_view typegen_subcommand_name(const TypegenCommand& c);

struct TypegenContext {
  std::string profile;
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;  // standard output when null
  OutputSink* err = nullptr;  // standard error when null
  bool terminal = false;      // standard output is a terminal (diff's text default)
};

Status<CliError> typegen_command(const TypegenCommand& command, const TypegenContext& ctx);

}  // namespace zev
