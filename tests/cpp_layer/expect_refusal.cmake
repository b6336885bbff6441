# SPDX-License-Identifier: MIT
# Builds CASE of refusals.cpp (SOURCE) twice: the accepted variant must
# compile, the refused one must fail with an error matching EXPECTED_ERROR.

# The flags of a strict firmware build: the refusal must not depend on
# exceptions or RTTI, and the accepted variant must be warning-free.
set(flags -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -fno-exceptions -fno-rtti
  -I${INCLUDE_DIR} -DQUORVEL_REFUSAL_CASE -DQUORVEL_REFUSAL_${CASE})

execute_process(COMMAND ${COMPILER} ${flags} -DQUORVEL_REFUSAL_ACCEPTED ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "expect_refusal: the accepted variant of ${CASE} does not compile:\n${output}")
endif()

execute_process(COMMAND ${COMPILER} ${flags} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "expect_refusal: the refused variant of ${CASE} compiles")
endif()
if(NOT output MATCHES "${EXPECTED_ERROR}")
  message(FATAL_ERROR "expect_refusal: ${CASE} fails, but without an error matching '${EXPECTED_ERROR}':\n${output}")
endif()
message(STATUS "expect_refusal: ${CASE} refused as expected")
