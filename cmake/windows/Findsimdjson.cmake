# simdjson for the Windows cross-build: compiled from Debian's source package, as the fuzz build
# compiles it.
include("${CMAKE_CURRENT_LIST_DIR}/../simdjson-from-source/Findsimdjson.cmake")
