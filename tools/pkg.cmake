# vercano-pkg, the designer host, and its core as a library the tests use.
add_library(vercano-pkg-core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vercano-pkg-elf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-pkg-records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vercano-pkg-install.cpp)
target_include_directories(vercano-pkg-core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The platform, not the package: the host loads the package itself.
target_link_libraries(vercano-pkg-core PUBLIC vercano-platform ${CMAKE_DL_LIBS})

add_executable(vercano-pkg ${CMAKE_CURRENT_LIST_DIR}/vercano-pkg.cpp)
target_link_libraries(vercano-pkg PRIVATE vercano-pkg-core vercano-tool-support)
vercano_add_man_page(vercano-pkg "show and try out a component package library")
# Installed, it finds the framework library next to it, in the library
# directory.
file(RELATIVE_PATH vercano_pkg_bin_to_lib
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(vercano-pkg PROPERTIES INSTALL_RPATH "$ORIGIN/${vercano_pkg_bin_to_lib}")
install(TARGETS vercano-pkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The package's export map and the host's test wiring need every target of
# the tree, so they run when the top-level directory has been read.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
  CALL include ${PROJECT_SOURCE_DIR}/cmake/package_surface.cmake)
