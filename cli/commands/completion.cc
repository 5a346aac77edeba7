/*
 * Defines the completion subcommand, reads its required shell argument back from the parsed
 * matches, and renders a script for the command tree the caller passes in.
 */
#include "cli/commands/completion.h"

#include "cli/output/printer.h"

namespace zev {

using grammar::Arg;

grammar::Command completion_definition() {
  grammar::Command c("completion");
  c.arg(grammar::shell_value(Arg::positional_arg("shell").with_required())
            .with_value_name("SHELL")
            .with_help("Which shell to emit completions for"));
  c.group(grammar::Group{"CompletionArgs", {"shell"}});
  c.with_about("Emit a shell-completion script (bash/zsh/fish/powershell)");
  return c;
}

Result<CompletionArgs, grammar::ReadError> completion_args_from_matches(grammar::ArgMatches& m) {
  CompletionArgs args;
  ZEV_TRY_ASSIGN(args.shell, grammar::read_required<grammar::Shell>(m, "shell"));
  return args;
}

Status<CliError> run_completion(const CompletionArgs& args, const grammar::Command& root,
                                OutputSink& out) {
  std::string script = grammar::generate_completion(root, "zev-edev", args.shell);
  // The script is built before the lock is taken and written in one call under it, so other output
  // that holds the same lock cannot land in the middle of the script.
  std::lock_guard<std::mutex> hold(stdout_lock());
  Status<std::string> w = out.write_all(script);
  if (!w.ok()) return err(cli_error("write completion script: " + w.error(), kExitFailure));
  return {};
}

}  // namespace zev
