# The package library's export surface, and the wiring of the designer
# host's tests. Runs once the whole tree is configured (tools/pkg/CMakeLists.txt
# defers it to the end of the top-level directory), so the test targets
# exist.
include_guard(GLOBAL)

# Only what the export map lists leaves libVercano.so.
set(VERCANO_EXPORT_MAP ${PROJECT_SOURCE_DIR}/cmake/vercano.map)
target_link_options(Vercano PRIVATE "LINKER:--version-script=${VERCANO_EXPORT_MAP}")
set_property(TARGET Vercano APPEND PROPERTY LINK_DEPENDS ${VERCANO_EXPORT_MAP})

# Inline variables of the exported classes would otherwise be unique
# symbols, which pin the library in memory: dlclose could never unload it.
target_compile_options(Vercano PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)

# The class registry finds the module a class reference lies in (dladdr).
target_link_libraries(vercano-platform PRIVATE ${CMAKE_DL_LIBS})

# Tests of the designer host: they run vercano-pkg on the built package,
# on foreign files, and on a fixture package that leaves things behind.
foreach(test package_resources_test package_tool_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE vercano-pkg-core)
  endif()
endforeach()
if(TARGET package_tool_test)
  add_library(package-leaky-fixture MODULE ${PROJECT_SOURCE_DIR}/tests/package_leaky_fixture.cpp)
  target_link_libraries(package-leaky-fixture PRIVATE vercano-platform)
  set_target_properties(package-leaky-fixture PROPERTIES CXX_VISIBILITY_PRESET hidden)
  add_dependencies(package_tool_test vercano-pkg package-leaky-fixture)
  target_compile_definitions(package_tool_test PRIVATE
    VERCANO_PKG_TOOL="$<TARGET_FILE:vercano-pkg>"
    VERCANO_PACKAGE_FILE="$<TARGET_FILE:Vercano>"
    VERCANO_PLATFORM_FILE="$<TARGET_FILE:vercano-platform>"
    VERCANO_LEAKY_FIXTURE="$<TARGET_FILE:package-leaky-fixture>")
endif()
