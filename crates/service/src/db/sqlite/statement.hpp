// The thin RAII layer over SQLite's C API that every store operation uses: prepare, bind, step,
// typed column reads. Every call reports failure as a `StoreError` value; nothing throws.
//
//   auto statement = Statement::prepare(db, "SELECT name FROM products WHERE product_id = ?1");
//   if (!statement) return std::unexpected(statement.error());
//   if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
//   auto row = statement->step();  // true while there is a row
//   auto name = statement->column_text(0);
//
// Like the public header, this one does not include sqlite3.h, so check cases and tests may use
// it without SQLite's include directory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/db/sqlite.hpp"

struct sqlite3_stmt;

namespace service::db::sqlite::detail {

// The SQLite failure that `result_code` (an extended code, the connection being in extended
// mode) stands for, with the connection's current message.
[[nodiscard]] StoreError sqlite_failure(sqlite3* connection, int result_code);

// `text` as an SQL string literal: in single quotes, each quote inside doubled.
[[nodiscard]] std::string sql_literal(std::string_view text);

// A text handed to a write must be valid UTF-8: SQLite would store the bytes, and every later
// read would refuse them.
[[nodiscard]] std::expected<void, StoreError> require_utf8(std::string_view name,
                                                           std::string_view text);
[[nodiscard]] std::expected<void, StoreError> require_utf8(std::string_view name,
                                                           const std::string& text);
[[nodiscard]] std::expected<void, StoreError> require_utf8(std::string_view name,
                                                           const std::optional<std::string>& text);

// A text argument together with the name of the field it came from, which an error about the
// text names: execute(db, sql, field("serial_id", serial_id), ...).
template <class Text>
struct Field {
  std::string_view name;
  const Text& value;
};

template <class Text>
[[nodiscard]] Field<Text> field(std::string_view name, const Text& value) noexcept {
  return Field<Text>{name, value};
}

// Runs every statement of `sql` in turn (no parameters, rows discarded).
[[nodiscard]] std::expected<void, StoreError> execute_batch(sqlite3& connection,
                                                            std::string_view sql);

class Statement {
 public:
  // `sql` holds exactly one statement; a second one is refused rather than never run.
  [[nodiscard]] static std::expected<Statement, StoreError> prepare(sqlite3& connection,
                                                                    std::string_view sql);

  // Parameters count from 1, as ?1 to ?n in the SQL text. A text that is not valid UTF-8 is
  // refused, named `name` in the error, or "?index" where no name is given.
  [[nodiscard]] std::expected<void, StoreError> bind_text(int index, std::string_view text,
                                                          std::string_view name = {});
  [[nodiscard]] std::expected<void, StoreError> bind_int64(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, StoreError> bind_bool(int index, bool value);
  [[nodiscard]] std::expected<void, StoreError> bind_null(int index);
  [[nodiscard]] std::expected<void, StoreError> bind_optional_text(
      int index, const std::optional<std::string>& text, std::string_view name = {});
  [[nodiscard]] std::expected<void, StoreError> bind_optional_text(
      int index, std::optional<std::string_view> text, std::string_view name = {});
  [[nodiscard]] std::expected<void, StoreError> bind_optional_int64(
      int index, std::optional<std::int64_t> value);

  // Binds `values` to ?1, ?2, ... in turn, each by its type (texts as TEXT, absent values as
  // NULL, integers as INTEGER, booleans as 1 or 0); stops at the first failure.
  template <class... Values>
  [[nodiscard]] std::expected<void, StoreError> bind_all(const Values&... values) {
    std::expected<void, StoreError> result;
    int index = 0;
    (void)((result = bind_value(++index, values), result.has_value()) && ...);
    return result;
  }

  // True when a row is ready to be read, false when the statement has run to completion.
  [[nodiscard]] std::expected<bool, StoreError> step();
  // Makes the statement ready to run again from its first row; bind the new values next. What a
  // failed run reported has been handed on already, so reset's own result is not.
  void reset() noexcept;
  // Steps to completion, discarding any rows: the way writes run. A write that commits on its
  // own and has committed is a success even where SQLite reports an interrupt after it.
  [[nodiscard]] std::expected<void, StoreError> run();

  // Columns count from 0. Each read checks the storage class it takes.
  [[nodiscard]] StorageClass column_storage_class(int index) const;
  [[nodiscard]] std::expected<std::string, StoreError> column_text(int index) const;
  // The same checks without the copy; the view lasts until the next step.
  [[nodiscard]] std::expected<std::string_view, StoreError> column_text_view(int index) const;
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> column_optional_text(
      int index) const;
  [[nodiscard]] std::expected<std::int64_t, StoreError> column_int64(int index) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> column_optional_int64(
      int index) const;
  [[nodiscard]] std::expected<std::int32_t, StoreError> column_int32(int index) const;
  // A flag is a 32-bit integer, true when not zero.
  [[nodiscard]] std::expected<bool, StoreError> column_flag(int index) const;

  // Column `index` as "name=value", the value as an SQL literal whatever its storage class
  // ('text', 42, 1.5, NULL, X'00ff'; a long BLOB or a text that is not UTF-8 shortened as hex):
  // a row's key as an error names it.
  [[nodiscard]] std::string column_as_key(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };

  Statement(sqlite3& connection, sqlite3_stmt* statement) noexcept
      : connection_(&connection), statement_(statement) {}

  std::expected<void, StoreError> bind_value(int index, std::string_view text) {
    return bind_text(index, text);
  }
  std::expected<void, StoreError> bind_value(int index, const std::string& text) {
    return bind_text(index, text);
  }
  std::expected<void, StoreError> bind_value(int index, const std::optional<std::string>& text) {
    return bind_optional_text(index, text);
  }
  std::expected<void, StoreError> bind_value(int index, std::optional<std::string_view> text) {
    return bind_optional_text(index, text);
  }
  std::expected<void, StoreError> bind_value(int index, std::int64_t value) {
    return bind_int64(index, value);
  }
  std::expected<void, StoreError> bind_value(int index, std::optional<std::int64_t> value) {
    return bind_optional_int64(index, value);
  }
  std::expected<void, StoreError> bind_value(int index, bool value) {
    return bind_bool(index, value);
  }
  template <class Text>
  std::expected<void, StoreError> bind_value(int index, const Field<Text>& text) {
    if constexpr (std::is_convertible_v<const Text&, std::string_view>) {
      return bind_text(index, text.value, text.name);
    } else {
      return bind_optional_text(index, text.value, text.name);
    }
  }

  [[nodiscard]] std::expected<void, StoreError> check_bind(int result_code) const;
  // A TEXT column's bytes, checked to be UTF-8; the storage class is the caller's to check.
  [[nodiscard]] std::expected<std::string_view, StoreError> text_at(int index) const;
  [[nodiscard]] StoreError type_mismatch(int index) const;

  sqlite3* connection_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Puts `table` and the key in column `key_column` of the row `statement` stands on into a read
// error of that row (a column that does not fit its field), so that the message names the row
// as well as the column. Any other error is left as it is.
void name_row(StoreError& error, const Statement& statement, std::string_view table,
              int key_column);

// Maps one row to a record, column by column, keeping the first column that fails to map:
//
//   RowReader row(statement);
//   ProductRow product{row.text(0), row.text(1), row.optional_text(2), ...};
//   row.identify("products", 0);  // the key column, named in an error
//   if (row.error()) return std::unexpected(*row.error());
class RowReader {
 public:
  explicit RowReader(const Statement& statement) noexcept : statement_(statement) {}

  // After the reads: names the row (its table and its key in column `key_column`) in the error
  // of a read that failed.
  void identify(std::string_view table, int key_column) {
    if (error_) name_row(*error_, statement_, table, key_column);
  }

  [[nodiscard]] std::string text(int index) { return take(statement_.column_text(index)); }
  [[nodiscard]] std::optional<std::string> optional_text(int index) {
    return take(statement_.column_optional_text(index));
  }
  [[nodiscard]] std::int64_t int64(int index) { return take(statement_.column_int64(index)); }
  [[nodiscard]] std::optional<std::int64_t> optional_int64(int index) {
    return take(statement_.column_optional_int64(index));
  }
  [[nodiscard]] bool flag(int index) { return take(statement_.column_flag(index)); }

  [[nodiscard]] const std::optional<StoreError>& error() const noexcept { return error_; }

 private:
  template <class T>
  T take(std::expected<T, StoreError> read) {
    if (read) return std::move(*read);
    if (!error_) error_ = std::move(read.error());
    return T{};
  }

  const Statement& statement_;
  std::optional<StoreError> error_;
};

// Prepares `sql`, binds `values` to ?1 to ?n and runs it to completion.
template <class... Values>
[[nodiscard]] std::expected<void, StoreError> execute(sqlite3& connection, std::string_view sql,
                                                      const Values&... values) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return bound;
  return statement->run();
}

// Every row that the prepared and bound `statement` gives, each mapped by `map(RowReader&)`, in
// the order SQLite returns them. The first row that fails to map fails the whole read.
template <class Map>
[[nodiscard]] auto read_rows(Statement& statement, Map& map)
    -> std::expected<std::vector<std::invoke_result_t<Map&, RowReader&>>, StoreError> {
  using Row = std::invoke_result_t<Map&, RowReader&>;
  std::vector<Row> rows;
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    RowReader reader(statement);
    Row row = map(reader);
    if (reader.error()) return std::unexpected(*reader.error());
    rows.push_back(std::move(row));
  }
}

// Every row of `sql`, each mapped by `map(RowReader&)`, in the order SQLite returns them. The
// first row that fails to map fails the whole read.
template <class Map, class... Values>
[[nodiscard]] auto query_all(sqlite3& connection, std::string_view sql, Map map,
                             const Values&... values)
    -> std::expected<std::vector<std::invoke_result_t<Map&, RowReader&>>, StoreError> {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  return read_rows(*statement, map);
}

// The first row of `sql`, mapped by `map`; further rows are ignored. No row is the `NoRow`
// error.
template <class Map, class... Values>
[[nodiscard]] auto query_one(sqlite3& connection, std::string_view sql, Map map,
                             const Values&... values)
    -> std::expected<std::invoke_result_t<Map&, RowReader&>, StoreError> {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::unexpected(StoreError{StoreError::NoRow{}});
  RowReader reader(*statement);
  auto row = map(reader);
  if (reader.error()) return std::unexpected(*reader.error());
  return row;
}

// As query_one, with no row as an absent result rather than an error.
template <class Map, class... Values>
[[nodiscard]] auto query_optional(sqlite3& connection, std::string_view sql, Map map,
                                  const Values&... values)
    -> std::expected<std::optional<std::invoke_result_t<Map&, RowReader&>>, StoreError> {
  auto row = query_one(connection, sql, std::move(map), values...);
  if (row) return std::move(*row);
  if (row.error().is_no_row()) return std::nullopt;
  return std::unexpected(std::move(row.error()));
}

// Whether the database holds a table named `name`: the store's own tables outside the migration
// history are made by their first write, so a read must ask before it queries one.
[[nodiscard]] std::expected<bool, StoreError> table_exists(sqlite3& connection,
                                                           std::string_view name);

// As `execute`, inside a transaction of its own: a statement that fails on a later row (a
// trigger's RAISE(FAIL) keeps what the statement changed before it) leaves nothing behind, where
// the statement alone would commit its earlier rows while reporting the failure.
template <class... Values>
[[nodiscard]] std::expected<void, StoreError> execute_atomically(sqlite3& connection,
                                                                 std::string_view sql,
                                                                 const Values&... values);

// "COMMIT", which succeeds where SQLite reports an interrupt after the work was done.
[[nodiscard]] std::expected<void, StoreError> commit_transaction(sqlite3& connection);

// A transaction that rolls back unless committed: "BEGIN DEFERRED" on `begin`, "COMMIT" on
// `commit`, "ROLLBACK" when dropped while still open, so no path leaves one open.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, StoreError> begin(sqlite3& connection);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] std::expected<void, StoreError> commit();

 private:
  explicit Transaction(sqlite3& connection) noexcept : connection_(&connection) {}

  sqlite3* connection_;  // null once committed or rolled back
};

template <class... Values>
std::expected<void, StoreError> execute_atomically(sqlite3& connection, std::string_view sql,
                                                   const Values&... values) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto done = execute(connection, sql, values...); !done) return done;
  return transaction->commit();
}

}  // namespace service::db::sqlite::detail
