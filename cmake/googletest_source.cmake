# googletest built from its sources for a cross build (Debian's
# googletest package installs them in /usr/src/googletest), where the
# host's libgtest cannot be linked.
set(VERCANO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest's sources, for cross builds")
if(NOT EXISTS ${VERCANO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "a cross build's tests need googletest's sources in ${VERCANO_GOOGLETEST_SOURCE} "
                      "(Debian: googletest), or -DVERCANO_BUILD_TESTS=OFF")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${VERCANO_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(library gtest gtest_main gmock gmock_main)
  # Not our code: none of our warning flags.
  target_compile_options(${library} PRIVATE -w)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()
