# The manual page (and, for the tools, the bash completion) of a program, written at build time
# by GENERATOR (a target that prints them from the program's own command table), and installed
# under share/man/man1 and share/bash-completion/completions:
#   service_generated_docs(PROGRAM GENERATOR [BASH])
# A cross build cannot run its generator, and leaves them out.
function(service_generated_docs program generator)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${program}.1")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${generator} man "${page}"
    DEPENDS ${generator}
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  set(outputs "${page}")
  if("BASH" IN_LIST ARGN)
    set(completion "${CMAKE_CURRENT_BINARY_DIR}/${program}.bash")
    add_custom_command(OUTPUT "${completion}"
      COMMAND ${generator} bash "${completion}"
      DEPENDS ${generator}
      COMMENT "Writing the bash completion of ${program}"
      VERBATIM)
    list(APPEND outputs "${completion}")
  endif()
  add_custom_target(${program}-docs ALL DEPENDS ${outputs})
  if(SERVICE_INSTALL)
    install(FILES "${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(completion)
      install(FILES "${completion}" RENAME ${program}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    endif()
  endif()
endfunction()

# service_manual_test(PROGRAM [COMPLETION] [VALUES command=--option=a|b ...]): the program's
# generated manual page (and completion) against its own --help. Only where the pages are made
# and man can read them.
function(service_manual_test program)
  cmake_parse_arguments(PARSE_ARGV 1 manual "COMPLETION" "" "VALUES")
  if(CMAKE_CROSSCOMPILING OR NOT SERVICE_BUILD_TESTS)
    return()
  endif()
  find_program(SERVICE_MAN man)
  if(NOT SERVICE_MAN)
    return()
  endif()
  set(completion "")
  if(manual_COMPLETION)
    set(completion "-DCOMPLETION=${CMAKE_CURRENT_BINARY_DIR}/${program}.bash")
  endif()
  add_test(NAME ${program}.manual_and_completion
    COMMAND ${CMAKE_COMMAND}
      -DPROGRAM=${program}
      -DTOOL=$<TARGET_FILE:${program}>
      -DPAGE=${CMAKE_CURRENT_BINARY_DIR}/${program}.1
      ${completion}
      "-DVALUES=${manual_VALUES}"
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/manual_case
      -P ${PROJECT_SOURCE_DIR}/crates/tool_support/tests/manual_cases.cmake)
endfunction()
