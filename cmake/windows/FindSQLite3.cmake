# SQLite for the Windows cross-build: the amalgamation generated from Debian's source package,
# compiled with the options Debian builds libsqlite3 with, so both builds run the same engine.
include(FindPackageHandleStandardArgs)

set(SQLite3_INCLUDE_DIR "${SERVICE_WINDOWS_SQLITE3_DIR}")
if(EXISTS "${SQLite3_INCLUDE_DIR}/sqlite3.h")
  file(STRINGS "${SQLite3_INCLUDE_DIR}/sqlite3.h" sqlite3_version_line
    REGEX "^#define SQLITE_VERSION +\"[0-9.]+\"")
  string(REGEX MATCH "[0-9.]+" SQLite3_VERSION "${sqlite3_version_line}")
endif()

find_package_handle_standard_args(SQLite3
  REQUIRED_VARS SQLite3_INCLUDE_DIR SQLite3_VERSION
  VERSION_VAR SQLite3_VERSION)

if(SQLite3_FOUND AND NOT TARGET SQLite::SQLite3)
  add_library(service_sqlite3 STATIC "${SQLite3_INCLUDE_DIR}/sqlite3.c")
  target_include_directories(service_sqlite3 SYSTEM PUBLIC "${SQLite3_INCLUDE_DIR}")
  target_compile_definitions(service_sqlite3 PRIVATE
    SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA
    SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS
    SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1
    SQLITE_ENABLE_UNLOCK_NOTIFY
    SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB
    SQLITE_ALLOW_ROWID_IN_VIEW
    SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    SQLITE_ENABLE_LOAD_EXTENSION
    SQLITE_ENABLE_JSON1
    SQLITE_LIKE_DOESNT_MATCH_BLOBS
    SQLITE_THREADSAFE=1
    SQLITE_ENABLE_FTS3_TOKENIZER=1
    SQLITE_USE_URI=1
    SQLITE_MAX_SCHEMA_RETRY=25
    SQLITE_ENABLE_PREUPDATE_HOOK
    SQLITE_ENABLE_SESSION
    SQLITE_ENABLE_STMTVTAB
    SQLITE_MAX_VARIABLE_NUMBER=250000)
  target_compile_options(service_sqlite3 PRIVATE -fno-strict-aliasing)
  add_library(SQLite::SQLite3 ALIAS service_sqlite3)
endif()
set(SQLite3_INCLUDE_DIRS "${SQLite3_INCLUDE_DIR}")
set(SQLite3_LIBRARIES SQLite::SQLite3)
