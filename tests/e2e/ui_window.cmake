# The front end in the real window (ui_window_test.cpp): Xvfb, WebKitWebDriver, the e2e program,
# the dev service and the stand-in macOS tools. Screenshots of every screen go to
# <build>/ui-screenshots/. The user road connects, so it takes the fixed ports' lock.
# Included from this folder's CMakeLists.txt.
if(VORLA_BUILD_TESTS AND TARGET vorlane-client-e2e AND VORLA_XVFB AND VORLA_WEBKIT_DRIVER
   AND VORLA_XWININFO
   AND TARGET vorla::testsupport
   AND TARGET vorla::devservice_testing AND TARGET vorla::macos_standin_state)
  find_program(VORLA_IMPORT import REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VORLA_UI_E2E_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  vorla_add_test_suite(NAME e2e_ui_window_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_window_test.cpp
                       LIBS vorla::testsupport vorla::testsupport_tools vorla::devservice_testing
                            vorla::macos_standin_state
                       nlohmann_json::nlohmann_json PkgConfig::VORLA_UI_E2E_HTTPLIB LABELS window
                       PROPERTIES RESOURCE_LOCK fixed_ports)
  target_compile_definitions(e2e_ui_window_tests PRIVATE VORLA_XVFB="${VORLA_XVFB}"
                             VORLA_WEBKIT_DRIVER="${VORLA_WEBKIT_DRIVER}"
                             VORLA_XWININFO="${VORLA_XWININFO}" VORLA_IMPORT="${VORLA_IMPORT}"
                             VORLA_UI_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/ui-screenshots")
  add_dependencies(e2e_ui_window_tests vorlane-client-e2e devservice)
endif()
