# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC (the POSIX-threads variant, which
# has std::thread and std::mutex) and runs the resulting programs under Wine, so that ctest and
# gtest_discover_tests work as on a native build.
#
#   cmake --preset windows        (or: cmake -B build/windows -G Ninja \
#     --toolchain cmake/toolchains/mingw-w64-x86_64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SERVICE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SERVICE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SERVICE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SERVICE_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 sysroot only; the build machine's own
# (Linux) packages must never be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${SERVICE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in, no DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(SERVICE_WINE NAMES wine)
if(SERVICE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SERVICE_WINE}")
endif()
