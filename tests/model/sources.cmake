# SPDX-License-Identifier: MIT
# The model, interpreter and operation sources, shared by the model test and
# the fuzz harness (which also builds them on its own, with clang).
set(quorvel_model_dir ${CMAKE_CURRENT_LIST_DIR})
set(quorvel_model_sources
  ${quorvel_model_dir}/byte_codec.cpp
  ${quorvel_model_dir}/fixed_cases.cpp
  ${quorvel_model_dir}/generator.cpp
  ${quorvel_model_dir}/interpreter.cpp
  ${quorvel_model_dir}/operations.cpp
  ${quorvel_model_dir}/router_model.cpp)
