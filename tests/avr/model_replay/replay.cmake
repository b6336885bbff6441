# SPDX-License-Identifier: MIT
# The model test, replayed, for a cross build whose compiler has no C++
# library to run the model (AVR, RISC-V with Debian's bare-metal GCC):
#
#   quorvel_add_model_replay(<target> <seeds> <length>)
#
# builds make_model_replay with the host's compilers (an external project:
# nothing of the cross build is passed on), has it generate <seeds> random
# sequences of <length> operations, check them against the host router and
# write them with the model's trace, and adds <target>, the program that
# replays them on the router. The caller makes <target> a program for its
# board and compares its output with ${<target>_expected}.
set(quorvel_model_replay_dir ${CMAKE_CURRENT_LIST_DIR})

function(quorvel_add_model_replay target seeds length)
  include(ExternalProject)
  set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_host)
  ExternalProject_Add(${target}_host
    SOURCE_DIR ${quorvel_model_replay_dir}
    BINARY_DIR ${host_dir}
    CMAKE_ARGS -DQUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${host_dir}/make_model_replay
    INSTALL_COMMAND "")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(files ${out}/model_ops.inc ${out}/model_expected.txt ${out}/model_listing.txt)
  add_custom_command(OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${host_dir}/make_model_replay --seeds ${seeds} --length ${length} ${files}
    DEPENDS ${target}_host ${host_dir}/make_model_replay
    COMMENT "Model test sequences and the model's trace, for ${target}")
  add_executable(${target} ${quorvel_model_replay_dir}/model_replay.cpp ${out}/model_ops.inc)
  target_include_directories(${target} PRIVATE ${quorvel_model_replay_dir} ${out})
  target_link_libraries(${target} PRIVATE quorvel::quorvel)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 11)
  set(${target}_expected ${out}/model_expected.txt PARENT_SCOPE)
endfunction()
