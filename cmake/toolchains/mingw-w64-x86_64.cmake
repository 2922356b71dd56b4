# Cross-building for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix). The -posix compilers carry the C++ threads;
# the test programs run under Wine (Debian: wine, wine64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VERCANO_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

find_program(VERCANO_WINE NAMES wine wine64)
if(VERCANO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VERCANO_WINE})
endif()
