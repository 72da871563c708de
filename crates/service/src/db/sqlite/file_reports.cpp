// Reports on a database file that change nothing in it: what an open would do (its history
// beside the embedded migrations) and what SQLite's own checks find.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/file_support.hpp"
#include "db/sqlite/migrations.hpp"
#include "db/sqlite/statement.hpp"

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace file_support;

std::vector<MigrationStatus> describe_history(std::span<const Migration> history,
                                              std::span<const detail::MigrationScript> embedded) {
  std::map<std::int32_t, MigrationStatus> by_version;
  for (const detail::MigrationScript& script : embedded) {
    const Migration& migration = script.migration;
    by_version[migration.version] = MigrationStatus{.version = migration.version,
                                                    .name = migration.name,
                                                    .state = MigrationState::Pending,
                                                    .applied_on = std::nullopt,
                                                    .recorded_checksum = std::nullopt,
                                                    .embedded_checksum = migration.checksum};
  }
  for (const Migration& record : history) {
    auto [status, inserted] = by_version.try_emplace(record.version);
    if (inserted) {
      status->second.version = record.version;
      status->second.name = record.name;
      status->second.state = MigrationState::Unknown;
    } else {
      const bool same =
          status->second.name == record.name && status->second.embedded_checksum == record.checksum;
      status->second.state = same ? MigrationState::Applied : MigrationState::Divergent;
    }
    status->second.applied_on = record.applied_on;
    status->second.recorded_checksum = record.checksum;
  }
  std::vector<MigrationStatus> statuses;
  for (auto& [version, status] : by_version) statuses.push_back(std::move(status));
  return statuses;
}

}  // namespace

std::expected<FileHistory, OpenError> inspect_file(const fs::path& path) {
  auto connection = open_for_queries(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3& db = **connection;
  auto recorded = read_recorded_file(db, path);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto foreign = refuse_foreign(*recorded, path)) return std::unexpected(std::move(*foreign));
  const std::vector<Migration>& history = recorded->history;
  const auto& migrations = detail::embedded_migrations();
  if (!migrations) return std::unexpected(OpenError{migrations.error()});

  FileHistory report;
  report.migrations = describe_history(history, *migrations);
  for (const Migration& record : history) {
    report.recorded_version = std::max(report.recorded_version, record.version);
  }
  for (const auto& script : *migrations) {
    report.embedded_version = std::max(report.embedded_version, script.migration.version);
  }
  if (auto pending = detail::plan_migrations(history, *migrations); pending) {
    for (const detail::MigrationScript* script : *pending) {
      report.pending.push_back(script->migration);
    }
  } else {
    report.refusal = std::move(pending.error());
  }
  // Before its migrations have run, a file may lack indexes of tables that they create: the
  // open builds those too.
  auto stale = stale_store_indexes(db);
  if (!stale) return std::unexpected(OpenError{file_failure(stale.error(), path)});
  for (const StoreIndex* index : *stale) report.indexes_to_build.emplace_back(index->name);
  auto mode = journal_mode(db, "PRAGMA journal_mode;");
  if (!mode) return std::unexpected(OpenError{file_failure(mode.error(), path)});
  report.switches_to_wal = *mode != "wal";
  report.marks_as_store = recorded->application_id != store_application_id;
  return report;
}

std::expected<std::vector<std::string>, OpenError> check_file(const fs::path& path) {
  auto connection = open_for_queries(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3& db = **connection;
  // Both checks look at one committed state, whatever another process writes meanwhile.
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(OpenError{file_failure(transaction.error(), path)});
  auto integrity = detail::query_all(db, "PRAGMA integrity_check",
                                     [](detail::RowReader& row) { return row.text(0); });
  if (!integrity) return std::unexpected(OpenError{file_failure(integrity.error(), path)});
  std::vector<std::string> problems;
  if (integrity->size() != 1 || integrity->front() != "ok") problems = std::move(*integrity);
  auto orphans = detail::query_all(
      db, "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check",
      [](detail::RowReader& row) {
        const auto rowid = row.optional_int64(1);
        return row.text(0) + " row " + (rowid ? std::to_string(*rowid) : "without rowid") +
               " refers to a missing row of " + row.text(2);
      });
  if (!orphans) return std::unexpected(OpenError{file_failure(orphans.error(), path)});
  for (std::string& orphan : *orphans) problems.push_back("foreign key: " + std::move(orphan));
  return problems;
}

}  // namespace service::db::sqlite
