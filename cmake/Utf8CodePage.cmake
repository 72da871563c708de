# service_use_utf8_code_page(<target>): on Windows, embeds an application manifest that makes
# UTF-8 the process's ANSI code page (Windows 10 1903 and later). The narrow command line
# (main's argv), getenv and the C library's file names are then UTF-8, as everywhere else,
# instead of the system's legacy code page, which cannot hold most characters. Elsewhere it does
# nothing.
set(SERVICE_UTF8_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/windows/utf8-code-page.manifest")

function(service_use_utf8_code_page target)
  if(NOT WIN32)
    return()
  endif()
  if(MSVC)
    # The MSVC linker merges .manifest sources into the manifest it embeds.
    target_sources(${target} PRIVATE "${SERVICE_UTF8_MANIFEST}")
  else()
    # MinGW: a resource script names the manifest as resource 1 of type RT_MANIFEST (24).
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}-utf8-code-page.rc")
    file(CONFIGURE OUTPUT "${rc}" CONTENT "1 24 \"@SERVICE_UTF8_MANIFEST@\"\n" @ONLY)
    target_sources(${target} PRIVATE "${rc}")
    set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS "${SERVICE_UTF8_MANIFEST}")
  endif()
endfunction()
