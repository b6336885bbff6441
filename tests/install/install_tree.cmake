# SPDX-License-Identifier: MIT
# Installs a configured and built quorvel tree, or one install component of
# it, into a prefix and checks what arrived: exactly FILES, the HEADERS
# among them identical to their sources.
#
#   cmake -DBUILD_DIR=<dir> -DPREFIX=<dir> [-DCONFIG=<cfg>] [-DCOMPONENT=<name>]
#         -DFILES=<path>[,<path>...] -DINCLUDEDIR=<rel> -DHEADERS=<file>[,<file>...]
#         -DPACKAGE_DIR=<rel> -P install_tree.cmake
#
# FILES are relative to PREFIX. Without COMPONENT the prefix is emptied first
# and the default install must bring exactly FILES; with COMPONENT, the
# component must add exactly FILES to what the prefix already holds. Besides
# FILES, one per-configuration targets file (<name>-<config>.cmake) may
# accompany each targets file in PACKAGE_DIR.

cmake_minimum_required(VERSION 3.22)

foreach(var BUILD_DIR PREFIX FILES INCLUDEDIR HEADERS PACKAGE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_tree: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" expected "${FILES}")
string(REPLACE "," ";" headers "${HEADERS}")

set(install_args --prefix "${PREFIX}")
if(CONFIG)
  list(APPEND install_args --config "${CONFIG}")
endif()
set(before "")
if(COMPONENT)
  list(APPEND install_args --component "${COMPONENT}")
  file(GLOB_RECURSE before LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
else()
  file(REMOVE_RECURSE "${PREFIX}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" ${install_args} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install_tree: cmake --install failed (${status})")
endif()

set(failed FALSE)
foreach(path IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(SEND_ERROR "install_tree: ${path} was not installed")
    set(failed TRUE)
  endif()
endforeach()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
if(before)
  list(REMOVE_ITEM installed ${before})
endif()
foreach(path IN LISTS installed)
  if(path IN_LIST expected)
    continue()
  endif()
  if(path MATCHES "^${PACKAGE_DIR}/(.+Targets)-[a-z]+\\.cmake$")
    # (CMAKE_MATCH_1 is set only once the match has run.)
    if("${PACKAGE_DIR}/${CMAKE_MATCH_1}.cmake" IN_LIST expected)
      continue()
    endif()
  endif()
  message(SEND_ERROR "install_tree: unexpected file installed: ${path}")
  set(failed TRUE)
endforeach()

foreach(header IN LISTS headers)
  get_filename_component(name "${header}" NAME)
  if(EXISTS "${PREFIX}/${INCLUDEDIR}/${name}")
    file(READ "${header}" source_header)
    file(READ "${PREFIX}/${INCLUDEDIR}/${name}" installed_header)
    if(NOT source_header STREQUAL installed_header)
      message(SEND_ERROR "install_tree: the installed ${name} differs from ${header}")
      set(failed TRUE)
    endif()
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "install_tree: the install into ${PREFIX} is incomplete or has extra files")
endif()
list(LENGTH installed count)
message(STATUS "install_tree: ${count} files added to ${PREFIX}")
