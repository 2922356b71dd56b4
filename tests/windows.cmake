# The tests of the Windows build (run under Wine here: the win64 preset's
# emulator). The same test files as on Linux; the ones left out, and why:
#   platform_picture_test   writes its samples with gdk-pixbuf
#   platform_picture_limits_test  bounds gdk-pixbuf's decoding piece by
#                           piece; WIC decodes in one call (the scan and
#                           frame bounds are checked before it, the time
#                           after it)
#   platform_stack_test     measures stacks with pthread_getattr_np
#   platform_wait_test      counts threads through Linux's /proc and gettid
#   platform_winsock_test, hilo_localip_test   use POSIX address calls
#   platform_files_text_test  its tables hold POSIX paths and errno values
#                             (tests/windows/platform_windows_files_test.cpp
#                             holds Windows' own)
#   package_*_test (but package_form_test)     load the package with dlopen
#   fault_matrix, shutdown_states, soak_*      Linux file-system faults (linux/fs.h)
#   server_*, demo_*, docs_hosts_test          the programs, which are POSIX programs
# Under Wine a program that crashes in a worker thread may still exit with
# 0, Wine's debugger having printed the fault: a test passes only on
# GoogleTest's own line for it, and fails on such a report whatever it
# printed before.
set(VERCANO_WINE_VERDICT
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
  FAIL_REGULAR_EXPRESSION "Unhandled (exception|page fault)")

set(VERCANO_WINDOWS_TESTS
  banner_events_test banner_hook_test banner_page_test banner_shutdown_test
  hilo_cycle_test hilo_events_shutdown_test hilo_events_test hilo_shutdown_test
  hilo_text_test hilobanner_test package_form_test
  platform_application_test platform_browser_test platform_failure_sink_test platform_http_test
  platform_net_shutdown_test platform_shutdown_test platform_thread_test
  platform_wininet_test webbanner_test)
foreach(name IN LISTS VERCANO_WINDOWS_TESTS)
  vercano_test_labels(${name} labels)
  add_executable(${name} ${name}.cpp windows/ShutdownAtExit.cpp)
  target_link_libraries(${name} PRIVATE vercano-test-support GTest::gtest_main)
  # Listed when ctest runs, under the emulator that runs the tests too.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS "${labels}" ${VERCANO_WINE_VERDICT})
endforeach()

# Windows' own: the public headers after the system's (builds only when
# they compile beside <windows.h>, <wininet.h> and <winsock2.h>), and
# Windows paths and file names.
foreach(name platform_windows_headers_test platform_windows_files_test platform_windows_pictures_test
    platform_windows_internet_test package_windows_version_test package_windows_resources_test)
  add_executable(${name} windows/${name}.cpp windows/ShutdownAtExit.cpp)
  target_link_libraries(${name} PRIVATE vercano-test-support GTest::gtest_main)
  vercano_test_labels(${name} labels)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS "${labels}" ${VERCANO_WINE_VERDICT})
endforeach()
target_link_libraries(package_windows_version_test PRIVATE version)
# Reaches the backend's kept internet handles directly.
target_include_directories(platform_windows_internet_test PRIVATE
  ${PROJECT_SOURCE_DIR}/src/platform/common ${PROJECT_SOURCE_DIR}/src/platform/win32)
target_link_libraries(platform_windows_internet_test PRIVATE wininet)

# Not a test: scripts/test runs it beside the tests under Wine, to keep
# Wine's desktop open between them.
add_executable(wine_desktop_holder windows/wine_desktop_holder.cpp)
