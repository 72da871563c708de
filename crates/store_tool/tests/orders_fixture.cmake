# orders_fixture run in WORK, for the import-orders case scripts; sets fixture_out in the caller.
function(fixture)
  execute_process(COMMAND ${EMULATOR} "${FIXTURE}" ${ARGN}
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT code STREQUAL "0")
    message(FATAL_ERROR "orders_fixture ${ARGN} failed (${code}): ${stderr}")
  endif()
  set(fixture_out "${stdout}" PARENT_SCOPE)
endfunction()
