// The migration runner: brings a connection's schema up to date from a list of versioned SQL
// scripts and keeps a history table of what it applied, refusing a database whose history
// disagrees with the scripts. It knows nothing of the tables the scripts create.
//
//   const auto& migrations = embedded_migrations();  // parsed and checksummed once
//   if (!migrations) return std::unexpected(migrations.error());
//   auto applied = run_migrations(connection, *migrations);  // the ones it ran, in order
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite.hpp"

namespace service::db::sqlite::detail {

// Every database of the system keeps its history under this one name.
inline constexpr std::string_view history_table = "schema_history";

// A script as the build embedded it: its file name without ".sql", and its bytes.
struct EmbeddedScript {
  std::string_view name;
  std::string_view text;
};

// The scripts of crates/service/src/db/migrations, in version order (generated at build time).
[[nodiscard]] std::span<const EmbeddedScript> embedded_scripts() noexcept;

// A migration with the script it runs.
struct MigrationScript {
  Migration migration;
  std::string_view script;
};

// SipHash-1-3 with zero keys over the name part, 0xFF, the version as four little-endian bytes,
// the script's bytes and 0xFF: any change to the script, comments included, changes it.
[[nodiscard]] std::uint64_t migration_checksum(std::string_view name, std::int32_t version,
                                               std::string_view script) noexcept;

// Reads an embedded name such as "V001__initial_schema" (prefix, version, name part) and
// checksums the script.
[[nodiscard]] std::expected<MigrationScript, MigrationError> parse_migration(
    std::string_view embedded_name, std::string_view script);

// The embedded scripts as unapplied migrations. Parsed and checksummed on first use only; the
// result is shared for the life of the process.
[[nodiscard]] const std::expected<std::vector<MigrationScript>, MigrationError>&
embedded_migrations();

// Where the runner's transactions come from. A private in-memory database runs each script and
// each history row in a transaction of its own. A file runs inside a write transaction that its
// opener holds around the whole run, so that processes opening the same file at once check and
// apply one after another, and a failed run leaves the file as it was.
enum class TransactionScope { PerItem, Caller };

// Checks the history of `connection` against `migrations`, then applies, in ascending version,
// every migration the history lacks. Returns the migrations it applied.
[[nodiscard]] std::expected<std::vector<Migration>, MigrationError> run_migrations(
    sqlite3& connection, std::span<const MigrationScript> migrations,
    TransactionScope scope = TransactionScope::PerItem);

// The rows of the history table, in ascending version; the table must exist. Runs in whatever
// transaction the connection is in and writes nothing.
[[nodiscard]] std::expected<std::vector<Migration>, MigrationError> read_history_rows(
    sqlite3& connection);

// Whether the history table exists, without creating it.
[[nodiscard]] std::expected<bool, StoreError> history_table_exists(sqlite3& connection);

// What the runner would apply to a database with `history`, in ascending version, or why it
// refuses the database: a recorded version that is not embedded or a lacking one below the
// latest (missing), a recorded migration that differs from the embedded one (divergent), an
// embedded version given twice (repeated).
[[nodiscard]] std::expected<std::vector<const MigrationScript*>, MigrationError> plan_migrations(
    std::span<const Migration> history, std::span<const MigrationScript> migrations);

// A history row's checksum text: decimal digits only, no sign or white space, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_checksum(std::string_view text);

// An instant in UTC as RFC 3339 describes it: whole seconds and a sub-second part.
struct UtcTime {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanoseconds = 0;

  bool operator==(const UtcTime&) const = default;
};

[[nodiscard]] UtcTime current_utc_time();

// "2026-04-07T00:00:00Z", or with the sub-second part when it is not zero:
// "2026-04-07T00:00:00.25Z" (nine digits at most, trailing zeros dropped).
[[nodiscard]] std::string format_applied_on(UtcTime time);

// Any RFC 3339 date-time (an offset other than Z included), as the instant it names; absent
// when the text is not one.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace service::db::sqlite::detail
