# GoogleTest for the Windows cross-build: built from the sources Debian's libgtest-dev ships,
# with the imported names a native find_package(GTest) gives.
include(FindPackageHandleStandardArgs)

set(GTest_SOURCE_DIR "${SERVICE_WINDOWS_GTEST_SOURCE_DIR}")
if(NOT EXISTS "${GTest_SOURCE_DIR}/CMakeLists.txt")
  unset(GTest_SOURCE_DIR)
endif()
find_package_handle_standard_args(GTest REQUIRED_VARS GTest_SOURCE_DIR)

if(GTest_FOUND AND NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the project" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "Build GoogleMock" FORCE)
  # Its own CMake names the targets GTest::gtest, GTest::gtest_main, GTest::gmock, ...
  add_subdirectory("${GTest_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL)
endif()
set(GTEST_FOUND ${GTest_FOUND})
