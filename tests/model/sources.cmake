# SPDX-License-Identifier: MIT
# The reference model of the router, its operation interpreter, generator,
# fixed cases and byte codec: shared by the model test (here), the target
# programs (../target) and the fuzz harness (../fuzz), which also builds
# them on its own, with clang.
set(quorvel_model_dir ${CMAKE_CURRENT_LIST_DIR})
set(quorvel_model_sources)
foreach(unit byte_codec fixed_cases generator interpreter operations router_model)
  list(APPEND quorvel_model_sources ${quorvel_model_dir}/${unit}.cpp)
endforeach()
