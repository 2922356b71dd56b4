# Cross-building for 32-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-i686-posix). Built only: running its programs needs a
# 32-bit Wine, and a 64-bit Wine runs them as a no-op that exits 0, so no
# emulator is set and nothing is run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VERCANO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
