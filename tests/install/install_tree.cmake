# SPDX-License-Identifier: MIT
# Installs a configured and built quorvel tree into an empty prefix and
# checks what arrived: exactly the headers (quorvel.h and quorvel.hpp,
# identical to the sources), the library, the CMake package files and
# quorvel.pc.
#
#   cmake -DBUILD_DIR=<dir> -DPREFIX=<dir> [-DCONFIG=<cfg>] -DHEADER=<file>
#         -DLIBDIR=<rel> -DINCLUDEDIR=<rel> -DLIBRARY_FILES=<name>[,<name>...]
#         -P install_tree.cmake

cmake_minimum_required(VERSION 3.22)

foreach(var BUILD_DIR PREFIX HEADER LIBDIR INCLUDEDIR LIBRARY_FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_tree: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
set(config_args "")
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config_args}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install_tree: cmake --install failed (${status})")
endif()

set(package_dir ${LIBDIR}/cmake/quorvel)
set(headers quorvel.h quorvel.hpp)
set(expected
  ${INCLUDEDIR}/quorvel.h
  ${INCLUDEDIR}/quorvel.hpp
  ${package_dir}/quorvelConfig.cmake
  ${package_dir}/quorvelConfigVersion.cmake
  ${package_dir}/quorvelTargets.cmake
  ${LIBDIR}/pkgconfig/quorvel.pc)
string(REPLACE "," ";" library_files "${LIBRARY_FILES}")
foreach(name IN LISTS library_files)
  list(APPEND expected ${LIBDIR}/${name})
endforeach()

set(failed FALSE)
foreach(path IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(SEND_ERROR "install_tree: ${path} was not installed")
    set(failed TRUE)
  endif()
endforeach()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
foreach(path IN LISTS installed)
  # One per-configuration targets file, named after the build type.
  if(NOT path IN_LIST expected AND NOT path MATCHES "^${package_dir}/quorvelTargets-[a-z]+\\.cmake$")
    message(SEND_ERROR "install_tree: unexpected file installed: ${path}")
    set(failed TRUE)
  endif()
endforeach()

# HEADER names quorvel.h; the others sit beside it.
get_filename_component(header_dir "${HEADER}" DIRECTORY)
foreach(header IN LISTS headers)
  if(EXISTS "${PREFIX}/${INCLUDEDIR}/${header}")
    file(READ "${header_dir}/${header}" source_header)
    file(READ "${PREFIX}/${INCLUDEDIR}/${header}" installed_header)
    if(NOT source_header STREQUAL installed_header)
      message(SEND_ERROR "install_tree: the installed ${header} differs from ${header_dir}/${header}")
      set(failed TRUE)
    endif()
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "install_tree: the install into ${PREFIX} is incomplete or has extra files")
endif()
list(LENGTH installed count)
message(STATUS "install_tree: ${count} files in ${PREFIX}")
