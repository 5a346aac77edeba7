# Read by ctest after the discovered tests are listed: process tests that
# keep several nodes busy for a minute or more run one at a time, so that a
# parallel run leaves them the cores their bounds assume.
set(zev_heavy_process_tests
  HubRestart.AHubKilledThreeTimesIsARestartEachTime)
# (ctest reads this without the policies that give if() IN_LIST.)
foreach(t IN LISTS zev_heavy_process_tests)
  list(FIND cli_tests_TESTS "${t}" at)
  if(NOT at EQUAL -1)
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK zev_heavy_process)
  endif()
endforeach()
