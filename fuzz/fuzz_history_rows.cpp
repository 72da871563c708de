// The migration history as another writer may have left it: applied_on and checksum texts read
// back, and a whole history table planted before a second migration run over the same database.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "db/sqlite/dates.hpp"
#include "db/sqlite/migrations.hpp"
#include "fuzz_check.hpp"
#include "service/db/sqlite.hpp"

using namespace service::db::sqlite;

namespace {

// Binds one value of a storage class the input picks, as a foreign writer might have stored it.
void bind_any(FuzzedDataProvider& input, sqlite3_stmt* statement, int index) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: sqlite3_bind_null(statement, index); break;
    case 1: sqlite3_bind_int64(statement, index, input.ConsumeIntegral<std::int64_t>()); break;
    case 2: {
      const std::string blob = input.ConsumeRandomLengthString(16);
      sqlite3_bind_blob64(statement, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
      break;
    }
    default: {
      const std::string text = input.ConsumeRandomLengthString(40);
      sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
    }
  }
}

void run(sqlite3& connection, const std::string& sql, FuzzedDataProvider* input, int values) {
  sqlite3_stmt* statement = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(&connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK);
  for (int index = 1; index <= values; ++index) bind_any(*input, statement, index);
  sqlite3_step(statement);  // a constraint may refuse a planted row; the rest still runs
  sqlite3_finalize(statement);
}

SqliteStore opened_store() {
  auto store = open_in_memory();
  FUZZ_CHECK(store.has_value());
  return std::move(*store);
}

// Opening runs every migration, which is slow under the sanitizers: each input starts from a copy
// of one freshly opened database instead.
void reset_to_fresh(sqlite3& connection) {
  static const SqliteStore fresh = opened_store();
  fresh.with_connection([&](sqlite3& source) {
    sqlite3_backup* backup = sqlite3_backup_init(&connection, "main", &source, "main");
    FUZZ_CHECK(backup != nullptr);
    FUZZ_CHECK(sqlite3_backup_step(backup, -1) == SQLITE_DONE);
    FUZZ_CHECK(sqlite3_backup_finish(backup) == SQLITE_OK);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  // A parsed instant written back in the store's own form parses to the same instant.
  const std::string text = input.ConsumeRandomLengthString(48);
  if (auto time = detail::parse_rfc3339(text)) {
    const auto seconds = time->seconds.time_since_epoch().count();
    if (seconds >= 0 && seconds < 253402300800 && time->nanoseconds == 0) {
      auto again = detail::parse_rfc3339(format_utc_timestamp(static_cast<std::uint64_t>(seconds)));
      FUZZ_CHECK(again && *again == *time);
    }
  }

  static const SqliteStore store = opened_store();
  const auto& migrations = detail::embedded_migrations();
  FUZZ_CHECK(migrations.has_value());
  const bool whole_table = input.ConsumeBool();
  const int version = input.ConsumeIntegralInRange<int>(1, 12);
  std::string applied_on;
  auto rerun = store.with_connection([&](sqlite3& connection) {
    reset_to_fresh(connection);
    if (whole_table) {
      run(connection, "DELETE FROM schema_history", nullptr, 0);
      for (auto rows = input.ConsumeIntegralInRange<int>(0, 14); rows > 0; --rows) {
        run(connection,
            "INSERT INTO schema_history (version, name, applied_on, checksum) "
            "VALUES (?1, ?2, ?3, ?4)",
            &input, 4);
      }
    } else {
      applied_on = input.ConsumeRandomLengthString(40);
      sqlite3_stmt* statement = nullptr;
      FUZZ_CHECK(sqlite3_prepare_v2(&connection,
                                    "UPDATE schema_history SET applied_on = ?1, checksum = ?2 "
                                    "WHERE version = ?3",
                                    -1, &statement, nullptr) == SQLITE_OK);
      sqlite3_bind_text64(statement, 1, applied_on.data(), applied_on.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
      bind_any(input, statement, 2);
      sqlite3_bind_int(statement, 3, version);
      FUZZ_CHECK(sqlite3_step(statement) == SQLITE_DONE);
      sqlite3_finalize(statement);
    }
    return detail::run_migrations(connection, *migrations);
  });

  if (rerun) {
    // Every version was recorded already; a run that succeeds applies nothing twice.
    FUZZ_CHECK(whole_table || rerun->empty());
  } else {
    std::ostringstream shown;
    shown << rerun.error() << rerun.error().message();
    if (!whole_table && !detail::parse_rfc3339(applied_on)) {
      // Rows below the planted one are the store's own; the planted applied_on is the first
      // text that cannot be read (or not UTF-8 at all, a database failure).
      FUZZ_CHECK(rerun.error().kind() == MigrationErrorKind::UnparsableHistoryRow ||
                 rerun.error().kind() == MigrationErrorKind::DatabaseFailure);
    }
  }
  return 0;
}
