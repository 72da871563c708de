# Installs a built tree into a scratch prefix, then builds and runs the consumer program against
# it twice: as a CMake project (find_package) and with the compiler alone, given what
# pkg-config says of the installed service.pc. With TOOLS=ON also runs the installed programs
# and reads their man pages; with SHARED=ON first configures and builds the library alone as a
# shared library (BUILD_SHARED_LIBS=ON) in WORK_DIR, from SERVICE_SOURCE_DIR.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DGENERATOR=... -DCXX=... \
#         -DCXX_FLAGS=... -DLINK_FLAGS=... -DTOOLS=ON|OFF [-DSHARED=ON -DSERVICE_SOURCE_DIR=...]
#         -DVERSION=x.y.z -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
if(SHARED)
  set(BUILD_DIR "${WORK_DIR}/library")
  step(${CMAKE_COMMAND} -S "${SERVICE_SOURCE_DIR}" -B "${BUILD_DIR}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_SHARED_LIBS=ON -DSERVICE_BUILD_TESTS=OFF
    -DSERVICE_BUILD_TOOLS=OFF -DSERVICE_INSTALL=ON)
  step(${CMAKE_COMMAND} --build "${BUILD_DIR}")
  # No sanitizer in the library: the consumer is built as plainly as it is.
  set(CXX_FLAGS "")
  set(LINK_FLAGS "")
endif()
step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The package asks its consumers for the library's own dependencies only: what the tools alone
# use stays out.
file(GLOB_RECURSE package_files "${prefix}/*.cmake" "${prefix}/*.pc")
foreach(package_file IN LISTS package_files)
  file(READ "${package_file}" text)
  if(text MATCHES "nlohmann")
    message(FATAL_ERROR "${package_file} refers to nlohmann-json, which consumers need not have")
  endif()
endforeach()
file(GLOB pc_files "${prefix}/lib*/pkgconfig/service.pc" "${prefix}/lib/*/pkgconfig/service.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed service.pc, found: ${pc_files}")
endif()
file(READ "${pc_files}" pc_text)
foreach(module sqlite3 libutf8proc libsodium simdjson)
  if(NOT pc_text MATCHES "\nRequires\\.private:[^\n]* ${module}( |\n)")
    message(FATAL_ERROR "service.pc does not require ${module} privately:\n${pc_text}")
  endif()
endforeach()

if(TOOLS)
  step("${prefix}/bin/service-store" --version)
  if(NOT output MATCHES "^service-store [0-9]+\\.[0-9]+\\.[0-9]+ ")
    message(FATAL_ERROR "the installed service-store printed:\n${output}")
  endif()
  foreach(installed share/man/man1/service-store.1 share/man/man1/service-secrets.1
      share/bash-completion/completions/service-store
      share/bash-completion/completions/service-secrets)
    if(NOT EXISTS "${prefix}/${installed}")
      message(FATAL_ERROR "${installed} was not installed")
    endif()
  endforeach()
endif()

set(expected "ShipmentProjection { shipment_status: Some(\"In Transit\"), product_ids: [\"p1\"] }
version ${VERSION} ${VERSION}
")
set(ENV{LD_LIBRARY_PATH} "")
if(SHARED)
  get_filename_component(libdir "${pc_files}" DIRECTORY)
  get_filename_component(libdir "${libdir}" DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} "${libdir}")
endif()

# With CMake.
step(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
step(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
step("${WORK_DIR}/build/consumer")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "consumer printed:\n${output}\nexpected:\n${expected}")
endif()

# With pkg-config and the compiler alone. A static library needs its dependencies on the link
# line too (--static); a shared one brings them itself.
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
set(pc_args --cflags --libs service)
if(NOT SHARED)
  list(PREPEND pc_args --static)
endif()
step(pkg-config ${pc_args})
string(STRIP "${output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
step("${CXX}" ${cxx_flags} "${SOURCE_DIR}/main.cpp" -o "${WORK_DIR}/pkg-config-consumer"
  ${pc_flags})
step("${WORK_DIR}/pkg-config-consumer")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the pkg-config consumer printed:\n${output}\nexpected:\n${expected}")
endif()

if(SHARED)
  # The ABI version in the name the consumer was linked with, and the library's own symbols
  # alone exported: none of the dependencies' template code it was built from.
  file(GLOB libraries "${libdir}/libservice.so*")
  list(LENGTH libraries library_count)
  if(library_count LESS 2)
    message(FATAL_ERROR "expected libservice.so and its versioned names, found: ${libraries}")
  endif()
  step(readelf -d "${libdir}/libservice.so")
  if(NOT output MATCHES "Library soname: \\[libservice\\.so\\.[0-9]+(\\.[0-9]+)?\\]")
    message(FATAL_ERROR "libservice.so has no versioned soname:\n${output}")
  endif()
  step(nm -D -C --defined-only "${libdir}/libservice.so")
  if(output MATCHES "(^|\n)[0-9a-f]+ [A-Za-z] (simdjson::[^\n]*)")
    message(FATAL_ERROR "libservice.so exports simdjson's own symbols, such as ${CMAKE_MATCH_2}")
  endif()
  if(NOT output MATCHES "service::library_version")
    message(FATAL_ERROR "libservice.so does not export service::library_version")
  endif()
endif()
