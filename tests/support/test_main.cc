// The main of every test program. CTest runs one test a process and counts
// it skipped when the output has this program's skip line; GoogleTest's own
// "[  SKIPPED ]" also stands beside tests it skipped because their suite's
// set-up failed, which must count as a failure.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (result == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) {
    std::printf("zev-test: every test run was skipped\n");
  }
  return result;
}
