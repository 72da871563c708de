# The README's tour of the API, built and run as written: the ```cpp blocks of its section,
# joined in order, make one program, and the section's ```text block is what it must print. Read
# at configure time (a change to README.md configures again), so a tour that no longer compiles
# fails the build.
set(readme "${PROJECT_SOURCE_DIR}/README.md")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
file(READ "${readme}" text)

set(heading "\n## A tour of the API\n")
string(FIND "${text}" "${heading}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no section \"A tour of the API\"")
endif()
string(LENGTH "${heading}" heading_length)
math(EXPR start "${start} + ${heading_length}")
string(SUBSTRING "${text}" ${start} -1 section)
string(FIND "${section}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${section}" 0 ${end} section)
endif()

# Sets `var` to the bodies of every block opened by "```<language>" in the section, in order.
# string(FIND) and string(SUBSTRING) only: the code holds ';', which a CMake list would split on.
function(readme_blocks var language)
  set(rest "${section}")
  set(blocks "")
  set(open "```${language}\n")
  string(LENGTH "${open}" open_length)
  while(TRUE)
    string(FIND "${rest}" "${open}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR at "${at} + ${open_length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" "```\n" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "README.md: a ```${language} block of the tour is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} body)
    string(APPEND blocks "${body}\n")
    math(EXPR close "${close} + 4")
    string(SUBSTRING "${rest}" ${close} -1 rest)
  endwhile()
  set(${var} "${blocks}" PARENT_SCOPE)
endfunction()

readme_blocks(tour_code cpp)
readme_blocks(tour_output text)
if(tour_code STREQUAL "" OR tour_output STREQUAL "")
  message(FATAL_ERROR "README.md: the tour needs ```cpp blocks and a ```text block of its output")
endif()
# The text block was closed with its own line end, and readme_blocks adds one more.
string(REGEX REPLACE "\n$" "" tour_output "${tour_output}")
set(tour_dir "${CMAKE_CURRENT_BINARY_DIR}/readme_tour_source")
# Copied into place only when changed, so that configuring again rebuilds nothing.
file(WRITE "${tour_dir}/tour.cpp.new" "${tour_code}")
file(WRITE "${tour_dir}/expected_output.txt.new" "${tour_output}")
configure_file("${tour_dir}/tour.cpp.new" "${tour_dir}/tour.cpp" COPYONLY)
configure_file("${tour_dir}/expected_output.txt.new" "${tour_dir}/expected_output.txt" COPYONLY)

add_executable(readme_tour "${tour_dir}/tour.cpp")
target_link_libraries(readme_tour PRIVATE service)
service_set_warnings(readme_tour)
add_test(NAME readme.tour_prints_what_the_readme_shows
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:readme_tour>
    -DEXPECTED=${tour_dir}/expected_output.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/readme_tour_run.cmake)
# As the README says, the output is that of a machine without a Secret Service session, where the
# loader turns to the secrets file.
set_tests_properties(readme.tour_prints_what_the_readme_shows PROPERTIES
  ENVIRONMENT_MODIFICATION "DBUS_SESSION_BUS_ADDRESS=unset:")
