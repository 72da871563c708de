# The Windows cross-build's dependencies, compiled from source: SQLite, utf8proc and libsodium
# from Debian's own source packages (Debian's patches, security fixes included, come with them)
# and GoogleTest from the sources libgtest-dev ships. The root CMakeLists.txt includes this file before its
# find_package() calls; the find modules in windows/ then answer those calls with targets of the
# same names as on a native build (SQLite::SQLite3, utf8proc::utf8proc, GTest::gtest_main,
# GTest::gmock), so the crates' CMake files stay the same for every platform.
set(SERVICE_WINDOWS_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/windows-deps" CACHE PATH
  "Where the Debian source packages for the Windows build are unpacked and kept between builds")
set(SERVICE_WINDOWS_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest's sources (Debian: package libgtest-dev)")

# Cheap when the sources are already there: it only asks apt which version is current, so a
# Debian update of SQLite or utf8proc reaches the next configure.
execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-windows-sources.sh" "${SERVICE_WINDOWS_DEPS_DIR}"
  RESULT_VARIABLE service_fetch_result)
if(NOT service_fetch_result EQUAL 0)
  message(FATAL_ERROR "Could not fetch the Windows build's dependencies from Debian's source "
    "packages (scripts/ensure-windows-deps.sh installs what that needs).")
endif()
include("${SERVICE_WINDOWS_DEPS_DIR}/sources.cmake")
message(STATUS "Windows dependencies: sqlite3 ${SERVICE_WINDOWS_SQLITE3_DEBIAN_VERSION}, "
  "utf8proc ${SERVICE_WINDOWS_UTF8PROC_DEBIAN_VERSION}, "
  "libsodium ${SERVICE_WINDOWS_SODIUM_DEBIAN_VERSION} (Debian sources)")

list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/windows")

# The dependencies are built into this tree rather than found installed, so an exported package
# could not name them: this build is for running the tests, not for installing.
if(SERVICE_INSTALL)
  message(STATUS "Windows cross-build: install rules are off (the dependencies are built here)")
  set(SERVICE_INSTALL OFF)
endif()
