# libsodium for the Windows cross-build: compiled as C from Debian's source package and linked
# statically. Only the portable implementations are built (no assembly, no SIMD variants), which
# libsodium picks at run time when the faster ones are absent; the secrets file's tests use
# Argon2id at its minimum cost, so speed does not matter there.
include(FindPackageHandleStandardArgs)

set(sodium_SOURCE_DIR "${SERVICE_WINDOWS_SODIUM_DIR}/src/libsodium")
set(sodium_INCLUDE_DIR "${sodium_SOURCE_DIR}/include")
if(EXISTS "${SERVICE_WINDOWS_SODIUM_DIR}/configure.ac")
  file(STRINGS "${SERVICE_WINDOWS_SODIUM_DIR}/configure.ac" sodium_init_line
    REGEX "^AC_INIT\\(\\[libsodium\\],\\[[0-9.]+\\]")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" sodium_VERSION "${sodium_init_line}")
  foreach(part MAJOR MINOR)
    file(STRINGS "${SERVICE_WINDOWS_SODIUM_DIR}/configure.ac" sodium_line
      REGEX "^SODIUM_LIBRARY_VERSION_${part}=[0-9]+")
    string(REGEX MATCH "[0-9]+$" SODIUM_LIBRARY_VERSION_${part} "${sodium_line}")
  endforeach()
endif()

find_package_handle_standard_args(sodium
  REQUIRED_VARS sodium_INCLUDE_DIR sodium_VERSION SODIUM_LIBRARY_VERSION_MAJOR
  VERSION_VAR sodium_VERSION)

if(sodium_FOUND AND NOT TARGET sodium::sodium)
  # version.h is what configure would write from version.h.in, beside it in the unpacked tree
  # (build/windows-deps, never committed): its neighbours include it as "version.h".
  set(VERSION "${sodium_VERSION}")
  set(SODIUM_LIBRARY_MINIMAL_DEF "")
  configure_file("${sodium_INCLUDE_DIR}/sodium/version.h.in" "${sodium_INCLUDE_DIR}/sodium/version.h"
    @ONLY)
  file(GLOB_RECURSE sodium_sources CONFIGURE_DEPENDS "${sodium_SOURCE_DIR}/*.c")
  add_library(service_sodium STATIC ${sodium_sources})
  target_include_directories(service_sodium SYSTEM PUBLIC "${sodium_INCLUDE_DIR}")
  target_include_directories(service_sodium PRIVATE "${sodium_INCLUDE_DIR}/sodium")
  # Static linking: without SODIUM_STATIC the header declares every function dllimport.
  target_compile_definitions(service_sodium
    PUBLIC SODIUM_STATIC
    PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1 HAVE_TI_MODE=1)
  target_compile_options(service_sodium PRIVATE -w)
  # randombytes' Windows source, RtlGenRandom, lives in advapi32.
  target_link_libraries(service_sodium PUBLIC advapi32)
  add_library(sodium::sodium ALIAS service_sodium)
endif()
