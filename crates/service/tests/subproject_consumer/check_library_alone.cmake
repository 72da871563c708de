# Configures the library without its tools while nlohmann-json, which only the tools use, cannot
# be found: once as a subproject of another project, once at the top with SERVICE_BUILD_TOOLS off.
#   cmake -DSERVICE_SOURCE_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DGENERATOR=... -DCXX=...
#         -P check_library_alone.cmake
cmake_minimum_required(VERSION 3.25)

function(configure name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON ${ARGN}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "configuring ${name} without nlohmann-json failed (${code}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
configure(subproject -S "${SOURCE_DIR}" "-DSERVICE_SOURCE_DIR=${SERVICE_SOURCE_DIR}")
configure(tools_off -S "${SERVICE_SOURCE_DIR}" -DSERVICE_BUILD_TOOLS=OFF
  -DSERVICE_BUILD_TESTS=OFF)
