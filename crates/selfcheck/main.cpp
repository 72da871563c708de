// service-selfcheck: runs the library's check cases and reports which passed.
#include <sqlite3.h>

#include "check_runner/runner.hpp"

int main(int argc, char** argv) {
  // The cases open stores on several threads at once, and with SQLite's memory statistics on
  // (its default) every allocation of every connection takes the same process-wide lock. This
  // process has no use for the statistics; the setting must come before the first connection.
  static_cast<void>(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0));
  return check_runner::run(check_runner::registered_cases(), argc, argv);
}
