#include "cli/process_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zev::test {
namespace process_support_test {
namespace {

// A child's sanitizer report, or its crash at exit, fails the test that ran
// it even when the test looks neither at its exit nor at its errors.
TEST(ChildProcessChecks, ASanitizerReportOrACrashFailsTheTest) {
  struct Case {
    const char* name;
    std::string script;
    bool fails;
  } cases[] = {
      {"report at exit", "echo '==1==ERROR: AddressSanitizer: SEGV on unknown address' >&2; exit 1", true},
      {"thread report, exit 0", "printf 'WARNING: Thread' >&2; sleep 0; printf 'Sanitizer: data race\\n' >&2", true},
      {"crash signal", "kill -SEGV $$", true},
      {"plain errors and a failure exit", "echo 'zev-edev: no such node' >&2; exit 6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      ChildProcess child({"/bin/sh", "-c", "read line; " + c.script});
      child.write_input("go\n");
    };
    if (c.fails) {
      EXPECT_NONFATAL_FAILURE(run(), "");
    } else {
      run();
    }
  }
  EXPECT_NONFATAL_FAILURE((void)run_process({"/bin/sh", "-c", "echo 'SUMMARY: AddressSanitizer: x' >&2"}),
                          "reported a sanitizer error");
  EXPECT_FALSE(holds_sanitizer_report("zev-edev: control endpoint unreachable"));
}

// Input written to a child that has already exited is lost, and the test
// program goes on to report what the child said instead of dying of SIGPIPE.
TEST(ChildProcessChecks, InputToAnExitedChildLeavesTheTestRunning) {
  ChildProcess child({"/bin/sh", "-c", "exit 3"});
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(30)), 3);
  child.write_input("anyone there?\n");
  child.write_input(std::string(1 << 17, 'x'));
  SUCCEED();
}

}  // namespace
}  // namespace process_support_test
}  // namespace zev::test
