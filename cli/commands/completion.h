// `zev-edev completion SHELL`: the completion script of the whole tree.
#pragma once

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/completion.h"
#include "cli/grammar/read_back.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct CompletionArgs {
  grammar::Shell shell = grammar::Shell::Bash;
};

grammar::Command completion_definition();
Result<CompletionArgs, grammar::ReadError> completion_args_from_matches(grammar::ArgMatches& m);

// Writes the script for `root` under the program name zev-edev.
Status<CliError> run_completion(const CompletionArgs& args, const grammar::Command& root,
                                OutputSink& out);

}  // namespace zev
