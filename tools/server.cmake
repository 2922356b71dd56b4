# The banner server: a small library (so the demo and the tests can run it
# in-process) and the vercano-server program.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(vercano-banner-server STATIC ${CMAKE_CURRENT_LIST_DIR}/banner_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/banner_connections.cpp)
target_include_directories(vercano-banner-server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vercano-banner-server PUBLIC PkgConfig::CPP_HTTPLIB Threads::Threads)
target_compile_definitions(vercano-banner-server PRIVATE
  VERCANO_SOURCE_BANNERS_DIR="${PROJECT_SOURCE_DIR}/share/banners")

add_executable(vercano-server ${CMAKE_CURRENT_LIST_DIR}/vercano-server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sanitizer_suppressions.cpp)
target_link_libraries(vercano-server PRIVATE vercano-banner-server vercano-tool-support)
vercano_add_man_page(vercano-server "serve a directory of advertising banners over HTTP")
