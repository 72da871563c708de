// SQLite's C API as the raw twins use it: a statement prepared where the store prepares its own
// and finalized when dropped, binds and reads with no checks beyond SQLite's result codes. Kept
// this thin so that a raw twin costs what SQLite costs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::bench {

class RawStatement {
 public:
  RawStatement(sqlite3& connection, std::string_view sql) {
    code_ = sqlite3_prepare_v2(&connection, sql.data(), static_cast<int>(sql.size()), &statement_,
                               nullptr);
  }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  ~RawStatement() { sqlite3_finalize(statement_); }

  [[nodiscard]] bool prepared() const { return code_ == SQLITE_OK && statement_ != nullptr; }

  void bind(int index, std::string_view text) {
    sqlite3_bind_text64(statement_, index, text.data() != nullptr ? text.data() : "", text.size(),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::optional<std::string>& text) {
    if (text) {
      bind(index, *text);
    } else {
      sqlite3_bind_null(statement_, index);
    }
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void bind(int index, bool value) { sqlite3_bind_int64(statement_, index, value ? 1 : 0); }
  void bind(int index, const std::optional<std::int64_t>& value) {
    if (value) {
      bind(index, *value);
    } else {
      sqlite3_bind_null(statement_, index);
    }
  }

  // Binds `values` to ?1, ?2, ... in turn.
  template <class... Values>
  void bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
  }

  // True while there is a row; check done() after the last.
  bool step() {
    code_ = sqlite3_step(statement_);
    return code_ == SQLITE_ROW;
  }
  [[nodiscard]] bool done() const { return code_ == SQLITE_DONE; }
  // Ready to run again from the first row, with new values bound next.
  void reset() { code_ = sqlite3_reset(statement_); }
  // Steps to the end; true when the statement completed.
  bool run() {
    while (step()) {
    }
    return done();
  }

  [[nodiscard]] int type(int index) const { return sqlite3_column_type(statement_, index); }
  [[nodiscard]] bool is_null(int index) const { return type(index) == SQLITE_NULL; }
  [[nodiscard]] std::string_view text_view(int index) const {
    const unsigned char* bytes = sqlite3_column_text(statement_, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
    return bytes != nullptr ? std::string_view(reinterpret_cast<const char*>(bytes), size)
                            : std::string_view();
  }
  [[nodiscard]] std::string text(int index) const { return std::string(text_view(index)); }
  [[nodiscard]] std::optional<std::string> optional_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return text(index);
  }
  [[nodiscard]] std::int64_t int64(int index) const {
    return sqlite3_column_int64(statement_, index);
  }
  [[nodiscard]] std::optional<std::int64_t> optional_int64(int index) const {
    if (is_null(index)) return std::nullopt;
    return int64(index);
  }
  [[nodiscard]] int column_count() const { return sqlite3_column_count(statement_); }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

// Prepares `sql`, binds `values` and runs it to the end; true when it completed.
template <class... Values>
bool raw_execute(sqlite3& connection, std::string_view sql, const Values&... values) {
  RawStatement statement(connection, sql);
  if (!statement.prepared()) return false;
  statement.bind_all(values...);
  return statement.run();
}

// Runs a text of statements without parameters, as the store's transactions and scripts do.
inline bool raw_batch(sqlite3& connection, const char* sql) {
  return sqlite3_exec(&connection, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Every row of `sql` as text, one line per row, each value tagged with its storage class: what
// the twins' checks compare two databases by.
inline std::string raw_dump(sqlite3& connection, std::string_view sql) {
  RawStatement statement(connection, sql);
  if (!statement.prepared()) return "cannot prepare: " + std::string(sql);
  std::string dump;
  while (statement.step()) {
    for (int i = 0; i < statement.column_count(); ++i) {
      dump += std::to_string(statement.type(i));
      dump += ':';
      dump += statement.text_view(i);
      dump += '|';
    }
    dump += '\n';
  }
  if (!statement.done()) dump += "failed";
  return dump;
}

}  // namespace service::bench
