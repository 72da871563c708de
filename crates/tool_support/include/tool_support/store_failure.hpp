// What the programs say when the library refuses a file or SQLite fails: the failure in the
// shared shape (kind, message, note, SQLite's code, exit status), worded for a person at a
// terminal and a script alike. Every command that opens a store file reports through it, so
// that one refusal ends every command the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/db/sqlite.hpp"
#include "tool_support/outcome.hpp"

namespace tool_support {

// SQLite's name for a result code's primary part, such as "SQLITE_BUSY" for 5 or 517.
[[nodiscard]] std::string sqlite_code_name(int code);

// What a refusal of a file's history means and what to do about it, after the migration runner's
// own message.
[[nodiscard]] std::optional<std::string> refusal_note(
    const service::db::sqlite::MigrationError& refusal);

// A refusal of the file (another program's database, an empty file, a directory) or of its
// history is a verdict on the file (kExitFound); a file that could not be opened or read, or a
// write that failed, is not (kExitFailed).
[[nodiscard]] tool_support::Failure failure_of(const service::db::sqlite::StoreError& error);
[[nodiscard]] tool_support::Failure failure_of(const service::db::sqlite::OpenError& error);

// Where `failure` is another connection's lock on `file`, says so and how to wait longer.
void explain_lock(tool_support::Failure& failure, std::string_view file,
                  std::chrono::milliseconds waited, bool can_wait_longer);

// Where `failure` is a write that found no room on the volume holding `written` (SQLite words a
// short write of its log as an I/O error), says that the disk is full.
void explain_full_disk(tool_support::Failure& failure, const std::filesystem::path& written);

}  // namespace tool_support
