# SPDX-License-Identifier: MIT
# quorvel_lto (quorvel::lto, libquorvel_lto.a): the router as link-time
# optimisation objects, for programs built with LTO; every other consumer
# keeps quorvel::quorvel, machine code. Why two libraries:
# docs/integration.md, "Link-time optimisation".
option(QUORVEL_LTO "Also build quorvel::lto, the router for programs built with link-time optimisation"
  ${CMAKE_INTERPROCEDURAL_OPTIMIZATION})

# GCC and Clang only, whose flags are known here. (CheckIPOSupported would
# link a test program, which a bare-metal cross build cannot.)
if(QUORVEL_LTO AND NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  message(STATUS "quorvel: no link-time optimisation flags known for ${CMAKE_CXX_COMPILER_ID}; quorvel::lto not built")
  set(QUORVEL_LTO OFF)
endif()

# An installed library must link into programs built without LTO, whatever
# this build's CMAKE_INTERPROCEDURAL_OPTIMIZATION: fat objects with GCC,
# and with Clang (no fat objects) a static library of machine code; a
# shared one is machine code anyway. Also used by the MQTT bridge.
function(quorvel_link_without_lto target)
  get_target_property(lto ${target} INTERPROCEDURAL_OPTIMIZATION)
  get_target_property(type ${target} TYPE)
  if(NOT lto)
    return()
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # CMake's own flags ask for slim objects; this comes after them and wins.
    target_compile_options(${target} PRIVATE -ffat-lto-objects)
  elseif(type STREQUAL "STATIC_LIBRARY")
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
    message(STATUS "quorvel: ${CMAKE_CXX_COMPILER_ID} has no fat LTO objects: ${target} is built as machine code"
      " (quorvel::lto holds the router for LTO links)")
  endif()
endfunction()
quorvel_link_without_lto(quorvel)

if(QUORVEL_LTO)
  add_library(quorvel_lto STATIC ${quorvel_router_sources})
  add_library(quorvel::lto ALIAS quorvel_lto)
  target_include_directories(quorvel_lto PUBLIC $<BUILD_INTERFACE:${quorvel_router_dir}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(quorvel_lto PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON EXPORT_NAME lto)
  # QUORVEL_INLINE_SENDS: without it a link-time inliner may keep a send's call.
  target_compile_definitions(quorvel_lto PRIVATE QUORVEL_INLINE_SENDS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quorvel_lto PRIVATE -ffat-lto-objects)
  endif()
  if(QUORVEL_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(quorvel_lto PRIVATE -fno-sanitize=function)
  endif()
endif()
