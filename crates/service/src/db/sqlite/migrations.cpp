/*
 * Turns script names and texts into checksummed migrations, compares them with the rows recorded
 * in the database and runs the scripts that no row covers. In a run, the history table is created
 * if absent, its rows are read and checked, the plan is made in full, and then each chosen script
 * runs, followed by the row that records it. Failures travel back as values that tell a database
 * error from a refused name, row or version. The text helpers work in pairs: the time and the
 * decimal checksum written into a row must pass the parsers here when the row is read again.
 */
#include "db/sqlite/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "db/sqlite/statement.hpp"
#include "siphash.hpp"

namespace service::db::sqlite::detail {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool is_word_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The same migration as far as the history is concerned: the applied time does not count.
bool same_migration(const Migration& left, const Migration& right) noexcept {
  // The prefix is left out because the history table has no column for it: read_history_rows
  // labels each row Versioned, so comparing prefixes would make an applied "U" script look
  // divergent.
  return left.version == right.version && left.name == right.name &&
         left.checksum == right.checksum;
}

constexpr std::string_view assert_table_step = "error asserting migrations table";
constexpr std::string_view read_history_step = "error getting applied migrations";
constexpr std::string_view apply_step = "error applying update";

// The apply step passes the migrations finished before the failure as `applied`; the other steps
// leave it empty.
std::unexpected<MigrationError> database_failure(std::string step, StoreError cause,
                                                 std::vector<Migration> applied = {}) {
  return std::unexpected(MigrationError{
      MigrationError::DatabaseFailure{std::move(step), std::move(cause), std::move(applied)}});
}

// `format` must contain the placeholder: without it find() gives npos and replace() throws. One
// occurrence is replaced, the first.
std::string with_history_table(std::string_view format) {
  constexpr std::string_view placeholder = "%MIGRATION_TABLE_NAME%";
  std::string text(format);
  text.replace(text.find(placeholder), placeholder.size(), history_table);
  return text;
}

// Runs `sql` in a transaction of its own; on failure the transaction is rolled back.
std::expected<void, StoreError> run_in_transaction(sqlite3& connection, std::string_view sql) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Returning before commit() leaves the transaction uncommitted, and its destruction undoes
  // whatever part of a multi-statement script had already run.
  if (auto ran = execute_batch(connection, sql); !ran) return ran;
  return transaction->commit();
}

// Reads the history in a transaction of its own, as a run with per-item transactions does.
std::expected<std::vector<Migration>, MigrationError> read_history(sqlite3& connection) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) {
    return database_failure(std::string(read_history_step), std::move(transaction.error()));
  }
  auto applied = read_history_rows(connection);
  if (!applied) return applied;
  if (auto committed = transaction->commit(); !committed) {
    return database_failure(std::string(read_history_step), std::move(committed.error()));
  }
  return applied;
}

// The checksum is stored as quoted decimal text because it uses all 64 unsigned bits:
// 18446744073709551615 would not fit SQLite's signed 64-bit integer.
std::string history_row_statement(const Migration& migration) {
  // The values are written into the text: the name part is word characters only and the rest
  // digits and time characters, so nothing needs quoting.
  return "INSERT INTO " + std::string(history_table) +
         " (version, name, applied_on, checksum) VALUES (" + std::to_string(migration.version) +
         ", '" + migration.name + "', '" + migration.applied_on.value_or("") + "', '" +
         std::to_string(migration.checksum) + "')";
}

// The number written by the `length` digits at `position`, which digits_at has checked.
int number_at(std::string_view text, std::size_t position, std::size_t length) noexcept {
  int value = 0;
  // For "042" the value goes 0, 4, 42. Callers pass at most four digits, so an int cannot
  // overflow.
  for (std::size_t i = position; i < position + length; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool digits_at(std::string_view text, std::size_t position, std::size_t length) noexcept {
  // The end is tested before the iterators are formed, so a field cut short by the end of the text
  // gives false and nothing past it is read.
  if (position + length > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(position),
                     text.begin() + static_cast<std::ptrdiff_t>(position + length), is_digit);
}

}  // namespace

// The bytes fed in and their order are part of the stored format: changing either makes every
// recorded migration divergent. The 0xff ends a part of variable length, while the version has a
// fixed width and needs no such mark. The prefix is not hashed.
std::uint64_t migration_checksum(std::string_view name, std::int32_t version,
                                 std::string_view script) noexcept {
  service::detail::SipHasher13 hasher(0, 0);
  hasher.write(name);
  hasher.write_u8(0xff);
  hasher.write_i32_le(version);
  hasher.write(script);
  hasher.write_u8(0xff);
  return hasher.finish();
}

std::expected<MigrationScript, MigrationError> parse_migration(std::string_view embedded_name,
                                                               std::string_view script) {
  // The names follow ^([UV])(\d+(?:\.\d+)?)__(\w+): a "1.5" version passes the pattern but not
  // the integer parse, and the name part is the run of word characters after "__".
  auto invalid_name = [&] {
    return std::unexpected(MigrationError{MigrationError::InvalidName{std::string(embedded_name)}});
  };
  std::string_view rest = embedded_name;
  if (rest.empty() || (rest.front() != 'V' && rest.front() != 'U')) return invalid_name();
  const MigrationPrefix prefix =
      rest.front() == 'V' ? MigrationPrefix::Versioned : MigrationPrefix::Unversioned;
  rest.remove_prefix(1);

  std::size_t length = 0;
  while (length < rest.size() && is_digit(rest[length])) ++length;
  if (length == 0) return invalid_name();
  // The dot counts as part of the version only with a digit after it. "V1.5__x" therefore gets as
  // far as the integer parse and is an invalid version, while "V1.__x" stops at the "__" test
  // below and is an invalid name.
  if (length + 1 < rest.size() && rest[length] == '.' && is_digit(rest[length + 1])) {
    length += 1;
    while (length < rest.size() && is_digit(rest[length])) ++length;
  }
  const std::string_view version_text = rest.substr(0, length);
  rest.remove_prefix(length);

  if (!rest.starts_with("__")) return invalid_name();
  rest.remove_prefix(2);
  // "V001__initial_schema" yields version 1 and name "initial_schema". Whatever follows the run of
  // word characters reaches neither the name nor the checksum.
  std::size_t name_length = 0;
  while (name_length < rest.size() && is_word_char(rest[name_length])) ++name_length;
  if (name_length == 0) return invalid_name();
  const std::string_view name = rest.substr(0, name_length);

  std::int32_t version = 0;
  auto [end, error] =
      std::from_chars(version_text.data(), version_text.data() + version_text.size(), version);
  // from_chars stops at the dot of "1.5" without an error, so the end must be compared too. A
  // number above 2147483647 is reported through `error`.
  if (error != std::errc() || end != version_text.data() + version_text.size()) {
    return std::unexpected(
        MigrationError{MigrationError::InvalidVersion{std::string(embedded_name)}});
  }

  // The script is kept as a view, so its bytes must outlive the result. The applied time stays
  // absent until run_migrations fills it in on its own copy.
  return MigrationScript{Migration{prefix, version, std::string(name),
                                   migration_checksum(name, version, script), std::nullopt},
                         script};
}

const std::expected<std::vector<MigrationScript>, MigrationError>& embedded_migrations() {
  // Initialising a local static is thread-safe and happens once, so a failure is kept as well:
  // later calls return the same error without parsing again.
  static const std::expected<std::vector<MigrationScript>, MigrationError> migrations =
      []() -> std::expected<std::vector<MigrationScript>, MigrationError> {
    std::vector<MigrationScript> parsed;
    for (const EmbeddedScript& script : embedded_scripts()) {
      auto migration = parse_migration(script.name, script.text);
      // One bad script fails the whole list, so a run cannot start with part of the migrations.
      if (!migration) return std::unexpected(std::move(migration.error()));
      parsed.push_back(std::move(*migration));
    }
    return parsed;
  }();
  return migrations;
}

std::expected<std::vector<Migration>, MigrationError> read_history_rows(sqlite3& connection) {
  auto failure = [](StoreError cause) {
    return database_failure(std::string(read_history_step), std::move(cause));
  };
  // plan_migrations depends on this order, as it takes the last row for the latest version.
  auto statement = Statement::prepare(
      connection, with_history_table("SELECT version, name, applied_on, checksum FROM "
                                     "%MIGRATION_TABLE_NAME% ORDER BY version ASC;"));
  if (!statement) return failure(std::move(statement.error()));
  std::vector<Migration> applied;
  while (true) {
    auto row = statement->step();
    if (!row) return failure(std::move(row.error()));
    // A false step marks the end of the rows; an empty table thus gives an empty history, not an
    // error.
    if (!*row) return applied;
    auto version = statement->column_int32(0);
    if (!version) return failure(std::move(version.error()));
    auto name = statement->column_text(1);
    if (!name) return failure(std::move(name.error()));
    auto applied_on = statement->column_text(2);
    if (!applied_on) return failure(std::move(applied_on.error()));
    auto checksum_text = statement->column_text(3);
    if (!checksum_text) return failure(std::move(checksum_text.error()));

    // The time is parsed merely to validate it. The stored text itself goes into the result, so
    // its spelling and offset are preserved.
    if (!parse_rfc3339(*applied_on)) {
      return std::unexpected(MigrationError{
          MigrationError::UnparsableHistoryRow{*version, "applied_on", *applied_on}});
    }
    auto checksum = parse_checksum(*checksum_text);
    if (!checksum) {
      return std::unexpected(MigrationError{
          MigrationError::UnparsableHistoryRow{*version, "checksum", *checksum_text}});
    }
    applied.push_back(Migration{MigrationPrefix::Versioned, *version, std::move(*name), *checksum,
                                std::move(*applied_on)});
  }
}

std::expected<bool, StoreError> history_table_exists(sqlite3& connection) {
  return detail::table_exists(connection, history_table);
}

std::optional<std::uint64_t> parse_checksum(std::string_view text) {
  std::uint64_t checksum = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // For an unsigned type from_chars takes no minus sign, and 18446744073709551616, one above the
  // largest value, comes back as out of range. Comparing `end` with `last` catches text such as
  // "12 ".
  auto [end, error] = std::from_chars(first, last, checksum);
  // Digits only: no sign, no white space, nothing after the number.
  if (text.empty() || error != std::errc() || end != last) return std::nullopt;
  return checksum;
}

// The result points into `migrations`, which must therefore outlive it. `history` must be in
// ascending version, as read_history_rows returns it.
std::expected<std::vector<const MigrationScript*>, MigrationError> plan_migrations(
    std::span<const Migration> history, std::span<const MigrationScript> migrations) {
  std::vector<const MigrationScript*> by_version;
  for (const MigrationScript& migration : migrations) by_version.push_back(&migration);
  // The sort is stable, so scripts with equal versions keep the order in which they were given.
  std::stable_sort(by_version.begin(), by_version.end(), [](const auto* left, const auto* right) {
    return left->migration.version < right->migration.version;
  });

  // The whole history is checked before anything is selected, so one unknown or altered record
  // refuses the database before any script runs.
  for (const Migration& record : history) {
    auto embedded = std::find_if(by_version.begin(), by_version.end(), [&](const auto* candidate) {
      return candidate->migration.version == record.version;
    });
    if (embedded == by_version.end()) {
      return std::unexpected(MigrationError{MigrationError::MissingVersion{record}});
    }
    if (!same_migration(record, (*embedded)->migration)) {
      return std::unexpected(
          MigrationError{MigrationError::DivergentVersion{record, (*embedded)->migration}});
    }
  }

  // An empty history gives -1, below any version that parse_migration can produce, so even version
  // 0 may be applied to a new database.
  const std::int64_t current_version = history.empty() ? -1 : history.back().version;

  std::vector<const MigrationScript*> selected;
  for (const MigrationScript* candidate : by_version) {
    const Migration& migration = candidate->migration;
    const bool in_history = std::any_of(history.begin(), history.end(), [&](const auto& record) {
      return record.version == migration.version;
    });
    if (in_history) continue;
    const bool repeated = std::any_of(selected.begin(), selected.end(), [&](const auto* chosen) {
      return same_migration(chosen->migration, migration);
    });
    if (repeated) {
      return std::unexpected(MigrationError{MigrationError::RepeatedVersion{migration}});
    }
    // With versions 1 and 3 recorded, a script "V2" is refused, since 2 <= 3 means it would run
    // after a later one. A "U2" script is exempt and gets selected, and "V4" passes because 4 is
    // above 3.
    if (migration.prefix == MigrationPrefix::Versioned && migration.version <= current_version) {
      return std::unexpected(MigrationError{MigrationError::MissingVersion{migration}});
    }
    selected.push_back(candidate);
  }
  return selected;
}

std::expected<std::vector<Migration>, MigrationError> run_migrations(
    sqlite3& connection, std::span<const MigrationScript> migrations, TransactionScope scope) {
  // Inside the caller's transaction the statements run as they are; otherwise each item gets a
  // transaction of its own.
  auto run_item = [&](std::string_view sql) {
    return scope == TransactionScope::PerItem ? run_in_transaction(connection, sql)
                                              : execute_batch(connection, sql);
  };

  // IF NOT EXISTS lets the same call serve a new database and one that already has a history.
  if (auto asserted =
          run_item(with_history_table("CREATE TABLE IF NOT EXISTS %MIGRATION_TABLE_NAME%(\n"
                                      "             version INT4 PRIMARY KEY,\n"
                                      "             name VARCHAR(255),\n"
                                      "             applied_on VARCHAR(255),\n"
                                      "             checksum VARCHAR(255));"));
      !asserted) {
    return database_failure(std::string(assert_table_step), std::move(asserted.error()));
  }

  // With scope Caller the rows are read inside the transaction that is already open, so the check
  // and the scripts that follow see one state of the database.
  auto applied =
      scope == TransactionScope::PerItem ? read_history(connection) : read_history_rows(connection);
  if (!applied) return std::unexpected(std::move(applied.error()));

  auto selected = plan_migrations(*applied, migrations);
  if (!selected) return std::unexpected(std::move(selected.error()));

  // Each script and each history row commits on its own, the script first, so a failure keeps
  // everything before it.
  std::vector<Migration> report;
  for (const MigrationScript* chosen : *selected) {
    // A copy, because the planned migration belongs to the caller's constant list and the applied
    // time is particular to this run.
    Migration migration = chosen->migration;
    migration.applied_on = format_applied_on(current_utc_time());
    if (auto ran = run_item(chosen->script); !ran) {
      // `report` holds the migrations whose script and history row both succeeded; the one that
      // failed here is not among them.
      return database_failure(std::string(apply_step), std::move(ran.error()), report);
    }
    if (auto ran = run_item(history_row_statement(migration)); !ran) {
      return database_failure(std::string(apply_step), std::move(ran.error()), report);
    }
    report.push_back(std::move(migration));
  }
  return report;
}

UtcTime current_utc_time() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Rounding down rather than toward zero keeps the remainder between 0 and 999999999 nanoseconds,
  // even for a clock set before 1970.
  const auto seconds = floor<std::chrono::seconds>(now);
  return UtcTime{time_point_cast<std::chrono::seconds>(seconds),
                 static_cast<std::uint32_t>(duration_cast<nanoseconds>(now - seconds).count())};
}

std::string format_applied_on(UtcTime time) {
  using namespace std::chrono;
  // Rounding down also serves times before 1970: one second before the epoch falls on 1969-12-31
  // with a clock of 23:59:59, not on a negative time of day.
  const auto day = floor<days>(time.seconds);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time.seconds - day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  std::string result(text);
  if (time.nanoseconds != 0) {
    char fraction[16];
    // Leading zeros carry the value and must be printed: 5000000 becomes "005000000" and is
    // trimmed to "005", while 250000000 becomes "25". As the number is not zero, a digit other
    // than '0' is there to be found.
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(time.nanoseconds));
    std::string_view digits(fraction);
    digits = digits.substr(0, digits.find_last_not_of('0') + 1);
    result += '.';
    result += digits;
  }
  result += 'Z';
  return result;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // full-date "T" partial-time time-offset; T and Z may be lower case.
  if (text.size() < 20 || !digits_at(text, 0, 4) || text[4] != '-' || !digits_at(text, 5, 2) ||
      text[7] != '-' || !digits_at(text, 8, 2) || (text[10] != 'T' && text[10] != 't') ||
      !digits_at(text, 11, 2) || text[13] != ':' || !digits_at(text, 14, 2) || text[16] != ':' ||
      !digits_at(text, 17, 2)) {
    return std::nullopt;
  }
  // Out-of-range parts can be stored here without harm; date.ok() below rejects them, along with
  // days the month lacks, such as 2026-02-30.
  const year_month_day date{year(number_at(text, 0, 4)),
                            month(static_cast<unsigned>(number_at(text, 5, 2))),
                            day(static_cast<unsigned>(number_at(text, 8, 2)))};
  const int hour = number_at(text, 11, 2);
  const int minute = number_at(text, 14, 2);
  const int second = number_at(text, 17, 2);
  // RFC 3339 admits a leap second (60); it is counted into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  // The fixed part takes 19 characters and a zone needs at least one more, hence the minimum of 20
  // above, which also covers the fixed indexes used there.
  std::size_t position = 19;
  std::uint32_t nanoseconds = 0;
  if (position < text.size() && text[position] == '.') {
    ++position;
    const std::size_t first_digit = position;
    while (position < text.size() && is_digit(text[position])) {
      // Digits past the ninth are finer than the instant keeps.
      if (position - first_digit < 9) {
        // Surplus digits are cut off, not rounded, and nine digits fit in 32 bits.
        nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[position] - '0');
      }
      ++position;
    }
    const std::size_t count = position - first_digit;
    if (count == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" is read as 25 from two digits, and seven more
    // factors of ten make it 250000000.
    for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
  }

  int offset_minutes = 0;
  if (position < text.size() && (text[position] == 'Z' || text[position] == 'z')) {
    ++position;
  } else if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    const int sign = text[position] == '+' ? 1 : -1;
    // The order matters: the length is tested before the colon is read, so a text that ends after
    // "+02" is refused without reading beyond it.
    if (!digits_at(text, position + 1, 2) || position + 3 >= text.size() ||
        text[position + 3] != ':' || !digits_at(text, position + 4, 2)) {
      return std::nullopt;
    }
    const int offset_hour = number_at(text, position + 1, 2);
    const int offset_minute = number_at(text, position + 4, 2);
    if (offset_hour > 23 || offset_minute > 59) return std::nullopt;
    offset_minutes = sign * (offset_hour * 60 + offset_minute);
    position += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, even a space, makes the text invalid.
  if (position != text.size()) return std::nullopt;

  // The offset is how far local time is ahead of UTC, so it is subtracted: 02:00:00+02:00 gives
  // 00:00:00Z. Second 60 simply carries into the next minute in this sum.
  const sys_seconds local =
      sys_days(date) + hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  return UtcTime{local - std::chrono::minutes(offset_minutes), nanoseconds};
}

}  // namespace service::db::sqlite::detail
