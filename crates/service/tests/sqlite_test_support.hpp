// Helpers shared by the store's test suites: open a store or a bare connection, and reach the
// database beneath the typed operations with raw SQL. Failures of the helpers themselves throw,
// which GoogleTest reports as a failure of the test that called them.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/sqlite/connection.hpp"
#include "db/sqlite/statement.hpp"
#include "random.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite::testing {

inline std::string describe(const auto& error) {
  std::ostringstream text;
  text << error;
  return text.str();
}

template <class T, class E>
T value_or_throw(std::expected<T, E> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + describe(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline SqliteStore open_store() {
  return value_or_throw(open_in_memory(), "open_in_memory");
}

// A connection set up like a store's, without the migrations.
inline detail::ConnectionHandle open_bare_connection() {
  return value_or_throw(detail::open_connection(), "open_connection");
}

inline void exec(sqlite3& connection, std::string_view sql) {
  value_or_throw(detail::execute_batch(connection, sql), sql);
}

inline void exec(const SqliteStore& store, std::string_view sql) {
  store.with_connection([&](sqlite3& connection) { exec(connection, sql); });
}

// The first column of the first row of `sql`, as an integer.
inline std::int64_t query_int(sqlite3& connection, std::string_view sql) {
  return value_or_throw(
      detail::query_one(connection, sql, [](detail::RowReader& row) { return row.int64(0); }), sql);
}

inline std::int64_t query_int(const SqliteStore& store, std::string_view sql) {
  return store.with_connection([&](sqlite3& connection) { return query_int(connection, sql); });
}

// The first column of the first row of `sql`, as an optional text.
inline std::optional<std::string> query_text(sqlite3& connection, std::string_view sql) {
  return value_or_throw(
      detail::query_one(connection, sql,
                        [](detail::RowReader& row) { return row.optional_text(0); }),
      sql);
}

inline std::optional<std::string> query_text(const SqliteStore& store, std::string_view sql) {
  return store.with_connection([&](sqlite3& connection) { return query_text(connection, sql); });
}

// True when no transaction is open on the store's connection.
inline bool in_autocommit(const SqliteStore& store) {
  return store.with_connection(
      [](sqlite3& connection) { return sqlite3_get_autocommit(&connection) != 0; });
}

// Rows inserted, updated or deleted on the connection since it was opened; rolled-back writes
// count too, so an unchanged total shows that no statement wrote anything.
inline std::int64_t total_changes(const SqliteStore& store) {
  return store.with_connection([](sqlite3& connection) {
    return static_cast<std::int64_t>(sqlite3_total_changes(&connection));
  });
}

// A new, empty folder under the system's temporary folder, removed with everything in it when
// the object goes.
class TempDirectory {
 public:
  TempDirectory() {
    std::array<std::byte, 8> bytes;
    service::detail::fill_random(bytes);
    std::string name = "service-test-";
    for (const std::byte byte : bytes) name += std::to_string(std::to_integer<unsigned>(byte));
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
  }

 private:
  std::filesystem::path path_;
};

// A file's bytes and modification time: equal snapshots mean the file was not touched.
struct FileSnapshot {
  std::string bytes;
  std::filesystem::file_time_type modified;
  bool operator==(const FileSnapshot&) const = default;
};

inline FileSnapshot snapshot(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return FileSnapshot{std::string(std::istreambuf_iterator<char>(in), {}),
                      std::filesystem::last_write_time(file)};
}

// The seed of a test's random choices: SERVICE_TEST_SEED when set, so that a failed run, whose
// seed the test prints, can be replayed; otherwise a fresh one.
inline unsigned test_seed() {
  if (const char* text = std::getenv("SERVICE_TEST_SEED"); text != nullptr && *text != '\0') {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

inline SqliteStore open_file_store(const std::filesystem::path& file,
                                   const OpenOptions& options = {}) {
  return value_or_throw(open_file(file, options), "open_file");
}

}  // namespace service::db::sqlite::testing
