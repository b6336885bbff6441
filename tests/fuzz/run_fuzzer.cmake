# SPDX-License-Identifier: MIT
# A bounded libFuzzer run from the committed corpus. New inputs go to a
# scratch corpus under WORK_DIR, never into the source tree; crash inputs go
# to WORK_DIR/artifacts.

file(REMOVE_RECURSE "${WORK_DIR}/corpus")
file(MAKE_DIRECTORY "${WORK_DIR}/corpus" "${WORK_DIR}/artifacts")

execute_process(
  COMMAND "${FUZZER}" -runs=${RUNS} -seed=1 -max_len=1024 -timeout=10
          -artifact_prefix=${WORK_DIR}/artifacts/ "${WORK_DIR}/corpus" "${CORPUS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzer exited with ${status}; the failing input is in ${WORK_DIR}/artifacts "
                      "(replay: ${FUZZER} FILE)")
endif()
