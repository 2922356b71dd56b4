# Installing the package: headers, the two shared libraries, a CMake
# package (find_package(Vercano) -> Vercano::Vercano), a pkg-config file
# (vercano.pc), the tools and the sample banners. Everything is found
# relative to the install prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(VERCANO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vercano)

# Hosts compile against the public headers in C++20.
target_compile_features(Vercano INTERFACE cxx_std_20)
set_target_properties(vercano-platform PROPERTIES EXPORT_NAME platform)
set_target_properties(Vercano PROPERTIES EXPORT_NAME Vercano)

install(TARGETS Vercano vercano-platform
  EXPORT VercanoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vercano
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT VercanoTargets
  NAMESPACE Vercano::
  DESTINATION ${VERCANO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VercanoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VercanoConfig.cmake
  INSTALL_DESTINATION ${VERCANO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VercanoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VercanoConfig.cmake ${PROJECT_BINARY_DIR}/VercanoConfigVersion.cmake
  DESTINATION ${VERCANO_CMAKE_DIR})

# pkg-config: the prefix is the .pc file's own place, climbed up past the
# library directory and "pkgconfig".
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "vercano.pc needs a relative CMAKE_INSTALL_LIBDIR, not ${CMAKE_INSTALL_LIBDIR}")
endif()
set(VERCANO_PC_PREFIX_FROM_PCFILEDIR "..")
string(REPLACE "/" ";" vercano_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(part ${vercano_libdir_parts})
  string(APPEND VERCANO_PC_PREFIX_FROM_PCFILEDIR "/..")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vercano.pc.in ${PROJECT_BINARY_DIR}/vercano.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vercano.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools find the libraries next to them and the banners under share/.
if(TARGET vercano-server AND TARGET vercano-demo)
  file(RELATIVE_PATH vercano_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(vercano-server vercano-demo PROPERTIES
    INSTALL_RPATH "$ORIGIN/${vercano_bin_to_lib}")
  install(TARGETS vercano-server vercano-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/share/banners/banners.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vercano/banners)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/share/banners/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vercano/banners
  FILES_MATCHING PATTERN "*.png" PATTERN "*.gif" PATTERN "*.jpg" PATTERN "*.jpeg" PATTERN "*.bmp")
