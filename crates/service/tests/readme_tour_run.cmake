# Runs the README's tour and compares its standard output with the output the README shows.
#   cmake -DPROGRAM=readme_tour -DEXPECTED=expected_output.txt -P readme_tour_run.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${EXPECTED}" expected)
if(NOT code STREQUAL "0" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "the tour exited with ${code} and printed:\n${out}\n--- stderr ---\n${err}"
    "\n--- the README shows ---\n${expected}")
endif()
