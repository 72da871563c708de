# simdjson compiled from Debian's source package (scripts/fetch-simdjson-source.sh) as a static
# library, for the builds that cannot link the installed libsimdjson: the Windows cross-build and
# the fuzz build (libc++). Answers find_package(simdjson) with the target a native build gets,
# simdjson::simdjson. Needs SERVICE_SIMDJSON_SOURCE_DIR, which simdjson-source.cmake sets.
include(FindPackageHandleStandardArgs)

set(simdjson_SOURCE_FILE "${SERVICE_SIMDJSON_SOURCE_DIR}/simdjson.cpp")
if(EXISTS "${SERVICE_SIMDJSON_SOURCE_DIR}/simdjson.h")
  file(STRINGS "${SERVICE_SIMDJSON_SOURCE_DIR}/simdjson.h" simdjson_version_line
    REGEX "^#define SIMDJSON_VERSION +[0-9.]+")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" simdjson_VERSION "${simdjson_version_line}")
endif()

find_package_handle_standard_args(simdjson
  REQUIRED_VARS simdjson_SOURCE_FILE simdjson_VERSION
  VERSION_VAR simdjson_VERSION)

if(simdjson_FOUND AND NOT TARGET simdjson::simdjson)
  add_library(service_simdjson STATIC "${simdjson_SOURCE_FILE}")
  target_include_directories(service_simdjson SYSTEM PUBLIC "${SERVICE_SIMDJSON_SOURCE_DIR}")
  target_compile_features(service_simdjson PUBLIC cxx_std_17)
  # Its own code, not ours: built as upstream builds it, without the project's warnings.
  target_compile_options(service_simdjson PRIVATE -w)
  add_library(simdjson::simdjson ALIAS service_simdjson)
endif()
