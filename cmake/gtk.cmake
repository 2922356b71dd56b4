# The desktop backend: libvercano-gtk (GTK 3 and WebKitGTK), its tests
# under a virtual X display, and the demo's window. Off when the GTK or
# WebKitGTK development files are missing, or with -DVERCANO_BUILD_GTK=OFF.
pkg_check_modules(GTK3 QUIET IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT_GTK QUIET IMPORTED_TARGET webkit2gtk-4.1)
if(GTK3_FOUND AND WEBKIT_GTK_FOUND)
  set(vercano_gtk_default ON)
else()
  set(vercano_gtk_default OFF)
endif()
option(VERCANO_BUILD_GTK "Build the desktop backend (GTK 3, WebKitGTK)" ${vercano_gtk_default})
if(NOT VERCANO_BUILD_GTK)
  return()
endif()
if(NOT (GTK3_FOUND AND WEBKIT_GTK_FOUND))
  message(FATAL_ERROR "VERCANO_BUILD_GTK needs the pkg-config modules gtk+-3.0 and webkit2gtk-4.1 "
                      "(Debian: libgtk-3-dev libwebkit2gtk-4.1-dev)")
endif()

file(GLOB VERCANO_GTK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/gtk/*.cpp)
add_library(vercano-gtk SHARED ${VERCANO_GTK_SOURCES})
add_library(Vercano::gtk ALIAS vercano-gtk)
target_link_libraries(vercano-gtk
  PUBLIC vercano-platform PkgConfig::GTK3
  PRIVATE PkgConfig::WEBKIT_GTK)
set_target_properties(vercano-gtk PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME gtk)
target_compile_features(vercano-gtk INTERFACE cxx_std_20)

# Installed as its own pair of components (libvercano-gtk1 and
# libvercano-gtk-dev), with its headers: find_package(Vercano COMPONENTS
# gtk) reads VercanoGtkTargets.cmake, vercano-gtk.pc names GTK and WebKitGTK.
install(TARGETS vercano-gtk
  EXPORT VercanoGtkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT gtk_lib NAMELINK_COMPONENT gtk_dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vercano/gtk
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vercano
  COMPONENT gtk_dev
  FILES_MATCHING PATTERN "*.h")
install(EXPORT VercanoGtkTargets
  NAMESPACE Vercano::
  DESTINATION ${VERCANO_CMAKE_DIR}
  COMPONENT gtk_dev)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vercano-gtk.pc.in ${PROJECT_BINARY_DIR}/vercano-gtk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vercano-gtk.pc DESTINATION ${VERCANO_PKGCONFIG_DIR} COMPONENT gtk_dev)
foreach(component gtk_lib gtk_dev)
  vercano_install_package_docs(${component})
endforeach()
# Its desktop host, beside the other hosts' CMakeLists.txt in
# libvercano-dev (built there with -DVERCANO_GTK_HOST=ON).
install(FILES ${PROJECT_SOURCE_DIR}/examples/hosts/gtk_host.cpp
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VERCANO_PACKAGE_OF_gtk_dev}/examples/hosts COMPONENT gtk_dev)

# vercano-demo --gui.
if(TARGET vercano-demo)
  target_sources(vercano-demo PRIVATE ${PROJECT_SOURCE_DIR}/tools/demo/gui.cpp)
  target_compile_definitions(vercano-demo PRIVATE VERCANO_DEMO_GUI)
  target_link_libraries(vercano-demo PRIVATE vercano-gtk PkgConfig::WEBKIT_GTK)
endif()

if(NOT VERCANO_BUILD_TESTS)
  return()
endif()

# Each test program starts its own X server (Xvfb) on a free display and
# gives GTK and WebKit private XDG directories; tests/gtk/support holds
# that and the helpers for windows, pages and input.
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB VERCANO_GTK_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/gtk/support/*.cpp)
# Compiled into each program itself: nothing refers to it, so the linker
# would leave it in the library.
set(VERCANO_GTK_SANITIZER_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/gtk/support/SanitizerSuppressions.cpp)
list(REMOVE_ITEM VERCANO_GTK_TEST_SUPPORT_SOURCES ${VERCANO_GTK_SANITIZER_SUPPRESSIONS})
add_library(vercano-gtk-test-support STATIC ${VERCANO_GTK_TEST_SUPPORT_SOURCES})
target_include_directories(vercano-gtk-test-support PUBLIC ${PROJECT_SOURCE_DIR}/tests/gtk)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(vercano-gtk-test-support PUBLIC vercano-gtk vercano-test-support Vercano
  PkgConfig::WEBKIT_GTK PkgConfig::X11 GTest::gtest)

# The desktop host of docs/hosts.md, run by its test on the test's display.
add_executable(gtk_host ${PROJECT_SOURCE_DIR}/examples/hosts/gtk_host.cpp ${VERCANO_GTK_SANITIZER_SUPPRESSIONS})
target_link_libraries(gtk_host PRIVATE vercano-gtk Vercano)
set_target_properties(gtk_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/example-hosts)

file(GLOB VERCANO_GTK_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/gtk/*_test.cpp)
foreach(source ${VERCANO_GTK_TEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source} ${VERCANO_GTK_SANITIZER_SUPPRESSIONS})
  # The backend's own sources are reached for the input tables.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/gtk)
  target_link_libraries(${name} PRIVATE vercano-gtk-test-support)
  target_compile_definitions(${name} PRIVATE "VERCANO_GTK_HOST_PROGRAM=\"$<TARGET_FILE:gtk_host>\"")
  add_dependencies(${name} gtk_host)
  if(TARGET vercano-demo)
    target_compile_definitions(${name} PRIVATE "VERCANO_DEMO_PROGRAM=\"$<TARGET_FILE:vercano-demo>\"")
    add_dependencies(${name} vercano-demo)
  endif()
  # Listing the tests needs no display; each test then runs in its own
  # process with its own X server. 77: no X server program installed.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS gtk)
endforeach()
