/*
 * Checks a confirmation prompt that goes ahead only on the word YES: which answers count, when the
 * prompt is skipped, and how write and read failures are reported for each variant. A Fake stands
 * in for the streams, recording what is written and handing back a set answer or error, so these
 * tests need no terminal. The last test runs the prompt in a child process, because it ends that
 * process with a signal.
 */
#include "cli/confirm_prompt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "cli/process_support.h"
#include "support/build_paths.h"

namespace zev {
namespace {

struct Fake {
  std::string written;
  std::optional<std::string> write_error;
  Result<std::string, std::string> answer = std::string();
  bool read = false;

  // The callbacks capture `this`, so the Fake must outlive the streams made from it and stay where
  // it is.
  PromptStreams streams() {
    PromptStreams s;
    s.write_err = [this](std::string_view t) {
      // Recorded even when write_error is set, so a test can check the text of a prompt whose
      // write failed.
      written += t;
      return write_error;
    };
    s.read_line = [this] {
      read = true;
      return answer;
    };
    return s;
  }
};

TEST(ConfirmPrompt, Answers) {
  struct Case {
    std::string answer;
    bool accepted;
  } cases[] = {
      {"YES\n", true},
      {"YES", true},  // end of input without a newline
      {"  \tYES \r\n", true},
      {"\xc2\xa0\xe3\x80\x80YES\xe2\x80\xa8\n", true},  // U+00A0, U+3000, U+2028
      {"\xc2\x85YES\xe2\x81\x9f", true},                 // U+0085, U+205F
      {"yes\n", false},
      {"Yes\n", false},
      {"Y\n", false},
      {"YES!\n", false},
      {"\n", false},
      {"", false},
      {"Y E S\n", false},
      {"\xe2\x80\x8bYES\n", false},  // U+200B is not white space
  };
  // White space around the answer is dropped, and the rest must equal YES exactly, so `Y E S`
  // fails on its inner spaces. An empty answer counts as declining.
  for (const auto& c : cases) {
    Fake f;
    f.answer = c.answer;
    auto r = confirm_with_yes(ConfirmPrompt::Join, true, false, f.streams());
    EXPECT_EQ(r.ok(), c.accepted) << c.answer;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), cli_error("operator declined the confirmation prompt", 8));
    }
    EXPECT_EQ(f.written, "Confirm the issuer fingerprint is the one you expect. Type YES to join: ");
  }
}

TEST(ConfirmPrompt, YesAndNonTerminal) {
  Fake f;
  // The second argument tells whether stdin is a terminal, the third whether --yes was given. With
  // --yes nothing is written or read; with neither, the call is refused before the prompt is
  // written.
  EXPECT_TRUE(confirm_with_yes(ConfirmPrompt::OrgJoin, false, true, f.streams()).ok());
  EXPECT_TRUE(f.written.empty());
  EXPECT_FALSE(f.read);
  auto r = confirm_with_yes(ConfirmPrompt::OrgJoin, false, false, f.streams());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            cli_error("stdin is not a TTY; pass --yes to skip the interactive confirm prompt", 8));
  EXPECT_TRUE(f.written.empty());
}

TEST(ConfirmPrompt, FailuresPerVariant) {
  struct Case {
    ConfirmPrompt prompt;
    std::string prompt_text, write_prefix, read_prefix;
  } cases[] = {
      {ConfirmPrompt::Join, "Confirm the issuer fingerprint is the one you expect. Type YES to join: ",
       "prompt: ", "prompt: "},
      {ConfirmPrompt::OrgJoin, "Confirm the org and issuer are the ones you expect. Type YES to join: ",
       "prompt: ", "prompt: "},
      {ConfirmPrompt::IceCommit, "Type YES to confirm ICE commit: ", "prompt write: ",
       "prompt read: "},
  };
  for (const auto& c : cases) {
    Fake w;
    w.write_error = "Broken pipe";
    auto wr = confirm_with_yes(c.prompt, true, false, w.streams());
    EXPECT_EQ(wr.error(), cli_error(c.write_prefix + "Broken pipe", 1));
    EXPECT_EQ(w.written, c.prompt_text);
    // If the prompt could not be shown, no answer may be read for it.
    EXPECT_FALSE(w.read);

    Fake bad;
    // The byte FF occurs in no UTF-8 text, so this is a read failure with code 1, not a declined
    // prompt with code 8.
    bad.answer = std::string("YE\xff\n");
    auto br = confirm_with_yes(c.prompt, true, false, bad.streams());
    EXPECT_EQ(br.error(), cli_error(c.read_prefix + "stream did not contain valid UTF-8", 1));

    Fake io;
    io.answer = err(std::string("Input/output error"));
    EXPECT_EQ(confirm_with_yes(c.prompt, true, false, io.streams()).error(),
              cli_error(c.read_prefix + "Input/output error", 1));
  }
}

// A prompt waiting on the blocking pool of a runtime ends the process on
// SIGTERM as it does on SIGINT: nothing in the runtime takes the signals over.
TEST(ConfirmPrompt, WaitingPromptEndsOnTerminationSignals) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    test::ChildProcess prompt({ZEV_CLI_CHILD, "prompt"});
    ASSERT_TRUE(prompt.wait_for_line("ready"));
    prompt.send_signal(signo);
    // The expected status is 128 plus the signal's number: 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(prompt.wait_exit(std::chrono::seconds(20)), 128 + signo);
  }
}

}  // namespace
}  // namespace zev
