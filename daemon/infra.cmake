# The daemon's infrastructure libraries: settings, error reporting and the
# local web server. Included from daemon/CMakeLists.txt.

# GLOBAL: the tests and the daemon link these from other directories.
find_package(nlohmann_json REQUIRED GLOBAL)
# Debian builds cpp-httplib as a shared library; its compile flags (TLS,
# compression) must match the library's, so they come from pkg-config. The
# Windows build has it header-only (cmake/WindowsBuild.cmake).
if(NOT WIN32)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

add_library(tolvane_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
# Addresses are read by Asio's parser, the same on every system.
find_package(Boost 1.81 REQUIRED)
target_link_libraries(tolvane_settings PUBLIC tolvane_common tolvane_platform PRIVATE Boost::headers)

# Crash handling, stack traces and the delivery of reports per OS: over
# libcurl on Linux, over the daemon's HTTP client on Windows.
if(WIN32)
  set(report_os_sources crash_guard_windows.cpp delivery_http.cpp stacktrace_windows.cpp)
else()
  set(report_os_sources crash_guard_linux.cpp delivery_curl.cpp stacktrace.cpp)
endif()
list(TRANSFORM report_os_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/report/)
add_library(tolvane_report STATIC
  ${CMAKE_CURRENT_LIST_DIR}/report/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report/crash_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report/dsn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report/exception.cpp
  ${report_os_sources})
target_link_libraries(tolvane_report
  PUBLIC tolvane_common tolvane_settings
  PRIVATE nlohmann_json::nlohmann_json)
if(WIN32)
  target_link_libraries(tolvane_report PRIVATE tolvane_http)
else()
  target_link_libraries(tolvane_report PRIVATE CURL::libcurl)
  # Stack traces name the program's own functions only when it exports them.
  target_link_options(tolvane_report INTERFACE -rdynamic)
endif()

add_library(tolvane_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/web/access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/bounded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/recover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/server.cpp)
target_link_libraries(tolvane_web
  PUBLIC tolvane_common tolvane_settings tolvane_report
  PRIVATE Boost::headers Threads::Threads)
