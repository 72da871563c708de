// How the project's programs end: one set of exit statuses, and one failure type that says why a
// command could not do what it was asked, on standard error and in a --json document alike.
//
//   tool_support::Failure failure{"NotAStoreFile", "the file is not a store file: \"a.db\"",
//                                 "close the other program first", std::nullopt,
//                                 tool_support::kExitFound};
//   return tool_support::fail(std::cout, std::cerr, json, document, failure);
//
// A script tells "the file needs attention" (1) from "the tool could not look" (3) by the status
// alone, and what exactly went wrong by the error's "kind", which stays the same from release to
// release where the message may be reworded.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tool_support {

// Done: nothing needs attention.
inline constexpr int kExitOk = 0;
// The command ran and found what needs attention: a refused file, pending work, problems.
inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
// The command could not do its work: its input could not be opened or read, or a write failed.
inline constexpr int kExitFailed = 3;
// Stopped by Ctrl-C after saying what was done, as a shell reports a program that SIGINT ended.
inline constexpr int kExitInterrupted = 130;

// The version of the --json documents, their "format" field. It changes only when a field
// changes meaning or goes away; new fields may appear under the same version.
inline constexpr int kJsonFormat = 1;

// Fields stay in the order they are written, so a document reads the same from run to run.
using JsonDocument = nlohmann::ordered_json;

struct Failure {
  // A stable name for what went wrong: the library's refusal reason (such as "NotAStoreFile"),
  // SQLite's failure (such as "SQLITE_BUSY") or the program's own (such as "InputUnreadable").
  std::string kind;
  std::string message;
  std::optional<std::string> note;  // what it means and what to do, where the message leaves it
  std::optional<int> sqlite_code;   // SQLite's extended result code, where SQLite failed
  int status = kExitFailed;
};

// A document's first field: the format it follows.
[[nodiscard]] JsonDocument json_document();

// The "error" field of a document: kind, message, sqlite_code and note, each always present.
[[nodiscard]] JsonDocument error_json(const Failure& failure);

// `document` on `out` as the programs print JSON. A text that is not valid UTF-8 (a file name on
// POSIX may be any bytes) is written with U+FFFD in place of the bad bytes instead of failing the
// whole document.
void write_json(std::ostream& out, const JsonDocument& document);

// "error: ..." and its "note: ..." on `err`.
void report(std::ostream& err, const Failure& failure);

// Reports `failure` on `err` and, when `json`, prints `document` with it as its "error" field on
// `out`. Returns the failure's exit status.
int fail(std::ostream& out, std::ostream& err, bool json, JsonDocument document,
         const Failure& failure);

// A program's last step before it returns from main: flushes `out` and, where anything written
// there did not reach its destination (a full disk, a closed pipe), reports the failure
// OutputUnwritable on `err` and returns `unwritable_status`; else returns `status`. A caller must
// not take a report that never arrived for one that said all is well, so the failed write wins
// over whatever the command itself ended with.
//
//   int main(int argc, char** argv) {
//     const int status = my_tool::run(args, std::cout, std::cerr);
//     return tool_support::finish_output(std::cout, std::cerr, status);
//   }
[[nodiscard]] int finish_output(std::ostream& out, std::ostream& err, int status,
                                int unwritable_status = kExitFailed);

// "1 order", "2 orders": `noun` is the singular.
[[nodiscard]] std::string count_of(std::uint64_t count, std::string_view noun);

}  // namespace tool_support
