# What both MinGW-w64 toolchains share; VERCANO_MINGW_TRIPLET names one.
set(CMAKE_C_COMPILER ${VERCANO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VERCANO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VERCANO_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VERCANO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's run-time DLLs (libstdc++, libgcc, winpthread), for the
# programs run from the build tree (WINEPATH).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE vercano_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(vercano_gcc_dll_dir "${vercano_libstdcxx}" DIRECTORY)
set(VERCANO_MINGW_RUNTIME_DIRS "${vercano_gcc_dll_dir};/usr/${VERCANO_MINGW_TRIPLET}/lib")
