# The documents every package carries in share/doc/<package>: the licence
# as a Debian copyright file, the changes as Debian's changelog (generated
# from CHANGELOG.md) and CHANGELOG.md itself, both compressed.
include_guard(GLOBAL)

set(VERCANO_DEBIAN_SOURCE_NAME vercano)
set(VERCANO_DEBIAN_REVISION 1)
set(VERCANO_MAINTAINER "The Vercano authors <vercano@example.org>")
set(VERCANO_DEBIAN_DOCS_DIR ${PROJECT_BINARY_DIR}/debian-docs)

# copyright: the machine-readable form, with LICENSE as its text (empty
# lines become " .").
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE vercano_license_lines)
set(vercano_license_body "")
foreach(line IN LISTS vercano_license_lines)
  if(line STREQUAL "")
    string(APPEND vercano_license_body " .\n")
  else()
    string(APPEND vercano_license_body " ${line}\n")
  endif()
endforeach()
file(WRITE ${VERCANO_DEBIAN_DOCS_DIR}/copyright.in
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${VERCANO_DEBIAN_SOURCE_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: The Vercano authors\n"
  "License: Expat\n"
  "${vercano_license_body}")
# Rewritten only when it changes, so the install step sees a stable file.
configure_file(${VERCANO_DEBIAN_DOCS_DIR}/copyright.in ${VERCANO_DEBIAN_DOCS_DIR}/copyright COPYONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE)

# changelog.Debian.gz and changelog.gz, remade whenever CHANGELOG.md changes.
set(VERCANO_DEBIAN_CHANGELOG ${VERCANO_DEBIAN_DOCS_DIR}/changelog.Debian.gz)
set(VERCANO_UPSTREAM_CHANGELOG ${VERCANO_DEBIAN_DOCS_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${VERCANO_DEBIAN_CHANGELOG} ${VERCANO_UPSTREAM_CHANGELOG}
  COMMAND ${CMAKE_COMMAND}
    -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
    -DSOURCE_NAME=${VERCANO_DEBIAN_SOURCE_NAME}
    -DVERSION=${PROJECT_VERSION}
    -DREVISION=${VERCANO_DEBIAN_REVISION}
    "-DMAINTAINER=${VERCANO_MAINTAINER}"
    -DDEBIAN_CHANGELOG=${VERCANO_DEBIAN_CHANGELOG}
    -DUPSTREAM_CHANGELOG=${VERCANO_UPSTREAM_CHANGELOG}
    -P ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  COMMENT "Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(vercano-debian-changelog ALL
  DEPENDS ${VERCANO_DEBIAN_CHANGELOG} ${VERCANO_UPSTREAM_CHANGELOG})

# vercano_install_package_docs(COMPONENT): the three documents into the
# doc directory of the component's Debian package.
function(vercano_install_package_docs component)
  set(package ${VERCANO_PACKAGE_OF_${component}})
  if(NOT package)
    message(FATAL_ERROR "no Debian package named for install component ${component}")
  endif()
  install(FILES
    ${VERCANO_DEBIAN_DOCS_DIR}/copyright ${VERCANO_DEBIAN_CHANGELOG} ${VERCANO_UPSTREAM_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
endfunction()
