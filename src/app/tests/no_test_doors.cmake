# The window program carries none of the test programs' doors: no environment name of theirs is
# in the executable (cmake -DPROGRAM=<path> -P no_test_doors.cmake).
file(STRINGS "${PROGRAM}" doors REGEX "VORLANE_(TOOLS_DIR|TUN_HELPER_SOCKET|TEST_[A-Z_]+)")
if(doors)
  list(REMOVE_DUPLICATES doors)
  message(FATAL_ERROR "${PROGRAM} names test doors: ${doors}")
endif()
message(STATUS "no test doors in ${PROGRAM}")
