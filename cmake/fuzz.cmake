# libFuzzer targets (fuzz/). Clang only, in a build directory of their own:
#   cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DVERCANO_BUILD_FUZZERS=ON \
#         -DVERCANO_BUILD_TESTS=OFF -DVERCANO_BUILD_BENCHMARKS=OFF
#   cmake --build build/fuzz --target vercano-fuzzers
# fuzz/run does both and runs every target for a set time.
option(VERCANO_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VERCANO_BUILD_FUZZERS)
  set(VERCANO_FUZZ_SANITIZERS "address,undefined")
  # The two libraries carry coverage and the sanitizers, so that the
  # fuzzers see into them; the fuzzer runtime itself is linked only into
  # the targets. Everything else in this build directory stays unchanged
  # (build the vercano-fuzzers target, not all).
  foreach(library vercano-platform Vercano)
    target_compile_options(${library} PRIVATE
      -fsanitize=fuzzer-no-link,${VERCANO_FUZZ_SANITIZERS}
      -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
    target_link_options(${library} PRIVATE -fsanitize=${VERCANO_FUZZ_SANITIZERS})
  endforeach()
  add_subdirectory(fuzz)
elseif(VERCANO_BUILD_FUZZERS)
  message(WARNING "VERCANO_BUILD_FUZZERS needs clang++ (CMAKE_CXX_COMPILER=clang++): fuzzers skipped")
endif()
