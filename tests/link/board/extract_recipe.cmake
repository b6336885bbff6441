# SPDX-License-Identifier: MIT
# Writes the code block that follows the line "<!-- recipe: NAME ..." in
# MANUAL into OUTPUT, as it stands, so that the program built from it tries
# the manual's recipe as pasted.
#   cmake -DMANUAL=docs/link.md -DRECIPE=firmware -DOUTPUT=file.c -P extract_recipe.cmake
cmake_minimum_required(VERSION 3.22)
file(READ "${MANUAL}" text)
string(FIND "${text}" "\n<!-- recipe: ${RECIPE} " marker)
if(marker EQUAL -1)
  message(FATAL_ERROR "${MANUAL}: no line \"<!-- recipe: ${RECIPE} ...\"")
endif()
string(SUBSTRING "${text}" ${marker} -1 text)
string(FIND "${text}" "\n```" fence)
math(EXPR fence_start "${fence} + 1")
string(SUBSTRING "${text}" ${fence_start} -1 text)
# From the line after the opening fence to the closing one.
string(FIND "${text}" "\n" first_line_end)
math(EXPR code_start "${first_line_end} + 1")
string(SUBSTRING "${text}" ${code_start} -1 text)
string(FIND "${text}" "\n```" close)
if(fence EQUAL -1 OR close EQUAL -1)
  message(FATAL_ERROR "${MANUAL}: no code block after \"<!-- recipe: ${RECIPE} ...\"")
endif()
math(EXPR code_length "${close} + 1")
string(SUBSTRING "${text}" 0 ${code_length} code)
file(WRITE "${OUTPUT}.new" "/* From ${MANUAL}, recipe ${RECIPE}: do not edit. */\n${code}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
