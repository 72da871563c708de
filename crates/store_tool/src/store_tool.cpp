/*
 * Turns one command line into one call on the store library and reports the result as text or as a
 * JSON document. A static table describes the commands; the parser, the help, the manual page and
 * the completion script all work from it. run parses the arguments, checks operands and the
 * timeout, then hands the invocation to one handler. The handlers shown here call a single library
 * function, turn a failure into an error with an exit status through fail, and otherwise print
 * their findings and return a status of their own.
 */
#include "store_tool.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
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
#include "tool_support/manual.hpp"
#include "tool_support/outcome.hpp"
#include "tool_support/store_failure.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

namespace store_tool {
namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;
using tool_support::explain_full_disk;
using tool_support::explain_lock;
using tool_support::Failure;
using tool_support::failure_of;
using tool_support::JsonDocument;
using tool_support::kExitFailed;
using tool_support::kExitFound;
using tool_support::kExitOk;
using tool_support::kExitUsage;
using tool_support::refusal_note;

constexpr std::string_view kProgram = "service-store";

// ---------------------------------------------------------------------------------------------
// The command line

using tool_support::OptionSpec;

// Each option is one constant that appears in a command's option list and is later passed to has()
// or value(), so its spelling lives in one place. The second field names the option's value and is
// empty for a plain flag; among these five only kBusyTimeout has one.
constexpr OptionSpec kJson{"--json", "",
                           "print the same facts as one JSON document on standard output"};
constexpr OptionSpec kCreate{"--create", "", "create FILE when it does not exist"};
constexpr OptionSpec kForce{"--force", "", "replace DEST when it exists"};
constexpr OptionSpec kStrict{"--strict", "", "stop at the first refused order"};
// The default in this help text is prose only. When the option is absent, run takes the number for
// migrate from sq::OpenOptions and hands import_orders an empty optional, so a changed default has
// to be changed here as well.
constexpr OptionSpec kBusyTimeout{
    "--busy-timeout", "SECONDS",
    "how long to wait for another process that is writing to FILE\n(default 5)"};

// A new command needs a value here, a row in commands() with the array's size raised, and a case
// in run's switch. Without the case, run would fall through to kExitFailed.
enum class CommandId { Info, Validate, Migrate, Check, Backup, ImportOrders };

// A backup copies a damaged file page by page, damage included, so it is no way out.
constexpr std::string_view kDamagedNote =
    "the file is damaged, and a copy made with backup would be damaged too: restore it from a "
    "copy made before the damage, or salvage the rows it still holds with the sqlite3 shell "
    "(sqlite3 FILE .recover | sqlite3 NEW.db)";

using Command = tool_support::Command<CommandId>;
using Invocation = tool_support::Invocation<CommandId>;

// The order of the operand names in a row fixes the indexes the handlers use: for backup,
// operands[0] is FILE and operands[1] is DEST. run also compares these names, so renaming ORDERS
// would change which operand may be "-".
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
        {kBusyTimeout, kCreate, kJson},
        "apply the migrations FILE lacks, as the service's open does",
        "Opens FILE as the service does, which applies the migrations it lacks in one\n"
        "transaction, and prints each one applied. A refused FILE is left as it was (exit\n"
        "status 1); a FILE that cannot be opened, or a migration that fails, exits 3."}},
      {CommandId::Check,
       {"check",
        {"FILE"},
        {kJson},
        "SQLite's integrity and foreign-key checks",
        "Runs SQLite's integrity and foreign-key checks on FILE and prints \"ok\", or each\n"
        "problem and exits 1. A damaged file is a finding too: every problem the checks found\n"
        "before the damage stopped them, then that the file is damaged (exit status 1). A FILE\n"
        "that open would refuse is refused the same way (exit status 1); one that cannot be\n"
        "opened or read at all exits 3. FILE is opened for queries only and left as it was."}},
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
        {kBusyTimeout, kJson, kStrict},
        "Shopify orders from a REST list or bulk JSON Lines into cards",
        "Reads ORDERS (- for standard input), a REST {\"orders\": [...]} document or the JSON\n"
        "Lines of a bulk query (told apart by content), one order at a time, and makes one card\n"
        "per order in FILE, which must exist. An order whose Shopify order id belongs to a card\n"
        "updates that card's Shopify fields and keeps the rest; a new order gets a card whose id\n"
        "is the order's global id. Cards are written in batches of 1000, each all or nothing. A\n"
        "refused order is named by its line or index and the reason, and the others go on\n"
        "unless --strict is given. Prints one summary line, also after Ctrl-C, which stops\n"
        "after the batches already written. Exits 0 when every order was imported, 1 when some\n"
        "were refused or FILE was refused, 3 when FILE or ORDERS could not be opened or read or\n"
        "a batch could not be written, 130 when stopped by Ctrl-C."}},
  }};
  return table;
}

// Built on the first call and kept until the process ends, like the command table it is made from.
// A function-local static avoids depending on the order in which globals of different source files
// are initialized.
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
          "  3  could not run: FILE could not be opened or read, or a write failed\n"
          "  130  stopped by Ctrl-C, after saying what was done"};
  return described;
}

// ---------------------------------------------------------------------------------------------
// Facts and their two forms

using tool_support::padded;
using tool_support::path_from_argument;

// Holds references, so both streams must outlive it; run builds one per call from its own
// parameters. The json flag picks the form in which a handler prints its findings.
struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

using tool_support::write_json;

// Every document opens the same way: the format it follows, then the file it is about.
JsonDocument document_about(const std::string& file) {
  JsonDocument document = tool_support::json_document();
  document["file"] = file;
  return document;
}

// Absent text becomes JSON null instead of a missing key, so a reader finds the same keys in
// either case.
JsonDocument optional_text_json(const std::optional<std::string>& text) {
  return text ? JsonDocument(*text) : JsonDocument();
}

void write_note(std::ostream& stream, const std::optional<std::string>& note) {
  if (note) stream << "note: " << *note << '\n';
}

// "error: ..." and its note on standard error and, for scripts that asked for JSON, `document`
// with the same facts as its "error" field.
int fail(const Output& output, JsonDocument document, const Failure& failure) {
  return tool_support::fail(output.out, output.err, output.json, std::move(document), failure);
}

// The views point at string literals and stay valid for the whole run. These words appear both in
// info's table and in its JSON, so changing one changes the output that scripts read.
std::string_view state_name(sq::MigrationState state) {
  switch (state) {
    case sq::MigrationState::Applied: return "applied";
    case sq::MigrationState::Pending: return "pending";
    case sq::MigrationState::Divergent: return "divergent";
    case sq::MigrationState::Unknown: return "unknown";
  }
  // Reached only when the value is none of the listed enumerators. With no default case above, a
  // compiler can warn when a new state is added and not handled.
  return "invalid";
}

// Checksums are 64-bit values. JSON carries them as decimal text, as the history table stores
// them: many JSON readers hold numbers as doubles, which would round them.
JsonDocument checksum_json(const std::optional<std::uint64_t>& checksum) {
  // For example, 9007199254740993 (2^53 + 1) read as a double becomes 9007199254740992, while the
  // text "9007199254740993" survives. An absent checksum becomes null.
  return checksum ? JsonDocument(std::to_string(*checksum)) : JsonDocument();
}

// Null means that an open would not refuse the file. The kind goes through a string stream because
// its text form comes from the type's stream operator.
JsonDocument refusal_json(const std::optional<sq::MigrationError>& refusal) {
  if (!refusal) return JsonDocument();
  std::ostringstream kind;
  kind << refusal->kind();
  return JsonDocument{{"kind", kind.str()},
                      {"message", refusal->message()},
                      {"note", optional_text_json(refusal_note(*refusal))}};
}

JsonDocument names_json(const std::vector<sq::Migration>& migrations) {
  // Starts as an explicit array so that an empty list is written as [] and not as null, which a
  // default-constructed document would give.
  JsonDocument names = JsonDocument::array();
  for (const sq::Migration& migration : migrations) names.push_back(migration.display_name());
  return names;
}

// The checksum column: the recorded one where there is one, else the embedded one, and both
// where they differ.
std::string checksum_column(const sq::MigrationStatus& status) {
  // A divergent migration may differ in its name alone, and then its two checksums are equal and
  // one is enough. With 7 recorded and 9 embedded the column reads "7 (embedded 9)"; with 7 and 7
  // it reads "7".
  if (status.state == sq::MigrationState::Divergent && status.recorded_checksum &&
      status.embedded_checksum && *status.recorded_checksum != *status.embedded_checksum) {
    return std::to_string(*status.recorded_checksum) + " (embedded " +
           std::to_string(*status.embedded_checksum) + ")";
  }
  const auto& shown =
      status.recorded_checksum ? status.recorded_checksum : status.embedded_checksum;
  // The dash stands for a migration with neither checksum, so the column is never blank.
  return shown ? std::to_string(*shown) : "-";
}

std::string summary_line(const sq::FileHistory& history) {
  // A refusal is tested before the pending list, so a refused file is reported as refused even
  // when migrations are pending too. A file at version 9 of 12 with three migrations to apply
  // gives "schema version 9 of 12, 3 pending".
  std::string line = "schema version " + std::to_string(history.recorded_version) + " of " +
                     std::to_string(history.embedded_version) + ", ";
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

void add_upkeep_json(JsonDocument& document, const sq::FileHistory& history) {
  // All three keys are written even when there is nothing to do, as an empty list or false. They
  // stay apart from "ok" and "up_to_date", which do not take them into account.
  document["indexes_to_build"] = history.indexes_to_build;
  document["switches_to_wal"] = history.switches_to_wal;
  document["marks_as_store"] = history.marks_as_store;
}

void write_migration_table(std::ostream& out, const std::vector<sq::MigrationStatus>& migrations) {
  // Two passes are needed: the first builds the cells and finds the widest in each column, and
  // only then can the second pad them. Widths are counted in bytes, as std::string::size does.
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
  // Each width is the largest size in its column, so the subtraction below cannot wrap around.
  // With versions 9 and 12 the width is 2, and 9 gets one extra space in front.
  for (const auto& row : rows) {
    // Versions align on the right; the last column is not padded, so no line ends in spaces.
    std::string line = "  " + std::string(widths[0] - row[0].size(), ' ') + row[0];
    // With five cells this runs over columns 1 to 3. Column 0 is already in the line, and the last
    // cell is added after the loop.
    for (std::size_t column = 1; column + 1 < row.size(); ++column) {
      line += "  " + padded(row[column], widths[column]);
    }
    out << line << "  " << row.back() << '\n';
  }
}

// ---------------------------------------------------------------------------------------------
// The commands

int info(const Invocation& invocation, const Output& output) {
  // Indexing without a check relies on the parser having accepted the operands that the command's
  // row in the table asks for; the other handlers do the same.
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
    // The same condition as validate's "ok": no refusal and nothing pending. The two must change
    // together, or the commands would contradict each other about one file.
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
  // Pending migrations or a refusal do not change the status here: info only reports, and succeeds
  // once the file could be inspected. Scripts that need a verdict as an exit status use validate.
  return kExitOk;
}

int validate(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto history = sq::inspect_file(path_from_argument(file));
  if (!history) return fail(output, document_about(file), failure_of(history.error()));
  // Decides both the "ok" field and the exit status, so the two forms of output cannot lead to
  // different statuses. Index builds and the switch to a write-ahead log are left out on purpose,
  // as the command's help says.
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
    // The ok line and the "would apply" lines exclude each other, because ok requires an empty
    // pending list. Upkeep lines can follow either. In the refused branch above, pending
    // migrations are not printed, though the JSON form still lists them.
    if (ok) {
      output.out << "ok: schema version " << history->recorded_version << " of "
                 << history->embedded_version << '\n';
    }
    for (const sq::Migration& migration : history->pending) {
      output.out << "would apply " << migration.display_name() << '\n';
    }
    write_upkeep(output.out, *history);
  }
  return ok ? kExitOk : kExitFound;
}

int migrate(const Invocation& invocation, const Output& output,
            std::chrono::milliseconds busy_timeout) {
  // Keeps the operand in two forms: the text as typed for messages and JSON, and the path for file
  // system calls.
  const std::string& file = invocation.operands[0];
  const fs::path path = path_from_argument(file);
  const bool create = invocation.has(kCreate);
  const sq::OpenOptions options{.create_if_missing = create, .busy_timeout = busy_timeout};
  auto applied = sq::migrate_file(path, options);
  if (!applied) {
    // The failure is refined step by step before it is reported. The two explain calls come first,
    // and the hint about --create is added only if no note is set by then, so it cannot replace a
    // more specific explanation.
    Failure failure = failure_of(applied.error());
    explain_lock(failure, file, options.busy_timeout, true);
    explain_full_disk(failure, path);
    std::error_code error;
    // symlink_status looks at the link itself, so a link that points nowhere counts as existing
    // and does not get this hint. The error_code overload keeps a failed lookup from throwing.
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
  // An empty list is a success: the file already had the migrations, and the status is 0 as it is
  // when some were applied.
  if (applied->empty()) output.out << "nothing to apply\n";
  for (const sq::Migration& migration : *applied) {
    output.out << "applied " << migration.display_name() << '\n';
  }
  return kExitOk;
}

int check(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto report = sq::check_file(path_from_argument(file));
  if (!report) return fail(output, document_about(file), failure_of(report.error()));
  const std::vector<std::string>& problems = report->problems;
  // Damage is kept apart from the problems because it ended the checks early, so the list may be
  // incomplete. Either one makes the result not ok, and damage counts even when the problem list
  // is empty.
  std::optional<std::string> damage;
  if (report->damage) damage = report->damage->message();
  const bool ok = problems.empty() && !damage;
  if (output.json) {
    JsonDocument document = document_about(file);
    document["ok"] = ok;
    // "damaged" is a plain flag for scripts, while "damage" carries the message, or null when
    // there is none.
    document["damaged"] = damage.has_value();
    document["problems"] = problems;
    document["damage"] = optional_text_json(damage);
    write_json(output.out, document);
  } else if (ok) {
    output.out << "ok\n";
  } else {
    for (const std::string& problem : problems) output.out << problem << '\n';
    if (damage) {
      output.out << "damaged: " << *damage << "\nnote: " << kDamagedNote << '\n';
    }
  }
  return ok ? kExitOk : kExitFound;
}

int backup(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  const std::string& destination = invocation.operands[1];
  const fs::path target = path_from_argument(destination);
  // Built before the copy starts so that the failure paths and the success path report the same
  // file and destination. Each path that moves it away returns at once.
  JsonDocument document = document_about(file);
  document["destination"] = destination;
  // Without --force the library refuses any existing DEST (a link that points nowhere included),
  // also one that another process creates while the copy runs.
  const sq::BackupOptions options{.replace_existing = invocation.has(kForce)};
  if (auto copied = sq::backup_file(path_from_argument(file), target, options); !copied) {
    // A null pointer means that the copy failed for a reason other than a refused file, so each
    // use below tests it first.
    const auto* refusal = copied.error().file_refusal();
    // Handled on its own so that the message can name --force, and so that the status is 1, a
    // finding, and not 3.
    if (refusal != nullptr && refusal->reason == sq::FileRefusalReason::DestinationExists) {
      return fail(
          output, std::move(document),
          Failure{"DestinationExists", destination + " already exists (--force replaces it)",
                  std::nullopt, std::nullopt, kExitFound});
    }
    Failure failure = failure_of(copied.error());
    // DEST refused for what it is, a folder or a device included, is a verdict on DEST.
    if (refusal != nullptr && refusal->path == destination &&
        (refusal->reason == sq::FileRefusalReason::IsADirectory ||
         refusal->reason == sq::FileRefusalReason::NotARegularFile ||
         refusal->reason == sq::FileRefusalReason::InvalidName)) {
      // Overrides the status that failure_of chose. The path comparison above limits this to DEST:
      // the same refusal about FILE keeps its status, since then there was nothing to copy.
      failure.status = kExitFound;
    }
    // Looks at DEST and not at FILE, because the copy is written beside DEST and it is that disk
    // which can fill up.
    explain_full_disk(failure, target);
    return fail(output, std::move(document), failure);
  }
  // The copy is already in place here, so failing to read its size is no failure of the command.
  // JSON then has null for "bytes", the text form leaves out the parentheses, and the status stays
  // 0.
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

// A whole number of seconds, at most a day: a wait longer than that is a mistake.
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  constexpr long long kLongest = 24 * 60 * 60;
  long long seconds = 0;
  // from_chars skips no spaces, accepts no plus sign and stops at the first character that does
  // not fit, so comparing end with the end of the text rejects "5s" and "1.5". Empty text and
  // numbers too large for long long come back as errors. "-1" parses and is caught by the sign
  // test; "0" is accepted.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || seconds < 0 ||
      seconds > kLongest) {
    return std::nullopt;
  }
  // Converts to milliseconds without loss: 90 becomes 90000, and the upper limit of 86400 seconds
  // becomes 86400000.
  return std::chrono::seconds(seconds);
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // The parser returns one of several alternatives. Usage errors, help and version requests are
  // answered first and return without touching a store file.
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
  // The other alternatives have returned by now. std::get throws on a mismatch, so an alternative
  // added to the parser's result needs its own branch above this line.
  const auto& invocation = std::get<Invocation>(line);
  // For errors that the parser does not find itself. They look like the parser's own usage errors
  // and have the same status; it captures by reference and is used only inside this call.
  const auto usage_error = [&](const std::string& message) {
    err << "error: " << message << '\n' << tool_support::short_usage(program(), invocation.command);
    return kExitUsage;
  };
  const auto& operands = invocation.command->text.operands;
  // Walks the given operands beside their names in the command table, staying within both lists.
  // In import-orders a "-" as FILE is rejected, while a "-" as ORDERS passes.
  for (std::size_t index = 0; index < invocation.operands.size() && index < operands.size();
       ++index) {
    // A store is a database file that SQLite reads and writes in place: no stream can be one.
    if (invocation.operands[index] == "-" && operands[index] != "ORDERS") {
      return usage_error(std::string(operands[index]) +
                         " cannot be standard input ('-'): it must be a database file; write "
                         "./- for a file of that name");
    }
  }
  // Empty means that the option was not given, which differs from an explicit 0. That is why the
  // default is filled in only where a command needs one.
  std::optional<std::chrono::milliseconds> busy_timeout;
  if (const auto text = invocation.value(kBusyTimeout)) {
    busy_timeout = parse_seconds(*text);
    if (!busy_timeout) {
      return usage_error("--busy-timeout needs a whole number of seconds, not " +
                         tool_support::in_quotes(*text));
    }
  }
  const Output output{out, err, invocation.has(kJson)};
  switch (invocation.command->id) {
    case CommandId::Info: return info(invocation, output);
    case CommandId::Validate: return validate(invocation, output);
    case CommandId::Migrate:
      // Reads the default from a fresh OpenOptions, so without the option migrate waits as long as
      // any other caller that leaves the field alone.
      return migrate(invocation, output, busy_timeout.value_or(sq::OpenOptions{}.busy_timeout));
    case CommandId::Check: return check(invocation, output);
    case CommandId::Backup: return backup(invocation, output);
    case CommandId::ImportOrders:
      // import_orders gets the streams and plain settings in place of an Output, and its return
      // value becomes the exit status. The timeout goes on as an optional, so the choice of a
      // default is left to it.
      return import_orders({.store_file = invocation.operands[0],
                            .orders_file = invocation.operands[1],
                            .json = output.json,
                            .strict = invocation.has(kStrict),
                            .progress = true,
                            .busy_timeout = busy_timeout},
                           out, err);
  }
  // Reached only when the id matches no case above. Returning a failure keeps a command without a
  // case from looking like a success.
  return kExitFailed;
}

std::string manual_page() {
  // Uses the same description as the parser and --help, so a command or option changed in the
  // table changes here without a second edit.
  return tool_support::manual_page(program(), SERVICE_VERSION);
}

std::string bash_completion() {
  return tool_support::bash_completion(program());
}

}  // namespace store_tool
