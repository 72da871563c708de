/*
 * Turns a command line into one operation on a secrets store and an exit status. `run` has `parse`
 * check the arguments, then sends init, doctor and copy off on their own, since each deals with
 * its stores differently; the other commands receive a store that is already open, either the
 * system's or the file's. Keys are picked by `choose_key`, and errors become a `Failure` that
 * `fail` reports. Notes on the key used go to standard error, so that standard output carries only
 * results.
 */
#include "secrets_tool.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "process_guard.hpp"
#include "secret_buffer.hpp"
#include "service/bootstrap/secret_chain.hpp"
#include "service/security/encrypted_file_store.hpp"
#include "service/security/secret_service_store.hpp"
#include "service/security/secret_store.hpp"
#include "service/security/windows_credential_store.hpp"
#include "tool_support/command_line.hpp"
#include "tool_support/manual.hpp"
#include "tool_support/outcome.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

namespace secrets_tool {
namespace {

namespace fs = std::filesystem;
namespace sec = service::security;
namespace efs = service::security::encrypted_file_store;
using tool_support::JsonDocument;

constexpr std::string_view kProgram = "service-secrets";

// ---------------------------------------------------------------------------------------------
// The command line

using tool_support::in_quotes;
using tool_support::OptionSpec;

// Three specs share the name --key-file and differ in their help text. The code asks for kKeyFile
// whichever of them the command lists, so it relies on options being looked up by name; the names
// must stay equal.
constexpr OptionSpec kKeyFile{"--key-file", "PATH", "the file's key is the 32 bytes in PATH"};
constexpr OptionSpec kInitKeyFile{"--key-file", "PATH",
                                  "key the file with PATH (32 random bytes, made when missing)"};
constexpr OptionSpec kNewKeyFile{"--new-key-file", "PATH",
                                 "the new key is PATH (32 random bytes, made when missing)"};
// The level names appear here, in the check in `parse` and in `cost_of`; a new level has to be
// added in all three.
constexpr OptionSpec kCost{"--cost", "LEVEL",
                           "Argon2id cost of a new passphrase: moderate (default),\n"
                           "interactive, sensitive, or min (test files only: warns)"};
constexpr OptionSpec kPassphraseFile{
    "--passphrase-file", "PATH",
    "the passphrase is PATH's content (owner-only; better than the environment)"};
constexpr OptionSpec kPassphraseFd{"--passphrase-fd", "N",
                                   "read the passphrase from descriptor N to its end"};
constexpr OptionSpec kNewPassphraseFile{"--new-passphrase-file", "PATH",
                                        "the new passphrase is PATH's content (owner-only)"};
constexpr OptionSpec kAllowEmpty{"--allow-empty", "", "keep an empty value (refused otherwise)"};
constexpr OptionSpec kSlot{"--slot", "N", "the key slot to remove, numbered as verify shows"};
// Has the same name as kNewKeyFile, with help worded for add-key. `new_key` looks up kNewKeyFile
// for both commands.
constexpr OptionSpec kAddKeyFile{"--new-key-file", "PATH",
                                 "the added key is PATH (32 random bytes, made when missing)"};
constexpr OptionSpec kJson{"--json", "",
                           "print the same facts as one JSON document on standard output"};
constexpr OptionSpec kStore{"--store", "system|file",
                            "the secrets file (default), or the system's own store (no FILE)"};
constexpr OptionSpec kFrom{"--from", "system|file", "the store to copy from"};
constexpr OptionSpec kTo{"--to", "system|file", "the store to copy to"};
constexpr OptionSpec kDryRun{"--dry-run", "", "say what would be copied, and copy nothing"};
constexpr OptionSpec kOverwrite{"--overwrite", "", "replace entries the destination holds already"};
constexpr OptionSpec kDoctorKeyFile{
    "--key-file", "PATH",
    "the file's key is the 32 bytes in PATH (else SERVICE_SECRETS_PASSPHRASE)"};

// A new command needs a value here, an entry in `commands()` and a branch in `run`.
enum class CommandId {
  Init,
  Set,
  Get,
  List,
  Remove,
  Rekey,
  AddKey,
  RemoveKey,
  Verify,
  Doctor,
  Copy
};

using Command = tool_support::Command<CommandId>;
using Invocation = tool_support::Invocation<CommandId>;
using UsageError = tool_support::UsageError<CommandId>;

// The array's size is part of its type: an entry too many does not compile, while one too few
// leaves an empty command at the end. A command that takes --store must list FILE as its first
// operand, because `parse` drops the first one for the system's store.
const std::array<Command, 11>& commands() {
  static const std::array<Command, 11> table{{
      {CommandId::Init,
       {"init",
        {"FILE"},
        {kInitKeyFile, kPassphraseFile, kPassphraseFd, kCost},
        "make a new secrets file with no entries",
        "Makes FILE, readable by its owner only, with one key slot: for the key file given\n"
        "with --key-file, or else for a passphrase (--passphrase-file, --passphrase-fd,\n"
        "SERVICE_SECRETS_PASSPHRASE, or asked twice on the terminal). An existing FILE is\n"
        "never replaced."}},
      {CommandId::Set,
       {"set",
        {"FILE", "REF"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kStore, kAllowEmpty},
        "keep the value on standard input under REF",
        "Reads the value from standard input, every byte up to its end (a trailing newline is\n"
        "part of the value), or, on a terminal, one line typed without echo. The value is\n"
        "never taken from the command line, where other users could see it. An empty value\n"
        "(an unset variable piped in, say) is refused unless --allow-empty is given.\n"
        "With --store system the value goes to the system's store, and FILE is not given."}},
      {CommandId::Get,
       {"get",
        {"FILE", "REF"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kStore},
        "write the value kept under REF to standard output",
        "Writes the value kept under REF to standard output exactly, with nothing added.\n"
        "With --store system the value comes from the system's store, and FILE is not given."}},
      {CommandId::List,
       {"list",
        {"FILE"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kJson, kStore},
        "the references held, sorted",
        "Prints every reference FILE holds, one a line, sorted by byte value; never a value.\n"
        "With --store system, those this program's library keeps in the system's store."}},
      {CommandId::Remove,
       {"remove",
        {"FILE", "REF"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kStore},
        "delete the entry under REF",
        "Deletes the entry under REF; a missing entry is an error. With --store system the\n"
        "entry is deleted from the system's store, and FILE is not given."}},
      {CommandId::Rekey,
       {"rekey",
        {"FILE"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kNewKeyFile, kNewPassphraseFile, kCost},
        "replace the file's key, revoking the old one",
        "Opens FILE with its current key and replaces every key slot with one for the new key:\n"
        "the key file given with --new-key-file, or else a new passphrase\n"
        "(SERVICE_SECRETS_NEW_PASSPHRASE, or asked twice on the terminal). The entries are\n"
        "sealed under a new data key: neither the old key nor an old copy of FILE opens\n"
        "anything written from now on."}},
      {CommandId::AddKey,
       {"add-key",
        {"FILE"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kAddKeyFile, kNewPassphraseFile, kCost},
        "add a second key (a recovery key)",
        "Opens FILE with its current key and adds a key slot for another key: the key file\n"
        "given with --new-key-file, or else a new passphrase (SERVICE_SECRETS_NEW_PASSPHRASE,\n"
        "or asked twice on the terminal). Both keys then open FILE; the data key stays."}},
      {CommandId::RemoveKey,
       {"remove-key",
        {"FILE"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kSlot},
        "remove a key slot",
        "Opens FILE with its current key and removes the key slot --slot N (numbered as\n"
        "verify shows them); the last slot is never removed. The data key stays: to revoke a\n"
        "key whose holder may have kept a copy of FILE, use rekey."}},
      {CommandId::Verify,
       {"verify",
        {"FILE"},
        {kKeyFile, kPassphraseFile, kPassphraseFd, kJson},
        "authenticate every byte; count the entries",
        "Opens FILE, which authenticates every byte of it, and prints the number of entries,\n"
        "the generation (raised by every write), the format version and the key slots, each\n"
        "with its kind and cost and whether the key given opens it."}},
      {CommandId::Doctor,
       {"doctor",
        {"[FILE]"},
        {kDoctorKeyFile, kJson},
        "which stores the service can use, and why not",
        "Shows the stores the service's credential loader asks, in order: the system's own\n"
        "store (the Windows Credential Manager, or the Secret Service on Linux) and the\n"
        "secrets FILE, each usable or not and why. It never asks for a passphrase: without\n"
        "--key-file or SERVICE_SECRETS_PASSPHRASE the file is reported as having no key.\n"
        "Exit status 0 when every store is usable, 1 otherwise."}},
      {CommandId::Copy,
       {"copy",
        {"FILE", "[PREFIX]"},
        {kFrom, kTo, kKeyFile, kDryRun, kOverwrite},
        "copy entries between the system's store and FILE",
        "Copies every entry (or those whose reference starts with PREFIX) from one store to\n"
        "the other: --from system --to file, or --from file --to system. An entry the\n"
        "destination holds already is kept unless --overwrite is given. Prints one line per\n"
        "entry; with --dry-run nothing is written. FILE must exist (see init)."}},
  }};
  return table;
}

// The parser, the help, the short usage, the manual page and the bash completion are all given
// this one description, so a change to the table reaches each of them.
const tool_support::Program<CommandId>& program() {
  static const std::string after_commands =
      "The key: --key-file PATH, or a passphrase from --passphrase-file PATH or\n"
      "--passphrase-fd N (the better ways), from " +
      std::string(kPassphraseVariable) +
      " (wiped from\nthe environment at start), or typed on the terminal without echo.";
  static const tool_support::Program<CommandId> described{
      .name = kProgram,
      .about =
          "Looks after the service's encrypted secrets file (its entries and its key), the\n"
          "system's own store (--store system), and copies between the two.",
      .commands = commands(),
      .version_help = "print the version and the file format version",
      .after_commands = after_commands,
      .exit_status = "Exit status: 0 done; 1 refused or failed; 2 a usage error."};
  return described;
}

// The command line as the shared parser reads it, then what only this program checks: the
// stores named, the pair that copy needs, the cost, and the operands (the system's store has
// no FILE).
tool_support::CommandLine<CommandId> parse(std::span<const std::string> args) {
  // Help, version and usage errors found by the shared parser are returned untouched; the checks
  // below apply only to an actual command. `parsed` points into `line`, which is returned as it is
  // once they all pass.
  auto line = tool_support::parse(program(), args, false);
  auto* parsed = std::get_if<Invocation>(&line);
  if (parsed == nullptr) return line;
  const Invocation& invocation = *parsed;
  const auto refuse = [&](std::string message) {
    return UsageError{std::move(message), invocation.command};
  };
  for (const OptionSpec& option : {kStore, kFrom, kTo}) {
    if (auto store = invocation.value(option); store && *store != "system" && *store != "file") {
      return refuse("unknown store " + in_quotes(*store) + " (system or file)");
    }
  }
  if (invocation.command->id == CommandId::Copy) {
    // Presence is checked first, because the comparison that follows dereferences both values.
    if (!invocation.has(kFrom) || !invocation.has(kTo)) return refuse("copy needs --from and --to");
    if (*invocation.value(kFrom) == *invocation.value(kTo)) {
      return refuse("--from and --to name the same store");
    }
  }
  std::span<const std::string_view> operands = invocation.command->text.operands;
  // For `set --store system REF` the expected operands shrink from FILE, REF to REF alone, so a
  // FILE given by habit is refused as one operand too many. The commands rely on this count when
  // they index the operands.
  if (invocation.value(kStore) == "system") operands = operands.subspan(1);
  if (auto mismatch = tool_support::operand_mismatch(operands, invocation.operands)) {
    return refuse(std::move(*mismatch));
  }
  if (auto cost = invocation.value(kCost); cost && *cost != "min" && *cost != "interactive" &&
                                           *cost != "moderate" && *cost != "sensitive") {
    return refuse("unknown cost " + in_quotes(*cost) +
                  " (moderate, interactive, sensitive or min)");
  }
  // Each option counts as 0 or 1, so --key-file together with --passphrase-fd makes 2 and is
  // refused. Without this, `choose_key` would take the first in its own order and silently ignore
  // the other.
  if (invocation.has(kPassphraseFile) + invocation.has(kPassphraseFd) + invocation.has(kKeyFile) >
      1) {
    return refuse("give one of --key-file, --passphrase-file and --passphrase-fd");
  }
  if (invocation.has(kNewKeyFile) && invocation.has(kNewPassphraseFile)) {
    return refuse("give one of --new-key-file and --new-passphrase-file");
  }
  // At most nine digits, so the largest number accepted is 999999999, which fits a 32-bit int;
  // std::stoi in `choose_key` therefore cannot overflow.
  if (auto fd = invocation.value(kPassphraseFd);
      fd &&
      (fd->empty() || fd->size() > 9 || fd->find_first_not_of("0123456789") != std::string::npos)) {
    return refuse("--passphrase-fd needs a descriptor number, not " + in_quotes(*fd));
  }
  if (invocation.command->id == CommandId::RemoveKey) {
    const auto slot = invocation.value(kSlot);
    if (!slot) return refuse("remove-key needs --slot N");
    // The order matters: std::stoi runs only on one or two digits, so it cannot throw. Both 0 and
    // 00 are refused, because `remove_key` subtracts one and would otherwise pass on a huge index.
    if (slot->empty() || slot->size() > 2 ||
        slot->find_first_not_of("0123456789") != std::string::npos || std::stoi(*slot) == 0) {
      return refuse("--slot needs a slot number from 1, not " + in_quotes(*slot));
    }
  }
  return line;
}

// ---------------------------------------------------------------------------------------------
// Keys

using tool_support::path_from_argument;

// `parse` has already refused unknown levels, so the last line is reached only for "moderate",
// whether given or assumed. A command without --cost gets the default as well.
efs::Argon2Cost cost_of(const Invocation& invocation) {
  const std::string level = invocation.value(kCost).value_or("moderate");
  if (level == "min") return efs::Argon2Cost::minimum();
  if (level == "interactive") return efs::Argon2Cost::interactive();
  if (level == "sensitive") return efs::Argon2Cost::sensitive();
  return efs::Argon2Cost::moderate();
}

// Why a command failed: the store's own error kind, or the program's (such as "no_key"), in the
// store's lower-case wording.
struct Failure {
  // The sentence for people; `kind` beside it is the short fixed word that lets a script tell
  // failures apart.
  std::string message;
  std::string kind;
};

// Holds the console by reference, so it must not outlive the one passed to `run`. The commands
// receive it in place of the console, so that each failure is reported in the form that was asked
// for.
struct Output {
  const Console& console;
  bool json = false;
  // The command works on the system's store, which has no file name to report.
  bool system_store = false;
};

// Every document opens with the format it follows, as the store tool's do.
void write_json(std::ostream& out, const JsonDocument& document) {
  // The frame's own members come first; a member of `document` with the same name would replace
  // one of them.
  JsonDocument framed = tool_support::json_document();
  for (const auto& [key, value] : document.items()) framed[key] = value;
  tool_support::write_json(out, framed);
}

// Returns the exit status, so that a command can report and leave in one statement. The document
// names the store for the system's store and the file otherwise, matching what `list` prints on
// success.
int fail(const Output& output, std::string_view file, const Failure& failure) {
  JsonDocument document = tool_support::json_document();
  if (output.system_store) {
    document["store"] = "system";
  } else {
    document["file"] = file;
  }
  return tool_support::fail(
      output.console.out, output.console.err, output.json, std::move(document),
      {failure.kind, failure.message, std::nullopt, std::nullopt, kExitFailed});
}

Failure from_store(const sec::SecretStoreError& error) {
  return Failure{error.message, std::string(sec::code_text(error.kind))};
}

// Which key opens (or will key) a file: a key file, a passphrase from a file, a descriptor or
// the environment, or one typed on the terminal. `fresh` asks twice, for a key about to be set.
struct ChosenKey {
  // For a key file this refers to a path; the file itself may not exist yet when create_key_file
  // is set.
  efs::KeySource source;
  std::string described;  // said on standard error; never the key
  // True only for a new key whose file is missing. The caller must then call create_key_file
  // before it hands `source` to a store.
  bool create_key_file = false;
};

// Where a key may come from besides the environment and the terminal.
struct KeyOptions {
  // `parse` lets at most one of the current key's three options through. For a new key, `new_key`
  // fills only the first two.
  std::optional<std::string> key_file;
  std::optional<std::string> passphrase_file;
  std::optional<std::string> passphrase_fd;
};

KeyOptions current_key_options(const Invocation& invocation) {
  return {invocation.value(kKeyFile), invocation.value(kPassphraseFile),
          invocation.value(kPassphraseFd)};
}

std::expected<ChosenKey, Failure> choose_key(const Console& console, const KeyOptions& given,
                                             std::string_view variable, std::string_view file,
                                             bool fresh) {
  // Sources are tried in a fixed order: key file, passphrase file, descriptor, environment,
  // terminal. An option on the command line thus wins over a variable that happens to be set, and
  // the terminal is asked only when nothing else was given.
  if (given.key_file) {
    const fs::path path = path_from_argument(*given.key_file);
    std::error_code ignored;
    // symlink_status looks at the link itself, so a dangling link counts as present and no key
    // file is created through it. For a current key nothing is marked missing; opening the store
    // has to report that.
    const bool missing = fresh && !fs::exists(fs::symlink_status(path, ignored));
    return ChosenKey{efs::KeySource::key_file(path), "the key file " + *given.key_file, missing};
  }
  if (given.passphrase_file) {
    auto source = efs::read_passphrase_file(path_from_argument(*given.passphrase_file));
    if (!source) return std::unexpected(from_store(source.error()));
    return ChosenKey{std::move(*source), "the passphrase in the file " + *given.passphrase_file,
                     false};
  }
  if (given.passphrase_fd) {
    auto read = read_descriptor(std::stoi(*given.passphrase_fd));
    if (!read) {
      return std::unexpected(Failure{"cannot read the passphrase from descriptor " +
                                         *given.passphrase_fd + ": " + read.error(),
                                     "input_unreadable"});
    }
    // One line end is dropped before the test for emptiness, so `echo` piped in with no text, a
    // lone newline, is refused as an empty passphrase. Other blanks remain part of the passphrase.
    read->drop_line_end();
    if (read->empty()) {
      return std::unexpected(Failure{
          "descriptor " + *given.passphrase_fd + " gave an empty passphrase", "empty_passphrase"});
    }
    return ChosenKey{efs::KeySource::passphrase(read->view()),
                     "the passphrase from descriptor " + *given.passphrase_fd, false};
  }
  // The variable is the caller's choice: rekey and add-key pass the one for the new passphrase, so
  // the current passphrase is not taken for the new one by mistake.
  if (auto from_environment = console.environment(variable)) {
    return ChosenKey{efs::KeySource::passphrase(from_environment->view()),
                     "the passphrase in " + std::string(variable), false};
  }
  const std::string what = fresh ? "New passphrase for " : "Passphrase for ";
  std::optional<SecretBuffer> first = console.ask_secret(what + std::string(file) + ": ");
  if (!first) {
    // init also asks for a fresh key, but under the ordinary variable and options. Only rekey and
    // add-key, which use the new-passphrase variable, are pointed to --new-key-file.
    const bool new_key = fresh && variable == kNewPassphraseVariable;
    return std::unexpected(
        Failure{"no key for " + std::string(file) + ": give " +
                    (new_key ? std::string("--new-key-file")
                             : std::string("--key-file, --passphrase-file or --passphrase-fd")) +
                    ", set " + std::string(variable) + ", or run on a terminal",
                "no_key"});
  }
  // A typing mistake in a new passphrase would seal the file under a key nobody knows, so it must
  // be typed twice the same. A current passphrase is asked once, since opening the file tests it.
  if (fresh) {
    std::optional<SecretBuffer> again = console.ask_secret("The same passphrase again: ");
    if (!again) return std::unexpected(Failure{"the terminal closed", "terminal_closed"});
    if (first->view() != again->view()) {
      return std::unexpected(Failure{"the two passphrases differ", "passphrases_differ"});
    }
  }
  return ChosenKey{efs::KeySource::passphrase(first->view()), "a passphrase from the terminal",
                   false};
}

// Used both when a file is created and when it is opened. The store's rekey and add_key take only
// a key, so the cost of a new slot has to reach the store through these options at opening.
efs::Options options_of(const Invocation& invocation, const Output& output) {
  efs::Options options;
  options.cost = cost_of(invocation);
  if (invocation.value(kCost) == "min") {
    output.console.err << "warning: --cost min protects a passphrase poorly: a guess costs almost "
                          "nothing. Use it for test files only.\n";
  }
  return options;
}

// The store a command works on. A secrets file today; the commands that only read and write
// entries see it as any listable store.
std::expected<std::unique_ptr<efs::EncryptedFileStore>, Failure> open_file_store(
    const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  // The last argument is false: this key must already open the file, so it is asked for once and
  // no key file is created.
  auto key =
      choose_key(output.console, current_key_options(invocation), kPassphraseVariable, file, false);
  if (!key) return std::unexpected(key.error());
  // Said before opening, so that when the key is wrong the user can see which source it came from.
  output.console.err << "key: " << key->described << '\n';
  auto store = efs::EncryptedFileStore::open(path_from_argument(file), key->source,
                                             options_of(invocation, output));
  if (!store) return std::unexpected(from_store(store.error()));
  return std::make_unique<efs::EncryptedFileStore>(std::move(*store));
}

// ---------------------------------------------------------------------------------------------
// The commands

int init(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto key =
      choose_key(output.console, current_key_options(invocation), kPassphraseVariable, file, true);
  if (!key) return fail(output, file, key.error());
  output.console.err << "key: " << key->described << '\n';
  const fs::path path = path_from_argument(file);
  std::error_code ignored;
  // Checked before any key file is made, so a refused init leaves no stray key file behind. As the
  // link itself is examined, a dangling link under this name also counts as existing.
  if (fs::exists(fs::symlink_status(path, ignored))) {
    return fail(output, file, Failure{file + " already exists", "already_exists"});
  }
  // The key file has to be there before the store is created from it. The name printed below comes
  // from --key-file, which must be present, because only that branch of `choose_key` sets the
  // flag.
  if (key->create_key_file) {
    if (auto made = efs::create_key_file(key->source.path()); !made) {
      return fail(output, file, from_store(made.error()));
    }
    output.console.out << "created key file " << *invocation.value(kKeyFile) << '\n';
  }
  auto store = efs::EncryptedFileStore::create(path, key->source, options_of(invocation, output));
  if (!store) return fail(output, file, from_store(store.error()));
  output.console.out << "created " << file << '\n';
  return kExitOk;
}

// Reads the value to keep: to the end of standard input, or one line typed on the terminal,
// straight into guarded memory.
std::expected<SecretBuffer, Failure> read_value(const Console& console,
                                                std::string_view reference) {
  // An empty line typed here is an empty value, which `set` judges; "no_value" means that no
  // terminal could be asked.
  if (console.input_is_terminal) {
    auto typed = console.ask_secret("Value for " + std::string(reference) + ": ");
    if (!typed) return std::unexpected(Failure{"no value typed", "no_value"});
    return std::move(*typed);
  }
  SecretBuffer value;
  constexpr std::size_t kChunk = 4096;
  // A short read sets the stream's fail state and ends the loop, yet gcount still tells how many
  // bytes came. For 5000 bytes the first round commits 4096 and the second 904; for exactly 4096
  // the second commits 0.
  while (console.in) {
    console.in.read(value.reserve_tail(kChunk), static_cast<std::streamsize>(kChunk));
    value.commit(static_cast<std::size_t>(console.in.gcount()));
  }
  // Reaching the end of input sets failbit too, so fail() would reject every complete value; bad()
  // singles out a real read error.
  if (console.in.bad())
    return std::unexpected(Failure{"cannot read standard input", "input_unreadable"});
  return value;
}

// The file a command names, or "" for the system's store, which has none.
std::string file_operand(const Invocation& invocation, const Output& output) {
  // The whole || expression is the condition of ?:. The test for no operands keeps the index
  // valid.
  return output.system_store || invocation.operands.empty() ? "" : invocation.operands[0];
}

int set(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  const std::string file = file_operand(invocation, output);
  // The reference is the last operand both with FILE and, for the system's store, without it, so
  // the same code serves either store.
  const std::string& reference = invocation.operands.back();
  auto value = read_value(output.console, reference);
  if (!value) return fail(output, file, value.error());
  // Refused before the store is touched, so an entry already held under this reference keeps its
  // value.
  if (value->empty() && !invocation.has(kAllowEmpty)) {
    return fail(output, file,
                Failure{"the value for " + reference +
                            " is empty (an unset variable piped in?): give --allow-empty to keep "
                            "an empty value",
                        "empty_value"});
  }
  if (auto stored = store.set(reference, value->view()); !stored) {
    return fail(output, file, from_store(stored.error()));
  }
  output.console.out << "stored " << reference << '\n';
  return kExitOk;
}

int get(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  auto value = store.get(invocation.operands.back());
  if (!value) return fail(output, file_operand(invocation, output), from_store(value.error()));
  // The store's own copy, written out and wiped; no other copy is made.
  const WipedText kept(std::move(*value));
  // Written by length, so zero bytes and line ends inside the value come out unchanged. The
  // stream's state is not examined here: `main` hands it to finish_output together with the exit
  // status returned.
  output.console.out.write(kept.view().data(), static_cast<std::streamsize>(kept.view().size()));
  return kExitOk;
}

int list(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  const std::string file = file_operand(invocation, output);
  auto references = store.list();
  if (!references) return fail(output, file, from_store(references.error()));
  if (output.json) {
    // Each inner pair is on its own a two-element array. The JSON library turns a braced list into
    // an object when every element is such a pair led by a string, which is why the conditional
    // builds whole pairs.
    write_json(output.console.out,
               JsonDocument{output.system_store ? JsonDocument{"store", "system"}
                                                : JsonDocument{"file", file},
                            {"references", *references}});
  } else {
    for (const std::string& reference : *references) output.console.out << reference << '\n';
  }
  return kExitOk;
}

int remove(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  const std::string& reference = invocation.operands.back();
  // No check for presence comes first; whether a missing entry is an error is for the store to
  // say, and its answer is passed on.
  if (auto removed = store.remove(reference); !removed) {
    return fail(output, file_operand(invocation, output), from_store(removed.error()));
  }
  output.console.out << "removed " << reference << '\n';
  return kExitOk;
}

// The new key of rekey and add-key: a key file (made when missing), or a new passphrase.
std::expected<ChosenKey, Failure> new_key(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  // The descriptor slot is left empty because there is no option for a new passphrase from a
  // descriptor. As the key is fresh, a typed one is asked twice and a missing key file is marked
  // for creation.
  auto key = choose_key(
      output.console,
      KeyOptions{invocation.value(kNewKeyFile), invocation.value(kNewPassphraseFile), std::nullopt},
      kNewPassphraseVariable, file, true);
  if (!key) return key;
  output.console.err << "new key: " << key->described << '\n';
  // Made now because the caller passes this source straight to the store. The file stays in place
  // if the change to the store then fails.
  if (key->create_key_file) {
    if (auto made = efs::create_key_file(key->source.path()); !made) {
      return std::unexpected(from_store(made.error()));
    }
    output.console.out << "created key file " << *invocation.value(kNewKeyFile) << '\n';
  }
  return key;
}

// rekey and add-key: a new key, then `change` with it, then what was done.
int with_new_key(
    const Invocation& invocation, const Output& output,
    const std::function<std::expected<void, sec::SecretStoreError>(const efs::KeySource&)>& change,
    std::string_view done) {
  const std::string& file = invocation.operands[0];
  // The store was opened with the current key before this runs. With no options or variables set,
  // the user therefore types the current passphrase once and then the new one twice.
  auto key = new_key(invocation, output);
  if (!key) return fail(output, file, key.error());
  // Reached only with a complete new key, so a cancelled prompt or two differing passphrases leave
  // the secrets file as it was.
  if (auto changed = change(key->source); !changed) {
    return fail(output, file, from_store(changed.error()));
  }
  output.console.out << done << '\n';
  return kExitOk;
}

int rekey(const Invocation& invocation, const Output& output, efs::EncryptedFileStore& store) {
  // The lambda may capture by reference, and the joined message may be passed as a view, because
  // with_new_key uses both before it returns.
  return with_new_key(
      invocation, output, [&](const efs::KeySource& key) { return store.rekey(key); },
      "re-keyed " + invocation.operands[0] +
          ": a new data key seals it, and only the new key opens it");
}

int add_key(const Invocation& invocation, const Output& output, efs::EncryptedFileStore& store) {
  return with_new_key(
      invocation, output, [&](const efs::KeySource& key) { return store.add_key(key); },
      "added a key slot to " + invocation.operands[0] +
          ": the new key opens it beside the others (the data key stays)");
}

int remove_key(const Invocation& invocation, const Output& output, efs::EncryptedFileStore& store) {
  const std::string& file = invocation.operands[0];
  const std::string slot = *invocation.value(kSlot);
  // Slots are numbered from 1 for the user and from 0 in the store: --slot 1 removes index 0.
  // `parse` made sure that the option is there and at least 1. A slot that does not exist is left
  // for the store to refuse.
  if (auto done = store.remove_key(static_cast<std::size_t>(std::stoi(slot)) - 1); !done) {
    return fail(output, file, from_store(done.error()));
  }
  output.console.out << "removed key slot " << slot << " of " << file
                     << " (the data key stays: rekey revokes a key whose holder kept a copy)\n";
  return kExitOk;
}

std::string describe_cost(const efs::Argon2Cost& cost) {
  // Whole MiB are shown as such, anything else in KiB. With 3 operations, 268435456 bytes are
  // 262144 KiB, which 1024 divides, giving "Argon2id, 3 passes over 256 MiB"; 8192 bytes give "8
  // KiB".
  const std::size_t kib = cost.memory_bytes / 1024;
  const std::string memory =
      kib % 1024 == 0 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB";
  return "Argon2id, " + std::to_string(cost.operations) +
         (cost.operations == 1 ? " pass over " : " passes over ") + memory;
}

// The check itself happened when the store was opened: a file that fails it never gets here, and
// `run` reports the error. What is left is to print the summary.
int verify(const Invocation& invocation, const Output& output, efs::EncryptedFileStore& store) {
  const std::string& file = invocation.operands[0];
  auto summary = store.summary();
  if (!summary) return fail(output, file, from_store(summary.error()));
  JsonDocument slots = JsonDocument::array();
  for (std::size_t index = 0; index < summary->slots.size(); ++index) {
    const efs::SlotSummary& slot = summary->slots[index];
    // Cost applies to passphrase slots only. For a key file the two cost members are still present
    // but null, so every slot has the same members.
    const bool passphrase = slot.kind == efs::KeySource::Kind::Passphrase;
    slots.push_back(JsonDocument{
        {"slot", index + 1},
        {"kind", passphrase ? "passphrase" : "key file"},
        {"operations", passphrase ? JsonDocument(slot.cost.operations) : JsonDocument()},
        {"memory_bytes", passphrase ? JsonDocument(slot.cost.memory_bytes) : JsonDocument()},
        {"opened_by_this_key", slot.opened_by_this_key}});
  }
  if (output.json) {
    write_json(output.console.out, JsonDocument{{"file", file},
                                                {"ok", true},
                                                {"entries", summary->entries},
                                                {"generation", summary->generation},
                                                {"format_version", summary->format_version},
                                                {"key_slots", summary->key_slots},
                                                {"slots", slots}});
  } else {
    output.console.out << "ok: " << summary->entries
                       << (summary->entries == 1 ? " entry" : " entries") << ", generation "
                       << summary->generation << " (format version " << summary->format_version
                       << ", " << summary->key_slots
                       << (summary->key_slots == 1 ? " key slot" : " key slots") << ")\n";
    for (std::size_t index = 0; index < summary->slots.size(); ++index) {
      const efs::SlotSummary& slot = summary->slots[index];
      // Counted from 1, as in the JSON form, so that the number shown can be given to remove-key
      // as --slot.
      output.console.out << "slot " << index + 1 << ": "
                         << (slot.kind == efs::KeySource::Kind::Passphrase
                                 ? "passphrase (" + describe_cost(slot.cost) + ")"
                                 : std::string("key file"))
                         << (slot.opened_by_this_key ? ", opened by this key" : "") << '\n';
    }
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// The system's own store

#ifdef _WIN32
// The Credential Manager as the library reads and writes it; this program cannot enumerate or
// delete its credentials (cmdkey /list and /delete can).
class CredentialManager final : public sec::ListableSecretStore {
 public:
  std::expected<std::string, sec::SecretStoreError> get(std::string_view reference) const override {
    return store_.get(reference);
  }
  std::expected<void, sec::SecretStoreError> set(std::string_view reference,
                                                 std::string_view value) override {
    return store_.set(reference, value);
  }
  std::expected<std::vector<std::string>, sec::SecretStoreError> list() const override {
    // `copy` lists its source, so on Windows --from system stops with this error. --to system
    // still works, since a destination needs only get and set.
    return std::unexpected(unsupported("listing"));
  }
  std::expected<void, sec::SecretStoreError> remove(std::string_view) override {
    return std::unexpected(unsupported("removing"));
  }

 private:
  // Reported as an unavailable backend and not as a missing entry, so that `copy` and scripts do
  // not take it for an empty store.
  static sec::SecretStoreError unsupported(std::string_view what) {
    return {sec::SecretStoreErrorKind::BackendUnavailable,
            std::string(what) +
                " Windows Credential Manager entries is not supported here; "
                "use cmdkey /list or cmdkey /delete"};
  }
  service::security::windows_credential_store::WindowsCredentialStore store_;
};
#endif

// The result has no place for an error, so callers learn that the store cannot be used from the
// calls they make on it.
std::unique_ptr<sec::ListableSecretStore> open_system_store() {
#ifdef _WIN32
  return std::make_unique<CredentialManager>();
#else
  return std::make_unique<service::security::secret_service_store::SecretServiceStore>();
#endif
}

// ---------------------------------------------------------------------------------------------
// doctor and copy

namespace chain = service::bootstrap::secret_chain;

int doctor(const Invocation& invocation, const Output& output) {
  chain::ChainOptions options;
  std::string key_said = "none given";
  // Without FILE neither a file nor a key is put into the options, and no line about a key is
  // printed.
  if (!invocation.operands.empty()) {
    const std::string& file = invocation.operands[0];
    options.secrets_file = path_from_argument(file);
    // Does not go through `choose_key`, which could end in a prompt. With neither a key file nor
    // the variable, options.key stays as it was and the chain's report tells the outcome.
    if (auto key_file = invocation.value(kKeyFile)) {
      options.key = efs::KeySource::key_file(path_from_argument(*key_file));
      key_said = "the key file " + *key_file;
    } else if (auto passphrase = output.console.environment(kPassphraseVariable)) {
      options.key = efs::KeySource::passphrase(passphrase->view());
      key_said = "the passphrase in " + std::string(kPassphraseVariable);
    }
    output.console.err << "key: " << key_said << '\n';
  }
  const chain::SecretChain opened = chain::open_secret_chain(std::move(options));
  const chain::ChainReport& report = opened.report();
  // Only this decides the exit status, in both output forms: one unusable store gives 1 even
  // though the report itself was written in full.
  const bool all_usable = std::ranges::all_of(report.stores, &chain::StoreReport::usable);
  if (output.json) {
    JsonDocument stores = JsonDocument::array();
    for (const chain::StoreReport& store : report.stores) {
      // `reason` is null for a usable store and is never left out, so a reader can count on the
      // member.
      stores.push_back(
          JsonDocument{{"role", store.role},
                       {"kind", chain::code_text(store.kind)},
                       {"description", store.description},
                       {"usable", store.usable},
                       {"reason", store.usable ? JsonDocument() : JsonDocument(store.reason)}});
    }
    write_json(output.console.out,
               JsonDocument{{"platform", report.platform}, {"stores", std::move(stores)}});
  } else {
    // In the order the loader asks them: what each store is, then whether it can be used.
    output.console.out << "platform: " << report.platform << '\n';
    std::size_t number = 0;
    for (const chain::StoreReport& store : report.stores) {
      output.console.out << ++number << ". " << store.role << ": " << store.description << " ("
                         << chain::code_text(store.kind) << ")\n   "
                         << (store.usable ? "usable" : "not usable: " + store.reason) << '\n';
    }
  }
  return all_usable ? kExitOk : kExitFailed;
}

int copy(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  // An empty prefix matches every reference, so leaving PREFIX out copies them all.
  const std::string prefix = invocation.operands.size() > 1 ? invocation.operands[1] : "";
  const bool from_system = invocation.value(kFrom) == "system";
  // The file is opened first in either direction, so a wrong key ends the command before the
  // system's store is asked for anything.
  auto file_store = open_file_store(invocation, output);
  if (!file_store) return fail(output, file, file_store.error());
  const std::unique_ptr<sec::ListableSecretStore> system = open_system_store();
  // Plain references to the two stores, which `system` and `file_store` own until the function
  // returns. From here on the code is the same for both directions.
  sec::ListableSecretStore& source = from_system ? *system : **file_store;
  sec::ListableSecretStore& destination = from_system ? **file_store : *system;
  const std::string_view source_name = from_system ? "the system store" : "the secrets file";
  const std::string_view destination_name = from_system ? "the secrets file" : "the system store";
  const bool dry_run = invocation.has(kDryRun);
  const bool overwrite = invocation.has(kOverwrite);

  auto references = source.list();
  if (!references) return fail(output, file, from_store(references.error()));
  std::size_t copied = 0;
  std::size_t kept = 0;
  for (const std::string& reference : *references) {
    if (!reference.starts_with(prefix)) continue;
    auto present = destination.get(reference);
    // Only "missing" means that the reference is free. Any other error ends the copy, since going
    // on could overwrite an entry that merely could not be read; entries copied earlier stay
    // copied.
    if (!present && present.error().kind != sec::SecretStoreErrorKind::Missing) {
      return fail(output, file, from_store(present.error()));
    }
    if (present) {
      // Presence is found out by reading the value, so that unwanted copy is wiped as well. With
      // --overwrite control then falls through to the copying below.
      const WipedText wiped(std::move(*present));
      if (!overwrite) {
        ++kept;
        output.console.out << "kept " << reference << " (" << destination_name
                           << " has it; --overwrite replaces it)\n";
        continue;
      }
    }
    // Read in a dry run too, so an entry that the source cannot hand out fails there as it would
    // in a real copy.
    auto value = source.get(reference);
    if (!value) return fail(output, file, from_store(value.error()));
    const WipedText kept_value(std::move(*value));
    if (!dry_run) {
      if (auto stored = destination.set(reference, kept_value.view()); !stored) {
        return fail(output, file, from_store(stored.error()));
      }
    }
    // Also counts entries that would be copied. With three matching references, one of them
    // already held and no --overwrite, the last line says 2 entries copied, kept 1; references
    // outside the prefix are in neither count.
    ++copied;
    output.console.out << (dry_run ? "would copy " : "copied ") << reference << '\n';
  }
  output.console.out << (dry_run ? "would copy " : "copied ") << copied
                     << (copied == 1 ? " entry" : " entries") << " from " << source_name << " to "
                     << destination_name << ", kept " << kept << '\n';
  return kExitOk;
}

}  // namespace

int run(std::span<const std::string> args, const Console& console) {
  const auto line = parse(args);
  // A usage error has its own exit status, and the text goes to standard error with a short usage
  // for the command concerned.
  if (const auto* usage = std::get_if<UsageError>(&line)) {
    console.err << "error: " << usage->message << '\n'
                << tool_support::short_usage(program(), usage->command);
    return kExitUsage;
  }
  if (const auto* help = std::get_if<tool_support::ShowHelp<CommandId>>(&line)) {
    console.out << tool_support::help(program(), *help);
    return kExitOk;
  }
  if (std::holds_alternative<tool_support::ShowVersion>(line)) {
    console.out << kProgram << ' ' << SERVICE_VERSION << " (secrets file format version "
                << efs::kFormatVersion << ")\n";
    return kExitOk;
  }
  const auto& invocation = std::get<Invocation>(line);
  // `--store file` and no --store at all give the same result, the secrets file. A command that
  // does not take --json or --store gets false for it.
  const Output output{console, invocation.has(kJson), invocation.value(kStore) == "system"};
  // These three must come before the store is opened below: init's file does not exist yet, doctor
  // must not prompt for a passphrase, and copy needs both stores at once.
  if (invocation.command->id == CommandId::Init) return init(invocation, output);
  if (invocation.command->id == CommandId::Doctor) return doctor(invocation, output);
  if (invocation.command->id == CommandId::Copy) return copy(invocation, output);
  // The system's store is used without a key, so on this path none is chosen or asked for.
  if (output.system_store) {
    const std::unique_ptr<sec::ListableSecretStore> system = open_system_store();
    switch (invocation.command->id) {
      case CommandId::Set: return set(invocation, output, *system);
      case CommandId::Get: return get(invocation, output, *system);
      case CommandId::List: return list(invocation, output, *system);
      case CommandId::Remove: return remove(invocation, output, *system);
      default: return kExitFailed;  // the parser allows --store on these commands only
    }
  }

  // From here each remaining command works on a file that has already been opened with its current
  // key, so none of them has to deal with a wrong key.
  auto store = open_file_store(invocation, output);
  if (!store) return fail(output, invocation.operands[0], store.error());
  switch (invocation.command->id) {
    case CommandId::Set: return set(invocation, output, **store);
    case CommandId::Get: return get(invocation, output, **store);
    case CommandId::List: return list(invocation, output, **store);
    case CommandId::Remove: return remove(invocation, output, **store);
    case CommandId::Rekey: return rekey(invocation, output, **store);
    case CommandId::AddKey: return add_key(invocation, output, **store);
    case CommandId::RemoveKey: return remove_key(invocation, output, **store);
    case CommandId::Verify: return verify(invocation, output, **store);
    // Handled above, and listed here in place of a default so that a compiler which checks
    // switches over enums can point out a newly added command.
    case CommandId::Init:
    case CommandId::Doctor:
    case CommandId::Copy: break;
  }
  return kExitFailed;
}

std::string manual_page() {
  return tool_support::manual_page(program(), SERVICE_VERSION);
}

std::string bash_completion() {
  return tool_support::bash_completion(program());
}

}  // namespace secrets_tool
