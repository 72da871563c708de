#include "db/sqlite/statement.hpp"

#include <sqlite3.h>

#include <iomanip>
#include <limits>
#include <sstream>

#include "unicode.hpp"

namespace service::db::sqlite::detail {
namespace {

StoreError misuse(const char* message) {
  return StoreError{StoreError::SqliteFailure{SQLITE_MISUSE, SQLITE_MISUSE, std::string(message)}};
}

std::unexpected<StoreError> text_conversion_failure(std::optional<int> column_index,
                                                    std::string name) {
  return std::unexpected(
      StoreError{StoreError::TextConversionFailure{column_index, std::move(name)}});
}

}  // namespace

StoreError sqlite_failure(sqlite3* connection, int result_code) {
  std::optional<std::string> message;
  if (connection != nullptr) {
    if (const char* text = sqlite3_errmsg(connection)) message = text;
  }
  return StoreError{StoreError::SqliteFailure{result_code & 0xff, result_code, std::move(message)}};
}

std::string sql_literal(std::string_view text) {
  std::string literal = "'";
  for (const char c : text) {
    literal += c;
    if (c == '\'') literal += c;
  }
  return literal += '\'';
}

std::expected<void, StoreError> require_utf8(std::string_view name, std::string_view text) {
  if (!service::detail::is_valid_utf8(text))
    return text_conversion_failure(std::nullopt, std::string(name));
  return {};
}

std::expected<void, StoreError> require_utf8(std::string_view name, const std::string& text) {
  return require_utf8(name, std::string_view(text));
}

std::expected<void, StoreError> require_utf8(std::string_view name,
                                             const std::optional<std::string>& text) {
  if (!text) return {};
  return require_utf8(name, *text);
}

std::expected<void, StoreError> execute_batch(sqlite3& connection, std::string_view sql) {
  // Prepared one statement at a time rather than through sqlite3_exec, which needs a
  // NUL-terminated copy of the whole text.
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int code =
        sqlite3_prepare_v2(&connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (code != SQLITE_OK) return std::unexpected(sqlite_failure(&connection, code));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (!statement) continue;  // only white space or comments were left
    do {
      code = sqlite3_step(statement.get());
    } while (code == SQLITE_ROW);
    if (code != SQLITE_DONE) return std::unexpected(sqlite_failure(&connection, code));
  }
  return {};
}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

std::expected<Statement, StoreError> Statement::prepare(sqlite3& connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(&connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (code != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(sqlite_failure(&connection, code));
  }
  if (raw == nullptr) {
    // An empty text prepares to no statement: a programming error, reported as SQLite would.
    return std::unexpected(misuse("statement text holds no statement"));
  }
  Statement statement(connection, raw);
  // A second statement would never run: refuse the text rather than run half of it. What
  // follows the first statement may only be white space or comments, which prepare to nothing.
  sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  if (sql.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) {
    sqlite3_stmt* next = nullptr;
    code =
        sqlite3_prepare_v2(&connection, sql.data(), static_cast<int>(sql.size()), &next, nullptr);
    sqlite3_finalize(next);
    if (code != SQLITE_OK || next != nullptr) {
      return std::unexpected(misuse("statement text holds more than one statement"));
    }
  }
  return statement;
}

std::expected<void, StoreError> Statement::check_bind(int result_code) const {
  if (result_code != SQLITE_OK) return std::unexpected(sqlite_failure(connection_, result_code));
  return {};
}

std::expected<void, StoreError> Statement::bind_text(int index, std::string_view text,
                                                     std::string_view name) {
  if (!service::detail::is_valid_utf8(text)) {
    // Built piece by piece: "?" + std::to_string(...) trips GCC 12's -Wrestrict at -O3.
    std::string parameter(name);
    if (parameter.empty()) parameter.append(1, '?').append(std::to_string(index));
    return text_conversion_failure(std::nullopt, std::move(parameter));
  }
  // A default-constructed view has no data pointer, which SQLite would bind as NULL; an empty
  // text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check_bind(sqlite3_bind_text64(statement_.get(), index, data, text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, StoreError> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_.get(), index, value));
}

std::expected<void, StoreError> Statement::bind_bool(int index, bool value) {
  return bind_int64(index, value ? 1 : 0);
}

std::expected<void, StoreError> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(statement_.get(), index));
}

std::expected<void, StoreError> Statement::bind_optional_text(
    int index, const std::optional<std::string>& text, std::string_view name) {
  if (!text) return bind_null(index);
  return bind_text(index, *text, name);
}

std::expected<void, StoreError> Statement::bind_optional_text(int index,
                                                              std::optional<std::string_view> text,
                                                              std::string_view name) {
  if (!text) return bind_null(index);
  return bind_text(index, *text, name);
}

std::expected<void, StoreError> Statement::bind_optional_int64(int index,
                                                               std::optional<std::int64_t> value) {
  if (!value) return bind_null(index);
  return bind_int64(index, *value);
}

std::expected<bool, StoreError> Statement::step() {
  int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(sqlite_failure(connection_, code));
}

void Statement::reset() noexcept {
  (void)sqlite3_reset(statement_.get());
}

std::expected<void, StoreError> Statement::run() {
  const bool own_transaction = sqlite3_get_autocommit(connection_) != 0;
  while (true) {
    auto row = step();
    if (!row) {
      // The progress handler also runs after a statement's last instruction: an interrupt from
      // there reaches a write that commits on its own after it has committed. Its changes then
      // stand (an interrupt earlier on rolls them back and leaves no row changed).
      if (row.error().primary_code() == SQLITE_INTERRUPT && own_transaction &&
          sqlite3_get_autocommit(connection_) != 0 && sqlite3_changes(connection_) > 0) {
        return {};
      }
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) return {};
  }
}

StorageClass Statement::column_storage_class(int index) const {
  switch (sqlite3_column_type(statement_.get(), index)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

StoreError Statement::type_mismatch(int index) const {
  const char* name = sqlite3_column_name(statement_.get(), index);
  return StoreError{StoreError::ColumnTypeMismatch{index, name != nullptr ? name : "",
                                                   column_storage_class(index)}};
}

std::expected<std::string_view, StoreError> Statement::text_at(int index) const {
  // The pointer first, then the length: asking for the length first could convert the value.
  const unsigned char* bytes = sqlite3_column_text(statement_.get(), index);
  // No pointer for a TEXT value means SQLite could not make one (out of memory), not "".
  if (bytes == nullptr) {
    const int code = sqlite3_errcode(connection_);
    return std::unexpected(sqlite_failure(connection_, code != SQLITE_OK ? code : SQLITE_NOMEM));
  }
  const std::string_view text(
      reinterpret_cast<const char*>(bytes),
      static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), index)));
  if (!service::detail::is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(statement_.get(), index);
    return text_conversion_failure(index, name != nullptr ? name : "");
  }
  return text;
}

std::expected<std::string_view, StoreError> Statement::column_text_view(int index) const {
  if (sqlite3_column_type(statement_.get(), index) != SQLITE_TEXT) {
    return std::unexpected(type_mismatch(index));
  }
  return text_at(index);
}

std::expected<std::string, StoreError> Statement::column_text(int index) const {
  auto text = column_text_view(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

std::expected<std::optional<std::string>, StoreError> Statement::column_optional_text(
    int index) const {
  // The storage class once: NULL is absent, TEXT is read, anything else does not fit.
  switch (sqlite3_column_type(statement_.get(), index)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_TEXT: {
      auto text = text_at(index);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::string(*text);
    }
    default: return std::unexpected(type_mismatch(index));
  }
}

std::expected<std::int64_t, StoreError> Statement::column_int64(int index) const {
  if (column_storage_class(index) != StorageClass::Integer) {
    return std::unexpected(type_mismatch(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), index));
}

std::expected<std::optional<std::int64_t>, StoreError> Statement::column_optional_int64(
    int index) const {
  if (column_storage_class(index) == StorageClass::Null) return std::nullopt;
  return column_int64(index);
}

std::expected<std::int32_t, StoreError> Statement::column_int32(int index) const {
  auto value = column_int64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(StoreError{StoreError::IntegerOutOfRange{index, *value}});
  }
  return static_cast<std::int32_t>(*value);
}

std::expected<bool, StoreError> Statement::column_flag(int index) const {
  auto value = column_int32(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

std::string Statement::column_as_key(int index) const {
  const char* name = sqlite3_column_name(statement_.get(), index);
  std::ostringstream key;
  key << (name != nullptr ? name : "?") << '=';
  sqlite3_stmt* raw = statement_.get();
  const auto as_hex = [&] {
    // The pointer first, then the length: asking for the length first could convert the value.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, index));
    const int size = sqlite3_column_bytes(raw, index);
    constexpr int shown = 16;
    key << "X'" << std::hex << std::setfill('0');
    for (int i = 0; bytes != nullptr && i < std::min(size, shown); ++i) {
      key << std::setw(2) << static_cast<unsigned>(bytes[i]);
    }
    key << std::dec << '\'';
    if (size > shown) key << "... (" << size << " bytes)";
  };
  switch (column_storage_class(index)) {
    case StorageClass::Null: key << "NULL"; break;
    case StorageClass::Integer: key << sqlite3_column_int64(raw, index); break;
    case StorageClass::Real: key << sqlite3_column_double(raw, index); break;
    case StorageClass::Blob: as_hex(); break;
    case StorageClass::Text: {
      const auto* bytes = sqlite3_column_text(raw, index);
      const std::string_view text(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(sqlite3_column_bytes(raw, index)));
      if (bytes != nullptr && service::detail::is_valid_utf8(text)) {
        key << sql_literal(text);
      } else {
        as_hex();
      }
      break;
    }
  }
  return key.str();
}

void name_row(StoreError& error, const Statement& statement, std::string_view table,
              int key_column) {
  const auto name = [&](std::string& error_table, std::string& row_key) {
    if (!error_table.empty()) return;
    error_table = table;
    row_key = statement.column_as_key(key_column);
  };
  if (auto* mismatch = std::get_if<StoreError::ColumnTypeMismatch>(&error.detail)) {
    name(mismatch->table, mismatch->row_key);
  } else if (auto* range = std::get_if<StoreError::IntegerOutOfRange>(&error.detail)) {
    name(range->table, range->row_key);
  } else if (auto* text = std::get_if<StoreError::TextConversionFailure>(&error.detail)) {
    // Only a text read from a column belongs to a row; a refused write names its field.
    if (text->column_index) name(text->table, text->row_key);
  }
}

std::expected<void, StoreError> commit_transaction(sqlite3& connection) {
  auto committed = execute_batch(connection, "COMMIT");
  // An interrupt from the progress handler after the COMMIT's last instruction finds the work
  // done and the transaction over; an interrupt before it leaves the transaction open.
  if (!committed && committed.error().primary_code() == SQLITE_INTERRUPT &&
      sqlite3_get_autocommit(&connection) != 0) {
    return {};
  }
  return committed;
}

std::expected<Transaction, StoreError> Transaction::begin(sqlite3& connection) {
  if (auto begun = execute_batch(connection, "BEGIN DEFERRED"); !begun) {
    // SQLite can report a failure, an interrupt for one, from a BEGIN that did open the
    // transaction.
    if (sqlite3_get_autocommit(&connection) == 0) (void)execute_batch(connection, "ROLLBACK");
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

Transaction::~Transaction() {
  // SQLite rolls some failures back by itself; a ROLLBACK then would only fail. A ROLLBACK that
  // fails leaves the transaction open, which the store's next operation finds and rolls back
  // before anything else runs.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) {
    (void)execute_batch(*connection_, "ROLLBACK");
  }
}

std::expected<bool, StoreError> table_exists(sqlite3& connection, std::string_view name) {
  auto count = query_one(
      connection, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
      [](RowReader& row) { return row.int64(0); }, name);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

std::expected<void, StoreError> Transaction::commit() {
  auto committed = commit_transaction(*connection_);
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace service::db::sqlite::detail
