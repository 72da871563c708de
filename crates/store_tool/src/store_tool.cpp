/*
 * Turns the command line into one operation on a store file and its outcome into text or JSON with
 * an exit status. run parses the arguments against the table in commands() and hands the
 * invocation to the function for its command, which makes one library call and prints the result.
 * Library errors become a Failure through failure_of, and fail prints it. Two kinds of bad outcome
 * are kept apart throughout: kExitFound is a verdict on a file, kExitFailed means the work could
 * not be done. Results go to standard output, errors to standard error.
 */
#include "store_tool.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "import_orders.hpp"
#include "service/db/sqlite.hpp"
#include "tool_support/command_line.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

namespace store_tool {
namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;
// Fields stay in the order they are written, so a document reads the same from run to run.
using JsonDocument = nlohmann::ordered_json;

constexpr std::string_view kProgram = "service-store";

// ---------------------------------------------------------------------------------------------
// The command line

using tool_support::OptionSpec;

// These constants serve twice: the table below lists them for a command, and the command functions
// pass them to Invocation::has to ask whether they were given.
constexpr OptionSpec kJson{"--json", "",
                           "print the same facts as one JSON document on standard output"};
constexpr OptionSpec kCreate{"--create", "", "create FILE when it does not exist"};
constexpr OptionSpec kForce{"--force", "", "replace DEST when it exists"};
constexpr OptionSpec kStrict{"--strict", "", "stop at the first refused order"};

// A new command needs an id here, an entry in commands() with a larger array size, and a case in
// run.
enum class CommandId { Info, Validate, Migrate, Check, Backup, ImportOrders };

using Command = tool_support::Command<CommandId>;
using Invocation = tool_support::Invocation<CommandId>;

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The order of a command's operand names is the order of Invocation::operands: for backup, FILE is
// operands[0] and DEST is operands[1]. The command functions index them without checking the count
// and rely on the parser for it.
const std::array<Command, 6>& commands() {
  static const std::array<Command, 6> table{{
      {CommandId::Info,
       {"info",
        {"FILE"},
        {kJson},
        "each migration's state and the file's schema version",
        "Prints one line per migration, embedded in this release or recorded in FILE, in version\n"
        "order: version, name, state (applied, pending, divergent: recorded with another name or\n"
        "checksum, unknown: recorded by a newer release), the time it was applied and its\n"
        "checksum; then the schema version FILE is at and what an open would do with it:\n"
        "apply migrations, build the store's indexes, switch to a write-ahead log.\n"
        "FILE is opened for queries only and left as it was; a missing FILE is an error."}},
      {CommandId::Validate,
       {"validate",
        {"FILE"},
        {kJson},
        "whether this release would open FILE without applying anything",
        "Exits 0 when this release would open FILE without applying anything. Otherwise prints\n"
        "the migrations an open would apply, or why it would refuse FILE and what to do, and\n"
        "exits 1. Exits 3 when FILE cannot be opened or read at all. What an open would also\n"
        "do (build the store's indexes, switch to a write-ahead log) is printed, not counted.\n"
        "FILE is opened for queries only and left as it was."}},
      {CommandId::Migrate,
       {"migrate",
        {"FILE"},
        {kCreate, kJson},
        "apply the migrations FILE lacks, as the service's open does",
        "Opens FILE as the service does, which applies the migrations it lacks in one\n"
        "transaction, and prints each one applied. A refused FILE is left as it was (exit\n"
        "status 1); a FILE that cannot be opened, or a migration that fails, exits 3."}},
      {CommandId::Check,
       {"check",
        {"FILE"},
        {kJson},
        "SQLite's integrity and foreign-key checks",
        "Runs SQLite's integrity and foreign-key checks on FILE and prints \"ok\", or each "
        "problem\n"
        "and exits 1. Exits 3 when FILE cannot be opened, or is too damaged for the checks to\n"
        "run at all. FILE is opened for queries only and left as it was."}},
      {CommandId::Backup,
       {"backup",
        {"FILE", "DEST"},
        {kForce, kJson},
        "a consistent copy of FILE at DEST, taken without changing FILE",
        "Copies FILE to DEST as it stands, without applying any migration, even while the\n"
        "service writes to it. The copy is written beside DEST and renamed into place, so DEST\n"
        "never holds part of a copy. An existing DEST is refused (exit status 1) unless --force\n"
        "is given, also one that appears while the copy runs; so is a DEST that is FILE itself,\n"
        "or not a store file. A copy that fails exits 3."}},
      {CommandId::ImportOrders,
       {"import-orders",
        {"FILE", "ORDERS"},
        {kJson, kStrict},
        "Shopify orders from a REST list or bulk JSON Lines into cards",
        "Reads ORDERS, a REST {\"orders\": [...]} document or the JSON Lines of a bulk query\n"
        "(told apart by content), one order at a time, and makes one card per order in FILE,\n"
        "which must exist. An order whose Shopify order id belongs to a card updates that card's\n"
        "Shopify fields and keeps the rest; a new order gets a card whose id is the order's\n"
        "global id. Cards are written in batches of 1000, each all or nothing. A refused order\n"
        "is named by its line or index and the reason, and the others go on unless --strict is\n"
        "given. Prints one summary line. Exits 0 when every order was imported, 1 when some\n"
        "were refused, 3 when FILE or ORDERS could not be opened or read."}},
  }};
  return table;
}

// The one description that parsing, usage errors and help share. Its exit status text restates
// what the command functions return, so a change to a status has to be made in both places.
const tool_support::Program<CommandId>& program() {
  static const tool_support::Program<CommandId> described{
      .name = kProgram,
      .about =
          "Looks after a database file of the service's store: its schema version, whether "
          "this\nrelease would open it, its integrity, and a copy of it.",
      .commands = commands(),
      .version_help = "print the library's version and the schema version it embeds",
      .after_commands = {},
      .exit_status =
          "Exit status:\n"
          "  0  done: nothing needs attention\n"
          "  1  something found that needs attention: pending migrations, a refused "
          "history,\n"
          "     problems, a refused file or DEST\n"
          "  2  a usage error\n"
          "  3  could not run: FILE could not be opened or read, or a write failed"};
  return described;
}

// ---------------------------------------------------------------------------------------------
// Facts and their two forms

using tool_support::padded;
using tool_support::path_from_argument;

// Holds references to the caller's streams, so it must not outlive the call to run.
struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

void write_json(std::ostream& out, const JsonDocument& document) {
  // A name or message that is not valid UTF-8 (a file name on POSIX may be any bytes) is written
  // with U+FFFD in place of the bad bytes instead of failing the whole document.
  out << document.dump(2, ' ', false, JsonDocument::error_handler_t::replace) << '\n';
}

// Every document opens the same way: the format it follows, then the file it is about.
JsonDocument document_about(const std::string& file) {
  JsonDocument document;
  document["format"] = kJsonFormat;
  document["file"] = file;
  return document;
}

// An absent text becomes null instead of leaving the key out, so readers find the same keys in
// each document.
JsonDocument optional_text_json(const std::optional<std::string>& text) {
  return text ? JsonDocument(*text) : JsonDocument();
}

// What a refusal means for the file and what to do about it. The migration runner's own message
// stays as the runner words it; this is the line the tool adds after it.
std::optional<std::string> refusal_note(const sq::MigrationError& refusal) {
  using Error = sq::MigrationError;
  // The version decides between two opposite situations. If this release embeds versions up to 5,
  // migration 6 points to a file from a newer release, while migration 3 is a gap inside the range
  // this release knows.
  if (const auto* missing = std::get_if<Error::MissingVersion>(&refusal.detail)) {
    const sq::Migration& migration = missing->migration;
    const std::int32_t known = sq::embedded_schema_version();
    if (migration.version > known) {
      return migration.display_name() +
             " was written by a newer release of this library (this release knows schema "
             "versions up to " +
             std::to_string(known) + "): use the file with that release or a later one";
    }
    return "the file's history lacks " + migration.display_name() +
           ", which every release applies before the versions recorded after it: another "
           "program wrote the history; restore a copy of the file made before that";
  }
  // Both names and both checksums are given because the two sides may differ in either one.
  if (const auto* divergent = std::get_if<Error::DivergentVersion>(&refusal.detail)) {
    return "the file records " + divergent->applied.display_name() + " with checksum " +
           std::to_string(divergent->applied.checksum) + ", this release embeds " +
           divergent->embedded.display_name() + " with checksum " +
           std::to_string(divergent->embedded.checksum) +
           ": the file was brought up by other scripts of that version; use it with the release "
           "that wrote it, or restore a copy of the file made before";
  }
  if (std::holds_alternative<Error::UnparsableHistoryRow>(refusal.detail)) {
    return "another program changed the file's migration history; restore a copy of the file "
           "made before";
  }
  // The remaining kinds get no note, and their message stands alone.
  return std::nullopt;
}

// Why a command could not do what it was asked, in both forms, and the exit status it ends with.
struct Failure {
  // The order of the fields matters: failures are built from positional lists, as in failure_of
  // and backup. The status starts as kExitFailed, and a verdict has to lower it explicitly.
  std::string message;
  std::optional<int> sqlite_code;
  std::optional<std::string> note;  // what it means and what to do, where the message leaves it
  int status = kExitFailed;
};

// A primary code of 0 means that SQLite reported no error, so there is no code to show. Otherwise
// the extended code is given, since it holds the primary one in its low byte: 2067 is 8 * 256 +
// 19, a unique constraint within the constraint errors.
std::optional<int> sqlite_code(const sq::StoreError& error) {
  if (error.primary_code() != 0) return error.extended_code();
  return std::nullopt;
}

// The library's refusal of a file is a verdict on it (kExitFound), as a refused history is; a
// temporary copy that could not be created, renamed or made durable is a write that failed.
bool is_verdict(const sq::StoreError::FileRefusal& refusal) {
  switch (refusal.reason) {
    case sq::FileRefusalReason::CreateFailed:
    case sq::FileRefusalReason::RenameFailed:
    case sq::FileRefusalReason::FlushFailed: return false;
    // A reason added to the library later counts as a verdict until it is listed above.
    default: return true;
  }
}

// What a refusal of a file means and what to do, where the message does not say it.
std::optional<std::string> refusal_note(const sq::StoreError::FileRefusal& refusal) {
  switch (refusal.reason) {
    case sq::FileRefusalReason::SameFileAsSource:
      return "DEST names FILE itself; a copy needs a name of its own";
    case sq::FileRefusalReason::DestinationInUse:
      return "close every program that has DEST open, or copy to another name";
    case sq::FileRefusalReason::NotAStoreFile:
      return "the tool only reads and replaces the service's own store files";
    default: return std::nullopt;
  }
}

// Starts as a failure to do the work and becomes kExitFound only when the error carries a file
// refusal that is_verdict accepts. A refusal that is no verdict can still bring a note.
Failure failure_of(const sq::StoreError& error) {
  Failure failure{error.message(), sqlite_code(error), std::nullopt, kExitFailed};
  if (const auto* refusal = error.file_refusal()) {
    failure.note = refusal_note(*refusal);
    if (is_verdict(*refusal)) failure.status = kExitFound;
  }
  return failure;
}

// A refusal of the file's history is a verdict on a file that was read (kExitFound); a file that
// could not be opened or read, or a migration that failed on the way, is not (kExitFailed).
Failure failure_of(const sq::OpenError& error) {
  Failure failure{error.message(), std::nullopt, std::nullopt, kExitFailed};
  if (const auto* store = std::get_if<sq::StoreError>(&error.error)) {
    // Replaces the whole Failure, message included, so the store error's own code, note and status
    // are what the user sees.
    failure = failure_of(*store);
  } else if (const auto* migration = std::get_if<sq::MigrationError>(&error.error)) {
    // A database failure during a migration keeps kExitFailed and gains the SQLite code. The other
    // migration errors judge the recorded history, so they gain a note and kExitFound: a divergent
    // version, for instance, ends with both.
    if (const auto* failed = std::get_if<sq::MigrationError::DatabaseFailure>(&migration->detail)) {
      failure.sqlite_code = sqlite_code(failed->cause);
    } else {
      failure.note = refusal_note(*migration);
      failure.status = kExitFound;
    }
  }
  return failure;
}

// The stream is the caller's choice: fail sends the note to standard error beside its message,
// while info and validate print it on standard output as part of their report.
void write_note(std::ostream& stream, const std::optional<std::string>& note) {
  if (note) stream << "note: " << *note << '\n';
}

// "error: ..." and its note on standard error and, for scripts that asked for JSON, `document`
// with the same facts as its "error" field.
int fail(const Output& output, JsonDocument document, const Failure& failure) {
  output.err << "error: " << failure.message << '\n';
  write_note(output.err, failure.note);
  if (output.json) {
    // The three keys are present in each error; a missing code or note is null.
    document["error"] = {
        {"message", failure.message},
        {"sqlite_code", failure.sqlite_code ? JsonDocument(*failure.sqlite_code) : JsonDocument()},
        {"note", optional_text_json(failure.note)}};
    write_json(output.out, document);
  }
  return failure.status;
}

std::string_view state_name(sq::MigrationState state) {
  switch (state) {
    case sq::MigrationState::Applied: return "applied";
    case sq::MigrationState::Pending: return "pending";
    case sq::MigrationState::Divergent: return "divergent";
    case sq::MigrationState::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers that
  // check for it can warn about a state without a name.
  return "invalid";
}

// Checksums are 64-bit values. JSON carries them as decimal text, as the history table stores
// them: many JSON readers hold numbers as doubles, which would round them.
JsonDocument checksum_json(const std::optional<std::uint64_t>& checksum) {
  // A double holds whole numbers exactly up to 2^53: 9007199254740993 would come back as
  // 9007199254740992.
  return checksum ? JsonDocument(std::to_string(*checksum)) : JsonDocument();
}

JsonDocument refusal_json(const std::optional<sq::MigrationError>& refusal) {
  // null says that the history was not refused; info and validate rely on this to write the field
  // in either case.
  if (!refusal) return JsonDocument();
  std::ostringstream kind;
  kind << refusal->kind();
  return JsonDocument{{"kind", kind.str()},
                      {"message", refusal->message()},
                      {"note", optional_text_json(refusal_note(*refusal))}};
}

JsonDocument names_json(const std::vector<sq::Migration>& migrations) {
  // Starts as an array, so that an empty list is written as [] and not as null.
  JsonDocument names = JsonDocument::array();
  for (const sq::Migration& migration : migrations) names.push_back(migration.display_name());
  return names;
}

// The checksum column: the recorded one where there is one, else the embedded one, and both
// where they differ.
std::string checksum_column(const sq::MigrationStatus& status) {
  // A migration can also diverge by name with equal checksums; then one number is enough. With
  // different ones the column reads like "12 (embedded 34)".
  if (status.state == sq::MigrationState::Divergent && status.recorded_checksum &&
      status.embedded_checksum && *status.recorded_checksum != *status.embedded_checksum) {
    return std::to_string(*status.recorded_checksum) + " (embedded " +
           std::to_string(*status.embedded_checksum) + ")";
  }
  const auto& shown =
      status.recorded_checksum ? status.recorded_checksum : status.embedded_checksum;
  // A dash fills the column when neither checksum is known, so the table keeps its five columns.
  return shown ? std::to_string(*shown) : "-";
}

std::string summary_line(const sq::FileHistory& history) {
  std::string line = "schema version " + std::to_string(history.recorded_version) + " of " +
                     std::to_string(history.embedded_version) + ", ";
  // The refusal is tested before the pending list, because a refused file would not be migrated
  // whatever is pending. Without a refusal, a file at version 3 of 5 that lacks two migrations
  // gives "schema version 3 of 5, 2 pending".
  if (history.refusal) return line + "refused: " + history.refusal->message();
  if (history.pending.empty()) return line + "up to date";
  return line + std::to_string(history.pending.size()) + " pending";
}

// What an open would do besides its migrations, one line each: routine for a file that an
// earlier release or another tool made, and no cause for attention.
void write_upkeep(std::ostream& out, const sq::FileHistory& history) {
  for (const std::string& index : history.indexes_to_build) {
    out << "an open would build index " << index << '\n';
  }
  if (history.switches_to_wal) out << "an open would switch the file to a write-ahead log\n";
  if (history.marks_as_store) out << "an open would write the store's application id\n";
}

// The JSON form of write_upkeep. The facts are written even when false or empty, where the text
// form prints no line.
void add_upkeep_json(JsonDocument& document, const sq::FileHistory& history) {
  document["indexes_to_build"] = history.indexes_to_build;
  document["switches_to_wal"] = history.switches_to_wal;
  document["marks_as_store"] = history.marks_as_store;
}

// Works in two passes, since the widths are known only after the last row has been built. With
// versions 1 to 12 the first column is 2 wide, and version 1 gets one more leading space.
void write_migration_table(std::ostream& out, const std::vector<sq::MigrationStatus>& migrations) {
  std::vector<std::array<std::string, 5>> rows;
  std::array<std::size_t, 5> widths{};
  for (const sq::MigrationStatus& status : migrations) {
    rows.push_back({std::to_string(status.version), status.name,
                    std::string(state_name(status.state)), status.applied_on.value_or("-"),
                    checksum_column(status)});
    for (std::size_t column = 0; column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], rows.back()[column].size());
    }
  }
  for (const auto& row : rows) {
    // Versions align on the right; the last column is not padded, so no line ends in spaces.
    std::string line = "  " + std::string(widths[0] - row[0].size(), ' ') + row[0];
    // Starts after the version column, which was aligned above, and stops one short of the
    // checksum column, which is appended below.
    for (std::size_t column = 1; column + 1 < row.size(); ++column) {
      line += "  " + padded(row[column], widths[column]);
    }
    out << line << "  " << row.back() << '\n';
  }
}

// ---------------------------------------------------------------------------------------------
// The commands

int info(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto history = sq::inspect_file(path_from_argument(file));
  if (!history) return fail(output, document_about(file), failure_of(history.error()));
  if (output.json) {
    JsonDocument migrations = JsonDocument::array();
    for (const sq::MigrationStatus& status : history->migrations) {
      migrations.push_back({{"version", status.version},
                            {"name", status.name},
                            {"state", state_name(status.state)},
                            {"applied_on", optional_text_json(status.applied_on)},
                            {"recorded_checksum", checksum_json(status.recorded_checksum)},
                            {"embedded_checksum", checksum_json(status.embedded_checksum)}});
    }
    JsonDocument document = document_about(file);
    document["recorded_version"] = history->recorded_version;
    document["embedded_version"] = history->embedded_version;
    // The same test as ok in validate; the two must agree. Upkeep such as an index to build does
    // not count against it.
    document["up_to_date"] = !history->refusal && history->pending.empty();
    document["pending"] = names_json(history->pending);
    document["refusal"] = refusal_json(history->refusal);
    add_upkeep_json(document, *history);
    document["migrations"] = std::move(migrations);
    write_json(output.out, document);
  } else {
    write_migration_table(output.out, history->migrations);
    output.out << summary_line(*history) << '\n';
    if (history->refusal) write_note(output.out, refusal_note(*history->refusal));
    write_upkeep(output.out, *history);
  }
  return kExitOk;
}

// Asks the library for the same facts as info, but puts the verdict in the exit status as well.
int validate(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto history = sq::inspect_file(path_from_argument(file));
  if (!history) return fail(output, document_about(file), failure_of(history.error()));
  // Needs both: a refused history is not acceptable even if nothing is pending.
  const bool ok = !history->refusal && history->pending.empty();
  if (output.json) {
    JsonDocument document = document_about(file);
    document["ok"] = ok;
    document["recorded_version"] = history->recorded_version;
    document["embedded_version"] = history->embedded_version;
    document["pending"] = names_json(history->pending);
    document["refusal"] = refusal_json(history->refusal);
    add_upkeep_json(document, *history);
    write_json(output.out, document);
  } else if (history->refusal) {
    output.out << "refused: " << history->refusal->message() << '\n';
    write_note(output.out, refusal_note(*history->refusal));
  } else {
    // ok implies an empty pending list, so the output has either the ok line or the migrations an
    // open would apply, not both.
    if (ok) {
      output.out << "ok: schema version " << history->recorded_version << " of "
                 << history->embedded_version << '\n';
    }
    for (const sq::Migration& migration : history->pending) {
      output.out << "would apply " << migration.display_name() << '\n';
    }
    // Printed in both of these cases, but not after a refusal; the JSON form has the upkeep fields
    // even then.
    write_upkeep(output.out, *history);
  }
  return ok ? kExitOk : kExitFound;
}

// Uses migrate_file, which changes the file, where info and validate only inspect it. An empty
// list of applied migrations is a success, so running the command again on a current file ends
// with kExitOk.
int migrate(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  const fs::path path = path_from_argument(file);
  const bool create = invocation.has(kCreate);
  auto applied = sq::migrate_file(path, sq::OpenOptions{.create_if_missing = create});
  if (!applied) {
    Failure failure = failure_of(applied.error());
    std::error_code error;
    // Adds the hint about --create only where no other note explains the failure. symlink_status
    // looks at the link itself, so a link whose target is gone counts as existing and does not get
    // a hint that its name is missing.
    if (!create && !fs::exists(fs::symlink_status(path, error)) && !failure.note) {
      failure.note = file + " does not exist; --create creates it";
    }
    return fail(output, document_about(file), failure);
  }
  if (output.json) {
    JsonDocument document = document_about(file);
    document["applied"] = names_json(*applied);
    write_json(output.out, document);
    return kExitOk;
  }
  if (applied->empty()) output.out << "nothing to apply\n";
  for (const sq::Migration& migration : *applied) {
    output.out << "applied " << migration.display_name() << '\n';
  }
  return kExitOk;
}

// Separates failing to run the checks, which goes through fail, from problems the checks found,
// which are the command's result and end with kExitFound.
int check(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto problems = sq::check_file(path_from_argument(file));
  if (!problems) return fail(output, document_about(file), failure_of(problems.error()));
  if (output.json) {
    JsonDocument document = document_about(file);
    document["ok"] = problems->empty();
    // Written as an array in both cases, empty when the file passed.
    document["problems"] = *problems;
    write_json(output.out, document);
  } else if (problems->empty()) {
    output.out << "ok\n";
  } else {
    for (const std::string& problem : *problems) output.out << problem << '\n';
  }
  return problems->empty() ? kExitOk : kExitFound;
}

// Both outcomes use the same document, so the destination is added before the copy starts and
// appears in an error too.
int backup(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  const std::string& destination = invocation.operands[1];
  const fs::path target = path_from_argument(destination);
  JsonDocument document = document_about(file);
  document["destination"] = destination;
  // Without --force the library refuses any existing DEST (a link that points nowhere included),
  // also one that another process creates while the copy runs.
  const sq::BackupOptions options{.replace_existing = invocation.has(kForce)};
  if (auto copied = sq::backup_file(path_from_argument(file), target, options); !copied) {
    const auto* refusal = copied.error().file_refusal();
    // This refusal gets its own message because the library does not know the tool's --force
    // option. The other failures keep the library's message.
    if (refusal != nullptr && refusal->reason == sq::FileRefusalReason::DestinationExists) {
      return fail(output, std::move(document),
                  Failure{destination + " already exists (--force replaces it)", std::nullopt,
                          std::nullopt, kExitFound});
    }
    return fail(output, std::move(document), failure_of(copied.error()));
  }
  // The copy is already in place here, so a size that cannot be read does not make the command
  // fail: it becomes null in JSON and is left out of the text.
  std::error_code error;
  const std::uintmax_t size = fs::file_size(target, error);
  if (output.json) {
    document["bytes"] = error ? JsonDocument() : JsonDocument(size);
    write_json(output.out, document);
    return kExitOk;
  }
  output.out << "copied to " << destination;
  if (!error) output.out << " (" << size << " bytes)";
  output.out << '\n';
  return kExitOk;
}

}  // namespace

// Deals with the outcomes that touch no file first: a usage error goes to standard error with
// kExitUsage, help and version to standard output with kExitOk.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto line = tool_support::parse(program(), args);
  if (const auto* usage = std::get_if<tool_support::UsageError<CommandId>>(&line)) {
    err << "error: " << usage->message << '\n'
        << tool_support::short_usage(program(), usage->command);
    return kExitUsage;
  }
  if (const auto* help = std::get_if<tool_support::ShowHelp<CommandId>>(&line)) {
    out << tool_support::help(program(), *help);
    return kExitOk;
  }
  if (std::holds_alternative<tool_support::ShowVersion>(line)) {
    out << kProgram << ' ' << SERVICE_VERSION << " (schema version "
        << sq::embedded_schema_version() << ")\n";
    return kExitOk;
  }
  // The three other outcomes have returned above. If the parser gained another, std::get would
  // throw std::bad_variant_access here.
  const auto& invocation = std::get<Invocation>(line);
  const Output output{out, err, invocation.has(kJson)};
  switch (invocation.command->id) {
    case CommandId::Info: return info(invocation, output);
    case CommandId::Validate: return validate(invocation, output);
    case CommandId::Migrate: return migrate(invocation, output);
    case CommandId::Check: return check(invocation, output);
    case CommandId::Backup: return backup(invocation, output);
    case CommandId::ImportOrders:
      // The values follow the field order of ImportRequest. The last one asks for the progress
      // bar, which import_orders still holds back when standard error is not a terminal. Its
      // return value is passed on unchanged, so its statuses have to fit the ones described in
      // program().
      return import_orders({invocation.operands[0], invocation.operands[1], output.json,
                            invocation.has(kStrict), true},
                           out, err);
  }
  // Reached only by an id without a case above; it ends as a failure, so a forgotten command
  // cannot look like success.
  return kExitFailed;
}

}  // namespace store_tool
