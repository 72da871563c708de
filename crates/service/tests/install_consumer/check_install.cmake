# Installs the built tree into a scratch prefix, then configures, builds and runs the consumer
# project against it; with TOOLS=ON also runs the installed service-store:
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DGENERATOR=... -DCXX=... \
#         -DCXX_FLAGS=... -DLINK_FLAGS=... -DTOOLS=ON|OFF -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
# The package asks its consumers for SQLite and utf8proc only: what the tools alone use stays out.
file(GLOB_RECURSE package_files "${WORK_DIR}/prefix/*.cmake")
foreach(package_file IN LISTS package_files)
  file(READ "${package_file}" text)
  if(text MATCHES "nlohmann")
    message(FATAL_ERROR "${package_file} refers to nlohmann-json, which consumers need not have")
  endif()
endforeach()
if(TOOLS)
  step("${WORK_DIR}/prefix/bin/service-store" --version)
  if(NOT output MATCHES "^service-store [0-9]+\\.[0-9]+\\.[0-9]+ ")
    message(FATAL_ERROR "the installed service-store printed:\n${output}")
  endif()
endif()
step(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DCMAKE_CXX_COMPILER=${CXX}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
step(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
step("${WORK_DIR}/build/consumer")
set(expected "ShipmentProjection { shipment_status: Some(\"In Transit\"), product_ids: [\"p1\"] }\n")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "consumer printed:\n${output}\nexpected:\n${expected}")
endif()
