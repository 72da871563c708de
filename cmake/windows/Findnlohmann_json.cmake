# nlohmann-json for the Windows cross-build. It is header only, so the headers that Debian's
# nlohmann-json3-dev installs serve mingw-w64 as they are. The toolchain file keeps every find
# inside the mingw-w64 sysroot, and /usr/include as an include folder would put the build
# machine's own C library headers before mingw-w64's: the nlohmann folder alone is copied into
# the build tree, and the target of a native find_package(nlohmann_json) points there.
include(FindPackageHandleStandardArgs)

set(SERVICE_WINDOWS_NLOHMANN_JSON_DIR "/usr/include" CACHE PATH
  "The folder that holds nlohmann/json.hpp (Debian: package nlohmann-json3-dev)")

set(nlohmann_json_SOURCE_DIR "${SERVICE_WINDOWS_NLOHMANN_JSON_DIR}/nlohmann")
if(EXISTS "${nlohmann_json_SOURCE_DIR}/json.hpp")
  # 3.11 keeps the version in detail/abi_macros.hpp, earlier releases in json.hpp itself.
  foreach(header detail/abi_macros.hpp json.hpp)
    if(NOT nlohmann_json_VERSION AND EXISTS "${nlohmann_json_SOURCE_DIR}/${header}")
      set(parts "")
      foreach(part MAJOR MINOR PATCH)
        file(STRINGS "${nlohmann_json_SOURCE_DIR}/${header}" version_line
          REGEX "^#define NLOHMANN_JSON_VERSION_${part} +[0-9]+")
        string(REGEX MATCH "[0-9]+" number "${version_line}")
        list(APPEND parts "${number}")
      endforeach()
      if(NOT "" IN_LIST parts)
        list(JOIN parts "." nlohmann_json_VERSION)
      endif()
    endif()
  endforeach()
endif()

find_package_handle_standard_args(nlohmann_json
  REQUIRED_VARS nlohmann_json_SOURCE_DIR nlohmann_json_VERSION
  VERSION_VAR nlohmann_json_VERSION)

if(nlohmann_json_FOUND AND NOT TARGET nlohmann_json::nlohmann_json)
  set(nlohmann_json_INCLUDE_DIR "${CMAKE_BINARY_DIR}/_deps/nlohmann_json/include")
  file(COPY "${nlohmann_json_SOURCE_DIR}" DESTINATION "${nlohmann_json_INCLUDE_DIR}")
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${nlohmann_json_INCLUDE_DIR}")
endif()
