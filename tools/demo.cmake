# The demo host: a library of its parts (so the tests reach them) and the
# vercano-demo program, plus the tests that drive the built programs.
pkg_check_modules(CHAFA REQUIRED IMPORTED_TARGET chafa)

add_library(vercano-demo-core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vercano-demo-options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-demo-input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-demo-screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-demo-host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-demo-rotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-demo-workdir.cpp)
target_include_directories(vercano-demo-core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vercano-demo-core PUBLIC Vercano vercano-platform PkgConfig::CHAFA
  PRIVATE vercano-tool-support)

add_executable(vercano-demo ${CMAKE_CURRENT_LIST_DIR}/vercano-demo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sanitizer_suppressions.cpp)
target_link_libraries(vercano-demo PRIVATE vercano-demo-core vercano-banner-server vercano-tool-support)
vercano_add_man_page(vercano-demo "show rotating advertising banners on a terminal or in a window")

# The tests directory is read after this one: link its server_* and demo_*
# tests to these libraries, and register the shell-driven tests, once the
# top-level directory is done.
function(vercano_wire_tool_tests)
  if(NOT VERCANO_BUILD_TESTS)
    return()
  endif()
  get_property(test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${test_targets})
    if(target MATCHES "^server_.*_test$")
      target_link_libraries(${target} PRIVATE vercano-banner-server)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/sanitizer_suppressions.cpp)
    elseif(target MATCHES "^demo_.*_test$")
      target_link_libraries(${target} PRIVATE vercano-demo-core vercano-banner-server)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/sanitizer_suppressions.cpp)
    endif()
  endforeach()
  file(GLOB shell_tests ${PROJECT_SOURCE_DIR}/tests/*_test.sh)
  foreach(script ${shell_tests})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME ${name} COMMAND bash ${script})
    set_tests_properties(${name} PROPERTIES
      TIMEOUT 300
      SKIP_RETURN_CODE 77
      ENVIRONMENT "VERCANO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VERCANO_BUILD_DIR=${PROJECT_BINARY_DIR};VERCANO_VERSION=${PROJECT_VERSION};VERCANO_SERVER=$<TARGET_FILE:vercano-server>;VERCANO_DEMO=$<TARGET_FILE:vercano-demo>;VERCANO_CXX_FLAGS=${CMAKE_CXX_FLAGS};VERCANO_LINK_FLAGS=${CMAKE_EXE_LINKER_FLAGS};CXX=${CMAKE_CXX_COMPILER}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vercano_wire_tool_tests)
