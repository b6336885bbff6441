# SPDX-License-Identifier: MIT
# GTest::gtest_main: the installed GoogleTest when it links with this
# build's compiler and flags, else built from its sources (never
# downloaded); with neither, no target (callers test if(TARGET ...)).
if(TARGET GTest::gtest_main)
  return()
endif()

set(QUORVEL_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources, used when the installed library does not fit")

find_package(GTest QUIET)
if(GTest_FOUND AND TARGET GTest::gtest_main)
  # A 64-bit libgtest does not link into a -m32 build, for one.
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES GTest::gtest_main)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#include <gtest/gtest.h>\nTEST(Probe, Links) {}" QUORVEL_INSTALLED_GTEST_LINKS)
  cmake_pop_check_state()
  if(QUORVEL_INSTALLED_GTEST_LINKS)
    # find_package's targets belong to this directory; tests elsewhere in the
    # tree (the bridge's, the examples') use them too.
    set_target_properties(GTest::gtest GTest::gtest_main PROPERTIES IMPORTED_GLOBAL TRUE)
    return()
  endif()
endif()

if(NOT EXISTS ${QUORVEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(STATUS "GoogleTest not found (Debian: libgtest-dev, or googletest for its sources): "
                 "the unit tests that need it are left out")
  return()
endif()
message(STATUS "GoogleTest: building it from ${QUORVEL_GOOGLETEST_SOURCE_DIR}")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest's own sources without quorvel's strict warnings.
get_directory_property(quorvel_directory_options COMPILE_OPTIONS)
set(quorvel_googletest_options ${quorvel_directory_options})
list(REMOVE_ITEM quorvel_googletest_options ${quorvel_warning_options})
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${quorvel_googletest_options}")
add_subdirectory(${QUORVEL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${quorvel_directory_options}")
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
