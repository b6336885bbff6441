# SPDX-License-Identifier: MIT
# The reference model of the router, its operation interpreter, generator,
# fixed cases and byte codec: shared by the model test (tests/model), the
# target programs (tests/target) and the fuzz harness (fuzz/), which also
# builds them on its own, with clang.
set(quorvel_model_dir ${CMAKE_CURRENT_LIST_DIR})
set(quorvel_model_sources
  ${quorvel_model_dir}/byte_codec.cpp
  ${quorvel_model_dir}/fixed_cases.cpp
  ${quorvel_model_dir}/generator.cpp
  ${quorvel_model_dir}/interpreter.cpp
  ${quorvel_model_dir}/operations.cpp
  ${quorvel_model_dir}/router_model.cpp)

# A static library of the model, run against the router library `router`.
function(quorvel_add_model_library target router)
  add_library(${target} STATIC ${quorvel_model_sources})
  target_include_directories(${target} PUBLIC ${quorvel_model_dir})
  target_link_libraries(${target} PUBLIC ${router})
  target_compile_features(${target} PUBLIC cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  quorvel_strict_warnings(${target})
endfunction()
