# Debian packages, one per install component (cmake/package.cmake):
#   cmake -S . -B build/deb -DCMAKE_INSTALL_PREFIX=/usr -DVERCANO_BUILD_TESTS=OFF ...
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
# dpkg-shlibdeps finds what the libraries and programs need from the
# system; the packages among themselves depend on the exact version.
set(vercano_components lib dev tools)
if(TARGET vercano-gtk)
  list(APPEND vercano_components gtk_lib gtk_dev)
endif()

set(CPACK_PACKAGE_NAME ${VERCANO_DEBIAN_SOURCE_NAME})
set(CPACK_PACKAGE_VENDOR "The Vercano authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its own, summary line included; CPack
# would put the project's in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${vercano_components})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A source package (cpack --config CPackSourceConfig.cmake) leaves the
# build directories and git's data out. The patterns are regular
# expressions written once more into CPack's own configuration, so a
# backslash is doubled twice.
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/build-[^/]*/" "/\\\\.git/")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VERCANO_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VERCANO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE ${VERCANO_DEBIAN_SOURCE_NAME})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs and the GTK library need the package's own libraries, which
# are not installed while packaging: dpkg-shlibdeps reads them in the
# build tree, and the dependency on their package is the component's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Package name, section, dependencies beyond the shared libraries, and the
# description (a summary line, then the long text).
set(vercano_summary_lib "banners from a web server for C++ desktop hosts - libraries")
set(vercano_text_lib
  "Vercano shows advertising banners fetched from a web server and rotated while\n"
  "the application runs: a web banner component whose thread fetches and stores\n"
  "a banner page, and a thread that asks a banner CGI and fills the host's\n"
  "picture and buffers.\n"
  ".\n"
  "This package holds the shared libraries libVercano (the banner units) and\n"
  "libvercano-platform (the framework layer they stand on).")
set(vercano_section_lib libs)

set(vercano_summary_dev "banners from a web server for C++ desktop hosts - development files")
set(vercano_text_dev
  "Vercano shows advertising banners fetched from a web server and rotated while\n"
  "the application runs.\n"
  ".\n"
  "This package holds the C++20 headers, the CMake package (find_package(Vercano),\n"
  "targets Vercano::Vercano and Vercano::platform) and the pkg-config file\n"
  "vercano.pc.")
set(vercano_section_dev libdevel)

set(vercano_summary_gtk_lib "banners from a web server for C++ desktop hosts - GTK backend")
set(vercano_text_gtk_lib
  "Vercano shows advertising banners fetched from a web server and rotated while\n"
  "the application runs.\n"
  ".\n"
  "This package holds libvercano-gtk, the desktop backend: the GTK 3 main loop,\n"
  "the banner page shown by WebKitGTK, the message box and a picture view.")
set(vercano_section_gtk_lib libs)

set(vercano_summary_gtk_dev "banners from a web server for C++ desktop hosts - GTK development files")
set(vercano_text_gtk_dev
  "Vercano shows advertising banners fetched from a web server and rotated while\n"
  "the application runs.\n"
  ".\n"
  "This package holds the headers of the GTK backend, its CMake part\n"
  "(find_package(Vercano COMPONENTS gtk), target Vercano::gtk) and the\n"
  "pkg-config file vercano-gtk.pc.")
set(vercano_section_gtk_dev libdevel)
# What the headers and vercano-gtk.pc name.
set(vercano_depends_gtk_dev "libgtk-3-dev, libwebkit2gtk-4.1-dev")

set(vercano_summary_tools "banners from a web server - demo, banner server and package tool")
set(vercano_text_tools
  "Vercano shows advertising banners fetched from a web server and rotated while\n"
  "the application runs.\n"
  ".\n"
  "This package holds vercano-demo (a host of both banner kinds, in a terminal\n"
  "or in a window), vercano-server (a banner server with sample banners) and\n"
  "vercano-pkg (reads a package's records and installs it in a designer host).")
set(vercano_section_tools utils)

set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_GTK_LIB_DEPENDS lib)
set(CPACK_COMPONENT_GTK_DEV_DEPENDS gtk_lib dev)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
if(TARGET vercano-gtk AND TARGET vercano-demo)
  list(APPEND CPACK_COMPONENT_TOOLS_DEPENDS gtk_lib)  # vercano-demo --gui
endif()

# The library packages have the loader's cache updated by a dpkg trigger
# (and not by the ldconfig calls CPack writes, which the script removes).
set(vercano_control_lib ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(vercano_control_gtk_lib ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/drop_ldconfig_scripts.cmake)

foreach(component IN LISTS vercano_components)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${VERCANO_PACKAGE_OF_${component}})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${vercano_section_${component}})
  if(DEFINED vercano_depends_${component})
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${vercano_depends_${component}}")
  endif()
  if(DEFINED vercano_control_${component})
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${vercano_control_${component}}")
  endif()
  string(CONCAT text ${vercano_text_${component}})
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${vercano_summary_${component}}\n${text}")
endforeach()

include(CPack)
