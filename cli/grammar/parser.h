// Matches a command line against a Command definition.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "platform/result.h"

namespace zev::grammar {

enum class ErrorKind : uint8_t {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  NoEquals,
  MissingRequiredArgument,
  MissingSubcommand,
  ArgumentConflict,
  TooManyValues,
  TooFewValues,
  ArgumentRepeated,
};

// The parser ends the process itself: help or version on stdout with status 0,
// usage errors on stderr with status 2.
struct ParseExit {
  ErrorKind kind;
  std::string message;  // the bare message, for callers and tests
  std::string text;     // everything to print
  bool to_stdout = false;
  int exit_code = 2;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Looks variables up in the process environment.
EnvLookup process_env();

// `argv` starts with the program name. The definition is completed
// (complete_command) before use.
Result<ArgMatches, ParseExit> parse_args(const Command& root, const std::vector<std::string>& argv,
                                         const EnvLookup& env);
// The same, completing `root` itself rather than a copy of it.
Result<ArgMatches, ParseExit> parse_args(Command&& root, const std::vector<std::string>& argv, const EnvLookup& env);

// Renders an error found after parsing (a read-back refusal) against a command:
// the message, the command's usage and the pointer to --help; status 2.
ParseExit usage_error(const Command& root, ErrorKind kind, const std::string& message);

}  // namespace zev::grammar
