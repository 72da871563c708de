// The pending-edit queue: local edits waiting to be written back to the outside systems. An
// edit whose retry count reached 15 is dormant: it stays queued but no longer holds its entity
// back.
#include <chrono>
#include <cstdio>

#include "db/sqlite/dates.hpp"
#include "db/sqlite/statement.hpp"

namespace service::db::sqlite {
namespace {

using detail::execute;
using detail::field;
using detail::query_all;
using detail::require_utf8;
using detail::RowReader;

// Whole seconds since 1970-01-01T00:00:00Z; a clock set before that reads as 0.
std::uint64_t seconds_since_epoch() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// An edit retried this often is dormant.
constexpr std::int64_t dormant_after = 15;

// A retry count, read with the row's id (column 1) to name the row in an error.
std::int64_t map_count(RowReader& row) {
  const std::int64_t count = row.int64(0);
  row.identify("pending_edits", 1);
  return count;
}

}  // namespace

std::expected<void, StoreError> SqliteStore::queue_pending_edit(std::string_view entity_type,
                                                                std::string_view entity_id,
                                                                std::string_view edit_type,
                                                                std::string_view payload) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"entity_type", entity_type},
      {"entity_id", entity_id},
      {"edit_type", edit_type},
      {"payload", payload},
  };
  for (const auto& [name, text] : texts) {
    if (auto valid = require_utf8(name, text); !valid) return valid;
  }
  const std::string created_at = format_utc_timestamp(seconds_since_epoch());

  // One transaction: a failed INSERT must not lose the edit that the DELETE removed.
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Whatever its retry count: queuing again revives a dormant edit as a fresh one.
  if (auto deleted =
          execute(connection(), "DELETE FROM pending_edits WHERE entity_id = ?1 AND edit_type = ?2",
                  entity_id, edit_type);
      !deleted) {
    return deleted;
  }
  if (auto inserted = execute(connection(),
                              "INSERT INTO pending_edits (entity_type, entity_id, edit_type, "
                              "payload, created_at, retry_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                              entity_type, entity_id, edit_type, payload, created_at);
      !inserted) {
    return inserted;
  }
  return transaction->commit();
}

std::expected<std::int64_t, StoreError> SqliteStore::count_active_pending_edits() const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // Each retry count is read rather than compared in SQL, where a TEXT value is greater than any
  // number and a damaged row would silently count as dormant.
  auto counts = query_all(connection(), "SELECT retry_count, id FROM pending_edits", map_count);
  if (!counts) return std::unexpected(std::move(counts.error()));
  std::int64_t active = 0;
  for (const std::int64_t retries : *counts) active += retries < dormant_after ? 1 : 0;
  return active;
}

std::expected<bool, StoreError> SqliteStore::has_pending_edits_for_entity(
    std::string_view entity_type, std::string_view entity_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // The entity's rows, and every row whose key is not TEXT: such a row (a BLOB id never equals a
  // TEXT one) fails the read instead of passing for another entity's edit.
  auto retries = query_all(
      connection(),
      "SELECT entity_type, entity_id, retry_count, id FROM pending_edits WHERE (entity_type = ?1 "
      "AND "
      "entity_id = ?2) OR typeof(entity_type) <> 'text' OR typeof(entity_id) <> 'text'",
      [](RowReader& row) {
        (void)row.text(0);
        (void)row.text(1);
        const std::int64_t count = row.int64(2);
        row.identify("pending_edits", 3);
        return count;
      },
      field("entity_type", entity_type), field("entity_id", entity_id));
  if (!retries) return std::unexpected(std::move(retries.error()));
  for (const std::int64_t count : *retries) {
    if (count < dormant_after) return true;
  }
  return false;
}

std::string format_utc_timestamp(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char text[64];
  std::snprintf(
      text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
      static_cast<unsigned long long>(date.year), static_cast<unsigned long long>(date.month),
      static_cast<unsigned long long>(date.day), static_cast<unsigned long long>(rest / 3600),
      static_cast<unsigned long long>(rest % 3600 / 60),
      static_cast<unsigned long long>(rest % 60));
  return text;
}

CivilDate civil_from_days(std::uint64_t days) noexcept {
  // The published days-to-civil conversion, in unsigned arithmetic: eras of 400 years (146097
  // days), years counted from 1 March so that the leap day ends the year.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z % 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

}  // namespace service::db::sqlite
