# Runs the self-check once and holds its output to an exact pattern. Line ends are checked on the
# raw bytes: execute_process(), file(READ) and ctest all turn "\r\n" into "\n" on the way in.
#   cmake -DCOMMAND=<emulator;exe> -DARGS=<args> -DSTATUS=<exit status> -DSTDOUT=<regex>
#         -DSTDERR=<regex> -DWORK=<scratch folder> -P expect_report.cmake
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND ${COMMAND} ${ARGS}
  OUTPUT_FILE "${WORK}/stdout"
  ERROR_FILE "${WORK}/stderr"
  RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL STATUS)
  string(APPEND problems "exit status ${status}, expected ${STATUS}\n")
endif()
foreach(stream stdout stderr)
  file(READ "${WORK}/${stream}" text)
  file(READ "${WORK}/${stream}" bytes HEX)
  string(TOUPPER "${stream}" pattern_name)
  if(bytes MATCHES "^(..)*0d")
    string(APPEND problems "${stream} holds a carriage return\n")
  endif()
  if(NOT text MATCHES "${${pattern_name}}")
    string(APPEND problems "${stream} does not match [${${pattern_name}}]:\n[${text}]\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${COMMAND} ${ARGS}:\n${problems}")
endif()
