// Reports on a database file that change nothing in it: what an open would do (its history
// beside the embedded migrations) and what SQLite's own checks find.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <variant>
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

std::expected<FileCheck, OpenError> check_file(const fs::path& path) {
  auto connection = open_for_queries(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3& db = **connection;
  FileCheck check;
  // Damage is what the checks are run for: met anywhere, it ends them as a finding.
  // `named` is an error that already names the file, which is not named twice.
  const auto damaged = [&](const StoreError& error, bool named = false) {
    if (error.primary_code() != SQLITE_CORRUPT) return false;
    check.damage = named ? error : file_failure(error, path);
    return true;
  };
  // Another program's database is refused as an open refuses it, before any check.
  auto recorded = read_recorded_file(db, path);
  if (!recorded) {
    const auto* failed = std::get_if<StoreError>(&recorded.error().error);
    if (failed != nullptr && damaged(*failed, true)) return check;
    // SQLite's word on the file ends the check; a history row that does not parse is another
    // matter than the file's pages, and the checks go on.
    if (failed != nullptr) return std::unexpected(std::move(recorded.error()));
  } else if (auto foreign = refuse_foreign(*recorded, path)) {
    return std::unexpected(std::move(*foreign));
  }

  // Both checks look at one committed state, whatever another process writes meanwhile.
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(OpenError{file_failure(transaction.error(), path)});
  auto integrity = detail::Statement::prepare(db, "PRAGMA integrity_check");
  if (!integrity) return std::unexpected(OpenError{file_failure(integrity.error(), path)});
  // Stepped by hand: where the check stops at damage, the rows it gave before are the report.
  std::vector<std::string> rows;
  while (true) {
    auto has_row = integrity->step();
    if (!has_row) {
      if (damaged(has_row.error())) break;
      return std::unexpected(OpenError{file_failure(has_row.error(), path)});
    }
    if (!*has_row) break;
    auto text = integrity->column_text(0);
    if (!text) return std::unexpected(OpenError{file_failure(text.error(), path)});
    rows.push_back(std::move(*text));
  }
  if (!(rows.size() == 1 && rows.front() == "ok")) check.problems = std::move(rows);
  if (check.damage) return check;
  auto orphans = detail::query_all(
      db, "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check",
      [](detail::RowReader& row) {
        const auto rowid = row.optional_int64(1);
        return row.text(0) + " row " + (rowid ? std::to_string(*rowid) : "without rowid") +
               " refers to a missing row of " + row.text(2);
      });
  if (!orphans) {
    if (damaged(orphans.error())) return check;
    return std::unexpected(OpenError{file_failure(orphans.error(), path)});
  }
  for (std::string& orphan : *orphans)
    check.problems.push_back("foreign key: " + std::move(orphan));
  return check;
}

std::ostream& operator<<(std::ostream& out, const FileCheck& check) {
  out << "FileCheck { problems: [";
  for (std::size_t i = 0; i < check.problems.size(); ++i) {
    out << (i == 0 ? "" : ", ") << '"' << check.problems[i] << '"';
  }
  out << "], damage: ";
  if (check.damage) {
    out << *check.damage;
  } else {
    out << "none";
  }
  return out << " }";
}

}  // namespace service::db::sqlite
