// The typed "YES" that gates actions changing trust state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "platform/result.h"

namespace zev {

enum class ConfirmPrompt { Join, OrgJoin, IceCommit };

// Where the prompt goes and the answer comes from; tests replace both.
struct PromptStreams {
  // Writes and flushes; the system error text on failure.
  std::function<std::optional<std::string>(std::string_view)> write_err;
  // One line including its newline, or to end of input; the error text on
  // failure.
  std::function<Result<std::string, std::string>()> read_line;

  // Standard error and standard input.
  static PromptStreams standard();
};

// Succeeds at once with `yes`; else asks on a terminal and accepts exactly
// "YES" once Unicode white space is trimmed from both ends. Blocks on the
// terminal: run it on the blocking pool.
Status<CliError> confirm_with_yes(ConfirmPrompt prompt, bool interactive, bool yes,
                                  const PromptStreams& streams = PromptStreams::standard());

}  // namespace zev
