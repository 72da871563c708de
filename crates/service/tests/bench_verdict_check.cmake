# service-bench's exit status: 0 for a run whose twins all agree with the library, 1 with the
# disagreement named for a run that meets one that does not.
#   cmake -DPROGRAM=bench_verdict_check -P bench_verdict_check.cmake
cmake_minimum_required(VERSION 3.25)

function(run_rows filter)
  execute_process(
    COMMAND "${PROGRAM}" "--benchmark_filter=${filter}" --benchmark_repetitions=1
      --benchmark_min_time=0.001
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(code "${code}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

run_rows("^agreeing/")
if(NOT code STREQUAL "0")
  message(FATAL_ERROR "a run whose twins agree exited with ${code}:\n${output}")
endif()
run_rows(".")
if(NOT code STREQUAL "1" OR NOT output MATCHES "twins disagree: the sum")
  message(FATAL_ERROR "a run with a disagreeing twin exited with ${code}:\n${output}")
endif()
