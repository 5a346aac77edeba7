# Read by ctest after the discovered tests are listed: process tests that
# keep several nodes busy for a minute or more run one at a time, so that a
# parallel run leaves them the cores their bounds assume.
set(zev_heavy_process_tests
  HubRestart.AHubKilledThreeTimesIsARestartEachTime)
foreach(t IN LISTS zev_heavy_process_tests)
  if(t IN_LIST cli_tests_TESTS)
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK zev_heavy_process)
  endif()
endforeach()
