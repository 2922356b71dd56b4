# Run paths. The build tree is laid out like an installed tree: the
# programs in bin/, the shared libraries in the library directory. Each
# program and library is then linked with the one run path it keeps when
# installed, which holds in both trees: $ORIGIN/../lib... for a program,
# $ORIGIN for a library (its sibling libraries). Nothing is rewritten on
# install. (CMake's install-time rewrite
# needs room in the build-tree run path and pads it with empty entries,
# and the loader takes an empty entry as the current directory.)
# Runs once the whole tree is configured (tools/CMakeLists.txt defers it),
# so the GTK library exists when it is built.
include_guard(GLOBAL)

foreach(program vercano-server vercano-demo vercano-pkg)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}
      INSTALL_RPATH "${VERCANO_INSTALL_RPATH}"
      BUILD_WITH_INSTALL_RPATH ON)
  endif()
endforeach()
foreach(library Vercano vercano-platform vercano-gtk)
  if(TARGET ${library})
    set_target_properties(${library} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}
      INSTALL_RPATH "$ORIGIN"
      BUILD_WITH_INSTALL_RPATH ON)
  endif()
endforeach()

# The list of every program and library a build of this tree makes, for
# the test that checks their run paths.
function(vercano_collect_binaries directory out)
  set(files ${${out}})
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(on_demand ${target} EXCLUDE_FROM_ALL)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT on_demand)
      list(APPEND files "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    vercano_collect_binaries(${subdirectory} files)
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
set(vercano_binaries)
vercano_collect_binaries(${PROJECT_SOURCE_DIR} vercano_binaries)
list(JOIN vercano_binaries "\n" vercano_binaries_text)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/built-binaries.txt CONTENT "${vercano_binaries_text}\n")
