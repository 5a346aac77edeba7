/*
 * Asks the operator to type a confirmation and turns the answer into success or a CliError. The
 * wording and error prefixes come from a table keyed by the prompt kind, and all input and output
 * goes through PromptStreams. The standard streams use raw descriptors and retry interrupted
 * calls. A refusal and a missing terminal share one exit code; stream failures use another.
 */
#include "cli/confirm_prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/utf8.h"

namespace zev {
namespace {

constexpr uint8_t kExitDeclined = 8;

struct Wording {
  std::string_view prompt;
  std::string_view write_failure;
  std::string_view read_failure;
};

Wording wording(ConfirmPrompt p) {
  switch (p) {
    case ConfirmPrompt::Join:
      return {"Confirm the issuer fingerprint is the one you expect. Type YES to join: ", "prompt: ",
              "prompt: "};
    case ConfirmPrompt::OrgJoin:
      return {"Confirm the org and issuer are the ones you expect. Type YES to join: ", "prompt: ",
              "prompt: "};
    case ConfirmPrompt::IceCommit:
      return {"Type YES to confirm ICE commit: ", "prompt write: ", "prompt read: "};
  }
  return {};
}

// Held for a whole line, so two concurrent prompts cannot split one answer's bytes between them.
std::mutex stdin_mutex;

}  // namespace

PromptStreams PromptStreams::standard() {
  PromptStreams s;
  s.write_err = [](std::string_view text) -> std::optional<std::string> {
    size_t done = 0;
    while (done < text.size()) {
      // write may take only part of the text, so the loop goes on from `done` until everything is
      // out.
      ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string(n < 0 ? strerror(errno) : "failed to write whole buffer");
      done += static_cast<size_t>(n);
    }
    return std::nullopt;
  };
  s.read_line = []() -> Result<std::string, std::string> {
    std::lock_guard lock(stdin_mutex);
    std::string line;
    char c;
    for (;;) {
      // One byte at a time, so nothing after the newline is taken from standard input and lost to
      // a later reader.
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(std::string(strerror(errno)));
      // End of input returns what was read so far; an empty line is then treated as a refusal, not
      // a read error.
      if (n == 0) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  };
  return s;
}

Status<CliError> confirm_with_yes(ConfirmPrompt prompt, bool interactive, bool yes,
                                  const PromptStreams& streams) {
  if (yes) return {};
  if (!interactive) {
    return err(cli_error("stdin is not a TTY; pass --yes to skip the interactive confirm prompt",
                         kExitDeclined));
  }
  Wording w = wording(prompt);
  if (auto failed = streams.write_err(w.prompt)) {
    return err(cli_error(std::string(w.write_failure) + *failed, kExitFailure));
  }
  auto line = streams.read_line();
  if (!line) return err(cli_error(std::string(w.read_failure) + line.error(), kExitFailure));
  if (!is_utf8(*line)) {
    return err(cli_error(std::string(w.read_failure) + "stream did not contain valid UTF-8",
                         kExitFailure));
  }
  // "YES" with its newline or surrounding spaces passes; "yes" and "Y" are refused.
  if (trim_unicode(*line) == "YES") return {};
  return err(cli_error("operator declined the confirmation prompt", kExitDeclined));
}

}  // namespace zev
