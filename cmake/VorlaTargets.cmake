# Shared build settings, applied per target (never through CMAKE_CXX_FLAGS).

include_guard(GLOBAL)

add_library(vorla_warnings INTERFACE)
add_library(vorla::warnings ALIAS vorla_warnings)
target_compile_features(vorla_warnings INTERFACE cxx_std_20)
target_compile_options(vorla_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Wswitch
    -Werror=format-security -fstack-protector-strong
    $<$<BOOL:${VORLA_WERROR}>:-Werror>)
target_compile_definitions(vorla_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_options(vorla_warnings INTERFACE -Wl,-z,relro,-z,now)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Every executable lands in one folder, so tests and scripts find the programs they run.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# vorla_add_test_suite(NAME <name> SOURCES <files...> LIBS <targets...>
#                      [PROPERTIES <ctest properties...>])
# One GoogleTest executable; each case becomes its own CTest entry.
function(vorla_add_test_suite)
  if(NOT VORLA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                          vorla_warnings)
  # Tests run the real programs (dev service, stand-ins, helper) from the build's bin folder.
  target_compile_definitions(${T_NAME} PRIVATE VORLA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                               VORLA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
      PROPERTIES ENVIRONMENT "LANG=C.UTF-8" TIMEOUT 300 ${T_PROPERTIES})
endfunction()
