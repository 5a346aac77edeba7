// The whole command line, parsed and read back as the program does, without
// a process: "exit {code}: {message}" for a parser refusal, "read-back: ..."
// for one of the read-back.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "platform/result.h"

namespace zev::test {

// `words` follow the program name; no environment variable is set.
Result<Cli, std::string> parse_cli_words(const std::vector<std::string>& words);

}  // namespace zev::test
