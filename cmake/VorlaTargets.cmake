# Shared build settings, applied per target (never through CMAKE_CXX_FLAGS).

include_guard(GLOBAL)

add_library(vorla_warnings INTERFACE)
add_library(vorla::warnings ALIAS vorla_warnings)
target_compile_features(vorla_warnings INTERFACE cxx_std_20)
target_compile_options(vorla_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Wswitch
    -Werror=format-security -fstack-protector-strong
    $<$<BOOL:${VORLA_WERROR}>:-Werror>)
# clang checks the locks written on fields and functions (base/thread_annotations.hpp).
target_compile_options(vorla_warnings INTERFACE
    $<$<CXX_COMPILER_ID:Clang,AppleClang>:-Wthread-safety -Werror=thread-safety>)
target_compile_definitions(vorla_warnings INTERFACE
    $<$<AND:$<NOT:$<CONFIG:Debug>>,$<STREQUAL:${VORLA_SANITIZE},>>:_FORTIFY_SOURCE=2>)
# RELRO/now: ELF linkers only (Apple's ld has no -z and refuses the flag).
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,relro,-z,now" VORLA_LINKER_HAS_RELRO_NOW)
if(VORLA_LINKER_HAS_RELRO_NOW)
  target_link_options(vorla_warnings INTERFACE -Wl,-z,relro,-z,now)
endif()

# Sanitizer builds: VORLA_SANITIZE=address (AddressSanitizer + UndefinedBehaviorSanitizer) or
# thread (ThreadSanitizer). Every target of ours links vorla_warnings, so all our code is
# instrumented; a report ends the process with a failure, so any finding fails its test.
set(VORLA_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address or thread")
set_property(CACHE VORLA_SANITIZE PROPERTY STRINGS "" address thread)
# libFuzzer targets (clang only): each parser of untrusted input gets one, with a short run as a
# CTest case. With VORLA_FUZZ our libraries also carry the fuzzer's coverage instrumentation.
option(VORLA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(VORLA_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VORLA_FUZZ needs clang as the C++ compiler")
endif()
if(VORLA_SANITIZE STREQUAL "address")
  set(VORLA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VORLA_SANITIZE STREQUAL "thread")
  set(VORLA_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT VORLA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORLA_SANITIZE must be empty, address or thread, not ${VORLA_SANITIZE}")
endif()
if(VORLA_SANITIZER_FLAGS)
  target_compile_options(vorla_warnings INTERFACE ${VORLA_SANITIZER_FLAGS}
                         -fno-omit-frame-pointer)
  target_link_options(vorla_warnings INTERFACE ${VORLA_SANITIZER_FLAGS})
  # _FORTIFY_SOURCE's checked functions hide accesses from the sanitizers.
  target_compile_options(vorla_warnings INTERFACE -U_FORTIFY_SOURCE)
endif()
if(VORLA_FUZZ)
  target_compile_options(vorla_warnings INTERFACE -fsanitize=fuzzer-no-link)
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Every executable lands in one folder, so tests and scripts find the programs they run.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# The build's default stand-in tools folder is scripts/run's simulated Mac: with this on, every
# suite runs between a copy of its state and a comparison with it (standins/macos), so a test that
# runs the tools there instead of in a folder of its own fails the run.
option(VORLA_CHECK_DEFAULT_TOOLS
       "Fail a test run that changes the default stand-in tools folder's state" ON)

# vorla_add_test_suite(NAME <name> SOURCES <files...> LIBS <targets...>
#                      [LABELS <labels...>] [PROPERTIES <ctest properties...>])
# One GoogleTest executable; each case becomes its own CTest entry. Labels: "threaded" marks
# suites that exercise the task pools, the dispatcher, the shared state's locks or the helper
# (the ThreadSanitizer run takes them); "window" marks tests of the real window.
function(vorla_add_test_suite)
  if(NOT VORLA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # vorla_testsupport_ci_skips (testsupport/): under CI a test that skips itself fails.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                          vorla_testsupport_ci_skips vorla_warnings)
  # Tests run the real programs (dev service, stand-ins, helper) from the build's bin folder.
  target_compile_definitions(${T_NAME} PRIVATE VORLA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                               VORLA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Last among the properties: the discovery passes them on as one flat list, so a second label
  # would otherwise be read as a property name and shift every property after it.
  set(labels "")
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(fixture "")
  if(VORLA_CHECK_DEFAULT_TOOLS)
    set(fixture FIXTURES_REQUIRED vorla_default_tools)
  endif()
  gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
      PROPERTIES ENVIRONMENT "LANG=C.UTF-8" TIMEOUT 300 ${fixture} ${T_PROPERTIES} ${labels})
endfunction()

# vorla_add_fuzz_target(NAME <name> SOURCES <files...> LIBS <targets...> SEEDS <dir>
#                       [RUNS <n>] [MAX_LEN <bytes>])
# A libFuzzer executable (only with VORLA_FUZZ) and a short CTest run over its seed corpus; a
# longer run is the same binary with -max_total_time=N or -runs=N.
function(vorla_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SEEDS;RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT VORLA_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 16384)
  endif()
  file(GLOB seeds CONFIGURE_DEPENDS ${F_SEEDS}/*)
  if(NOT seeds)
    message(FATAL_ERROR "fuzz target ${F_NAME} has no seeds in ${F_SEEDS}")
  endif()
  list(JOIN seeds "," seed_list)
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} vorla_warnings)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  # The seeds are read, never written to (no corpus folder is given); a fixed seed makes the
  # short run the same on every machine.
  add_test(NAME ${F_NAME}
           COMMAND ${F_NAME} -seed=1 -runs=${F_RUNS} -max_len=${F_MAX_LEN} -seed_inputs=${seed_list})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
