# utf8proc for the Windows cross-build: compiled as C from Debian's source package (its Unicode
# tables, utf8proc_data.c, are part of the source) and linked statically.
include(FindPackageHandleStandardArgs)

set(utf8proc_INCLUDE_DIR "${SERVICE_WINDOWS_UTF8PROC_DIR}")
if(EXISTS "${utf8proc_INCLUDE_DIR}/utf8proc.h")
  foreach(part MAJOR MINOR PATCH)
    file(STRINGS "${utf8proc_INCLUDE_DIR}/utf8proc.h" utf8proc_version_line
      REGEX "^#define UTF8PROC_VERSION_${part} +[0-9]+")
    string(REGEX MATCH "[0-9]+$" utf8proc_VERSION_${part} "${utf8proc_version_line}")
  endforeach()
  set(utf8proc_VERSION
    "${utf8proc_VERSION_MAJOR}.${utf8proc_VERSION_MINOR}.${utf8proc_VERSION_PATCH}")
endif()

find_package_handle_standard_args(utf8proc
  REQUIRED_VARS utf8proc_INCLUDE_DIR utf8proc_VERSION
  VERSION_VAR utf8proc_VERSION)

if(utf8proc_FOUND AND NOT TARGET utf8proc::utf8proc)
  add_library(service_utf8proc STATIC "${utf8proc_INCLUDE_DIR}/utf8proc.c")
  target_include_directories(service_utf8proc SYSTEM PUBLIC "${utf8proc_INCLUDE_DIR}")
  # Static linking: without this the header declares every function dllimport.
  target_compile_definitions(service_utf8proc PUBLIC UTF8PROC_STATIC)
  add_library(utf8proc::utf8proc ALIAS service_utf8proc)
endif()
