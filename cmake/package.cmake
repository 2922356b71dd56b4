# Installing the package. Five install components, one per Debian package
# (cmake/debian.cmake):
#   lib       libVercano.so.1 and libvercano-platform.so.1     libvercano1
#   dev       headers, the .so links, CMake package, vercano.pc libvercano-dev
#   gtk_lib   libvercano-gtk.so.1 (cmake/gtk.cmake)             libvercano-gtk1
#   gtk_dev   its headers, CMake part, vercano-gtk.pc           libvercano-gtk-dev
#   tools     the programs, their man pages, the sample banners vercano-tools
# A plain `cmake --install` installs all of them. Everything is found
# relative to the install prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(VERCANO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vercano)
set(VERCANO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package each component goes into; also the name of its
# directory under share/doc.
set(VERCANO_PACKAGE_OF_lib libvercano${PROJECT_VERSION_MAJOR})
set(VERCANO_PACKAGE_OF_dev libvercano-dev)
set(VERCANO_PACKAGE_OF_gtk_lib libvercano-gtk${PROJECT_VERSION_MAJOR})
set(VERCANO_PACKAGE_OF_gtk_dev libvercano-gtk-dev)
set(VERCANO_PACKAGE_OF_tools vercano-tools)

# Hosts compile against the public headers in C++20.
foreach(library Vercano vercano-platform)
  target_compile_features(${library} INTERFACE cxx_std_20)
endforeach()
set_target_properties(vercano-platform PROPERTIES EXPORT_NAME platform)
set_target_properties(Vercano PROPERTIES EXPORT_NAME Vercano)

install(TARGETS Vercano vercano-platform
  EXPORT VercanoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The GTK headers go with the GTK library (cmake/gtk.cmake), only when it
# is built.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vercano
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h"
  PATTERN gtk EXCLUDE)
install(FILES ${VERCANO_GENERATED_INCLUDE_DIR}/vercano/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vercano
  COMPONENT dev)

# find_package(Vercano [COMPONENTS gtk]).
install(EXPORT VercanoTargets
  NAMESPACE Vercano::
  DESTINATION ${VERCANO_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VercanoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VercanoConfig.cmake
  INSTALL_DESTINATION ${VERCANO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VercanoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VercanoConfig.cmake ${PROJECT_BINARY_DIR}/VercanoConfigVersion.cmake
  DESTINATION ${VERCANO_CMAKE_DIR}
  COMPONENT dev)

# pkg-config: in the system's directories (a /usr build, the Debian
# packages) the prefix is that one; anywhere else it is the .pc file's own
# place, climbed up past the library directory and "pkgconfig", so the
# tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "vercano.pc needs a relative CMAKE_INSTALL_LIBDIR, not ${CMAKE_INSTALL_LIBDIR}")
endif()
if(VERCANO_SYSTEM_LIBDIR)
  set(VERCANO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(VERCANO_PC_PREFIX "\${pcfiledir}/..")
  string(REPLACE "/" ";" vercano_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(part ${vercano_libdir_parts})
    string(APPEND VERCANO_PC_PREFIX "/..")
  endforeach()
endif()
# No language flag: the host chooses its standard (C++20 or later; the
# headers say so with an #error below it).
configure_file(${CMAKE_CURRENT_LIST_DIR}/vercano.pc.in ${PROJECT_BINARY_DIR}/vercano.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vercano.pc DESTINATION ${VERCANO_PKGCONFIG_DIR} COMPONENT dev)

# The tools find the libraries by their run path (cmake/runpaths.cmake)
# and the banners under share/.
if(TARGET vercano-server AND TARGET vercano-demo)
  install(TARGETS vercano-server vercano-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/share/banners/banners.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vercano/banners
  COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/share/banners/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vercano/banners
  COMPONENT tools
  FILES_MATCHING PATTERN "*.png" PATTERN "*.gif" PATTERN "*.jpg" PATTERN "*.jpeg" PATTERN "*.bmp")

# Each package's share/doc directory: the licence in Debian's copyright
# format and the changes, as Debian's changelog and as CHANGELOG.md.
include(${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
foreach(component lib dev tools)
  vercano_install_package_docs(${component})
endforeach()

# The guide for host authors and the hosts to copy, with the headers: in
# libvercano-dev's share/doc directory. The desktop host goes with the GTK
# part (cmake/gtk.cmake).
set(VERCANO_DEV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VERCANO_PACKAGE_OF_dev})
install(FILES ${PROJECT_SOURCE_DIR}/docs/hosts.md DESTINATION ${VERCANO_DEV_DOC_DIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/host/host.cpp
  DESTINATION ${VERCANO_DEV_DOC_DIR}/examples/host COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/hosts/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/hosts/web_host.cpp
  ${PROJECT_SOURCE_DIR}/examples/hosts/hilo_host.cpp ${PROJECT_SOURCE_DIR}/examples/hosts/thread_host.cpp
  DESTINATION ${VERCANO_DEV_DOC_DIR}/examples/hosts COMPONENT dev)
