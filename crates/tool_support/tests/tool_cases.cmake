# What the tools' case scripts share: a scratch folder, a run of the built program with its exit
# status and both streams, and the checks that name the run when they fail. A case script sets
# WORK (its folder), TOOL (the program), EMULATOR (Wine, or empty) and includes this file.
cmake_minimum_required(VERSION 3.25)

set(STREAMS "${WORK}-streams")
file(REMOVE_RECURSE "${WORK}" "${STREAMS}")
file(MAKE_DIRECTORY "${WORK}" "${STREAMS}")

# Runs TOOL in WORK with the arguments after `input` and, as standard input, the file `input`
# in WORK ("" for an empty one); sets exit, out, err, out_hex, err_hex and ran in the caller.
# Line ends are checked on the raw bytes, since execute_process and file(READ) would turn
# "\r\n" into "\n" on the way in: no output holds a carriage return, on any platform.
function(run_tool_with_input input)
  if(input STREQUAL "")
    file(WRITE "${STREAMS}/empty" "")
    set(input_file "${STREAMS}/empty")
  else()
    set(input_file "${WORK}/${input}")
  endif()
  get_filename_component(program "${TOOL}" NAME_WE)
  execute_process(COMMAND ${EMULATOR} "${TOOL}" ${ARGN}
    WORKING_DIRECTORY "${WORK}"
    INPUT_FILE "${input_file}"
    RESULT_VARIABLE code
    OUTPUT_FILE "${STREAMS}/stdout"
    ERROR_FILE "${STREAMS}/stderr")
  foreach(stream stdout stderr)
    file(READ "${STREAMS}/${stream}" ${stream}_hex HEX)
    if(${stream}_hex MATCHES "^(..)*0d")
      message(FATAL_ERROR "${program} ${ARGN}: ${stream} holds a carriage return")
    endif()
    file(READ "${STREAMS}/${stream}" ${stream})
  endforeach()
  set(exit "${code}" PARENT_SCOPE)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
  set(out_hex "${stdout_hex}" PARENT_SCOPE)
  set(err_hex "${stderr_hex}" PARENT_SCOPE)
  set(ran "${program} ${ARGN}" PARENT_SCOPE)
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR
      "${ran}: ${what} differs.\n--- expected ---\n${expected}\n--- actual ---\n${actual}\n---")
  endif()
endfunction()

# Sets match_1 in the caller to what the pattern's first group matched.
function(expect_match what actual pattern)
  if(NOT actual MATCHES "${pattern}")
    message(FATAL_ERROR "${ran}: ${what} does not match [${pattern}]:\n[${actual}]")
  endif()
  set(match_1 "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# The last run's exit status, standard output and standard error, all three exactly.
function(expect_run status stdout stderr)
  expect_equal("exit status" "${exit}" "${status}")
  expect_equal("stdout" "${out}" "${stdout}")
  expect_equal("stderr" "${err}" "${stderr}")
endfunction()

# Every file under WORK with its SHA-256: equal snapshots mean that nothing was created, removed
# or changed there.
function(snapshot var)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WORK}" "${WORK}/*")
  list(SORT files)
  set(result "")
  foreach(file IN LISTS files)
    file(SHA256 "${WORK}/${file}" hash)
    string(APPEND result "${file} ${hash}\n")
  endforeach()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

function(json_get var document)
  string(JSON value ERROR_VARIABLE problem GET "${document}" ${ARGN})
  if(problem)
    message(FATAL_ERROR "${ran}: ${problem}\n--- document ---\n${document}")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# A field of a JSON document, with its type: expect_json(document TYPE VALUE key...). The value
# of a null, an array or an object is not compared.
function(expect_json document type value)
  string(JSON actual_type ERROR_VARIABLE problem TYPE "${document}" ${ARGN})
  if(problem)
    message(FATAL_ERROR "${ran}: ${problem}\n--- document ---\n${document}")
  endif()
  expect_equal("type of ${ARGN}" "${actual_type}" "${type}")
  if(NOT type MATCHES "^(NULL|ARRAY|OBJECT)$")
    json_get(actual "${document}" ${ARGN})
    expect_equal("${ARGN}" "${actual}" "${value}")
  endif()
endfunction()

# A JSON array of strings, element by element: expect_json_list(document "a;b" key...).
function(expect_json_list document values)
  expect_json("${document}" ARRAY "" ${ARGN})
  string(JSON count LENGTH "${document}" ${ARGN})
  list(LENGTH values expected_count)
  expect_equal("length of ${ARGN}" "${count}" "${expected_count}")
  set(index 0)
  foreach(value IN LISTS values)
    expect_json("${document}" STRING "${value}" ${ARGN} ${index})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
