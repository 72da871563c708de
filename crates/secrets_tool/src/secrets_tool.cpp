#include "secrets_tool.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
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

#include "service/security/encrypted_file_store.hpp"
#include "service/security/secret_store.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

namespace secrets_tool {
namespace {

namespace fs = std::filesystem;
namespace sec = service::security;
namespace efs = service::security::encrypted_file_store;
using JsonDocument = nlohmann::ordered_json;

constexpr std::string_view kProgram = "service-secrets";

// A passphrase or value read by the program, wiped when dropped.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&&) = delete;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  [[nodiscard]] std::string_view view() const noexcept { return text_; }

 private:
  void wipe() noexcept {
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// The command line

enum class Option { KeyFile, NewKeyFile, Cost, Json };

struct OptionSpec {
  Option option;
  std::string_view name;
  std::string_view value;  // the value's name in the help; empty for a flag
  std::string_view help;
};

constexpr OptionSpec kKeyFile{Option::KeyFile, "--key-file", "PATH",
                              "the file's key is the 32 bytes in PATH"};
constexpr OptionSpec kInitKeyFile{Option::KeyFile, "--key-file", "PATH",
                                  "key the file with PATH (32 random bytes, made when missing)"};
constexpr OptionSpec kNewKeyFile{Option::NewKeyFile, "--new-key-file", "PATH",
                                 "the new key is PATH (32 random bytes, made when missing)"};
constexpr OptionSpec kCost{Option::Cost, "--cost", "LEVEL",
                           "Argon2id cost of a passphrase: interactive (default), moderate,\n"
                           "                       sensitive, or min (for tests only)"};
constexpr OptionSpec kJson{Option::Json, "--json", "",
                           "print the same facts as one JSON document on standard output"};

enum class CommandId { Init, Set, Get, List, Remove, Rekey, Verify };

struct CommandSpec {
  CommandId id;
  std::string_view name;
  std::vector<std::string_view> operands;
  std::vector<OptionSpec> options;
  std::string_view summary;
  std::string_view details;
};

const std::array<CommandSpec, 7>& commands() {
  static const std::array<CommandSpec, 7> table{{
      {CommandId::Init,
       "init",
       {"FILE"},
       {kInitKeyFile, kCost},
       "make a new secrets file with no entries",
       "Makes FILE, readable by its owner only, with one key slot: for the key file given\n"
       "with --key-file, or else for a passphrase (SERVICE_SECRETS_PASSPHRASE, or asked twice\n"
       "on the terminal). An existing FILE is never replaced."},
      {CommandId::Set,
       "set",
       {"FILE", "REF"},
       {kKeyFile},
       "keep the value on standard input under REF",
       "Reads the value from standard input, every byte up to its end (a trailing newline is\n"
       "part of the value), or, on a terminal, one line typed without echo. The value is\n"
       "never taken from the command line, where other users could see it."},
      {CommandId::Get,
       "get",
       {"FILE", "REF"},
       {kKeyFile},
       "write the value kept under REF to standard output",
       "Writes the value kept under REF to standard output exactly, with nothing added."},
      {CommandId::List,
       "list",
       {"FILE"},
       {kKeyFile, kJson},
       "the references held, sorted",
       "Prints every reference FILE holds, one a line, sorted by byte value; never a value."},
      {CommandId::Remove,
       "remove",
       {"FILE", "REF"},
       {kKeyFile},
       "delete the entry under REF",
       "Deletes the entry under REF; a missing entry is an error."},
      {CommandId::Rekey,
       "rekey",
       {"FILE"},
       {kKeyFile, kNewKeyFile, kCost},
       "replace the file's key",
       "Opens FILE with its current key and replaces every key slot with one for the new key:\n"
       "the key file given with --new-key-file, or else a new passphrase\n"
       "(SERVICE_SECRETS_NEW_PASSPHRASE, or asked twice on the terminal). The entries keep\n"
       "their data key; the old key no longer opens FILE."},
      {CommandId::Verify,
       "verify",
       {"FILE"},
       {kKeyFile, kJson},
       "authenticate every byte; count the entries",
       "Opens FILE, which authenticates every byte of it, and prints the number of entries,\n"
       "the generation (raised by every write), the format version and the key slots."},
  }};
  return table;
}

struct Invocation {
  const CommandSpec* command = nullptr;
  std::vector<std::pair<Option, std::string>> options;
  std::vector<std::string> operands;

  [[nodiscard]] bool has(Option option) const { return value(option).has_value(); }
  [[nodiscard]] std::optional<std::string> value(Option option) const {
    for (const auto& [given, text] : options) {
      if (given == option) return text;
    }
    return std::nullopt;
  }
};
struct ShowHelp {
  const CommandSpec* command = nullptr;
};
struct ShowVersion {};
struct UsageError {
  std::string message;
  const CommandSpec* command = nullptr;
};
using CommandLine = std::variant<Invocation, ShowHelp, ShowVersion, UsageError>;

std::string in_quotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

bool is_help(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

CommandLine parse(std::span<const std::string> args) {
  if (args.empty()) return UsageError{"no command given"};
  const std::string& first = args.front();
  if (is_help(first)) return ShowHelp{};
  if (first == "--version") {
    if (args.size() > 1) return UsageError{"unexpected argument " + in_quotes(args[1])};
    return ShowVersion{};
  }
  if (first.starts_with('-')) return UsageError{"unknown option " + in_quotes(first)};
  const auto& table = commands();
  const auto found = std::ranges::find(table, first, &CommandSpec::name);
  if (found == table.end()) return UsageError{"unknown command " + in_quotes(first)};

  Invocation invocation{&*found, {}, {}};
  bool options_ended = false;
  for (std::size_t index = 1; index < args.size(); ++index) {
    const std::string& arg = args[index];
    if (options_ended || arg.size() < 2 || !arg.starts_with('-')) {
      invocation.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (is_help(arg)) return ShowHelp{invocation.command};
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    const auto& options = invocation.command->options;
    const auto option = std::ranges::find(options, name, &OptionSpec::name);
    if (option == options.end()) {
      return UsageError{std::string(found->name) + " has no option " + in_quotes(name),
                        invocation.command};
    }
    if (invocation.has(option->option)) {
      return UsageError{std::string(option->name) + " given twice", invocation.command};
    }
    std::string value;
    if (option->value.empty()) {
      if (name.size() != arg.size()) {
        return UsageError{std::string(option->name) + " takes no value", invocation.command};
      }
    } else if (name.size() != arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (index + 1 < args.size()) {
      value = args[++index];
    } else {
      return UsageError{std::string(option->name) + " needs a " + std::string(option->value),
                        invocation.command};
    }
    if (!option->value.empty() && value.empty()) {
      return UsageError{std::string(option->name) + " needs a " + std::string(option->value),
                        invocation.command};
    }
    invocation.options.emplace_back(option->option, std::move(value));
  }
  const auto& operands = invocation.command->operands;
  if (invocation.operands.size() < operands.size()) {
    return UsageError{"missing " + std::string(operands[invocation.operands.size()]),
                      invocation.command};
  }
  if (invocation.operands.size() > operands.size()) {
    return UsageError{"unexpected argument " + in_quotes(invocation.operands[operands.size()]),
                      invocation.command};
  }
  if (auto cost = invocation.value(Option::Cost); cost && *cost != "min" &&
                                                  *cost != "interactive" && *cost != "moderate" &&
                                                  *cost != "sensitive") {
    return UsageError{
        "unknown cost " + in_quotes(*cost) + " (interactive, moderate, sensitive or min)",
        invocation.command};
  }
  return invocation;
}

std::string usage_line(const CommandSpec& command) {
  std::string line = "Usage: " + std::string(kProgram) + " " + std::string(command.name);
  for (const OptionSpec& option : command.options) {
    line += " [" + std::string(option.name) +
            (option.value.empty() ? "" : " " + std::string(option.value)) + "]";
  }
  for (std::string_view operand : command.operands) line += " " + std::string(operand);
  return line + "\n";
}

std::string padded(std::string_view text, std::size_t width) {
  std::string result(text);
  if (result.size() < width) result.append(width - result.size(), ' ');
  return result;
}

std::string program_help() {
  std::string text =
      "Usage: " + std::string(kProgram) + " COMMAND [OPTIONS] ARGS...\n" + "       " +
      std::string(kProgram) + " --version\n\n" +
      "Looks after the service's encrypted secrets file: its entries and its key.\n\n" +
      "Commands:\n";
  for (const CommandSpec& command : commands()) {
    std::string head(command.name);
    for (std::string_view operand : command.operands) head += " " + std::string(operand);
    text += "  " + padded(head, 18) + std::string(command.summary) + "\n";
  }
  text += "\nThe key: --key-file PATH, or the passphrase in " + std::string(kPassphraseVariable) +
          ",\nor a passphrase typed on the terminal without echo.\n";
  text += "\nOptions:\n";
  text += "  " + padded("-h, --help", 18) + "print this help; after a command, the command's\n";
  text += "  " + padded("--version", 18) + "print the version and the file format version\n";
  text += "\nExit status: 0 done; 1 refused or failed; 2 a usage error.\n";
  return text;
}

std::string command_help(const CommandSpec& command) {
  std::string text = usage_line(command) + "\n" + std::string(command.details) + "\n\nOptions:\n";
  for (const OptionSpec& option : command.options) {
    const std::string head =
        std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
    text += "  " + padded(head, 21) + std::string(option.help) + "\n";
  }
  text += "  " + padded("-h, --help", 21) + "print this help\n";
  return text;
}

std::string short_usage(const CommandSpec* command) {
  if (command != nullptr) {
    return usage_line(*command) + "Run '" + std::string(kProgram) + " " +
           std::string(command->name) + " --help' for more.\n";
  }
  std::string names;
  for (const CommandSpec& listed : commands()) {
    names += (names.empty() ? "" : ", ") + std::string(listed.name);
  }
  return "Usage: " + std::string(kProgram) + " COMMAND [OPTIONS] ARGS...\nCommands: " + names +
         "\nRun '" + std::string(kProgram) + " --help' for more.\n";
}

// ---------------------------------------------------------------------------------------------
// Keys

fs::path path_from_argument(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

efs::Argon2Cost cost_of(const Invocation& invocation) {
  const std::string level = invocation.value(Option::Cost).value_or("interactive");
  if (level == "min") return efs::Argon2Cost::minimum();
  if (level == "moderate") return efs::Argon2Cost::moderate();
  if (level == "sensitive") return efs::Argon2Cost::sensitive();
  return efs::Argon2Cost::interactive();
}

struct Failure {
  std::string message;
  std::optional<sec::SecretStoreErrorKind> kind;  // none: the program's own failure
};

struct Output {
  const Console& console;
  bool json = false;
};

void write_json(std::ostream& out, const JsonDocument& document) {
  out << document.dump(2, ' ', false, JsonDocument::error_handler_t::replace) << '\n';
}

int fail(const Output& output, std::string_view file, const Failure& failure) {
  output.console.err << "error: " << failure.message << '\n';
  if (output.json) {
    write_json(
        output.console.out,
        JsonDocument{
            {"file", file},
            {"error",
             {{"kind", failure.kind ? JsonDocument(sec::code_text(*failure.kind)) : JsonDocument()},
              {"message", failure.message}}}});
  }
  return kExitFailed;
}

Failure from_store(const sec::SecretStoreError& error) {
  return Failure{error.message, error.kind};
}

// Which key opens (or will key) a file: a key file, a passphrase from the environment, or one
// typed on the terminal. `fresh` asks twice, for a key that is about to be set.
struct ChosenKey {
  efs::KeySource source;
  std::string described;  // said on standard error; never the key
  bool create_key_file = false;
};

std::expected<ChosenKey, Failure> choose_key(const Console& console,
                                             const std::optional<std::string>& key_file,
                                             std::string_view variable, std::string_view file,
                                             bool fresh) {
  if (key_file) {
    const fs::path path = path_from_argument(*key_file);
    std::error_code ignored;
    const bool missing = fresh && !fs::exists(fs::symlink_status(path, ignored));
    return ChosenKey{efs::KeySource::key_file(path), "the key file " + *key_file, missing};
  }
  if (auto from_environment = console.environment(variable)) {
    SecretText passphrase(std::move(*from_environment));
    return ChosenKey{efs::KeySource::passphrase(passphrase.view()),
                     "the passphrase in " + std::string(variable), false};
  }
  const std::string what = fresh ? "New passphrase for " : "Passphrase for ";
  std::optional<std::string> typed = console.ask_secret(what + std::string(file) + ": ");
  if (!typed) {
    return std::unexpected(Failure{
        "no key for " + std::string(file) + ": give --key-file" +
            (fresh && variable == kNewPassphraseVariable ? std::string(" (--new-key-file)") : "") +
            ", set " + std::string(variable) + ", or run on a terminal",
        std::nullopt});
  }
  SecretText first(std::move(*typed));
  if (fresh) {
    std::optional<std::string> again = console.ask_secret("The same passphrase again: ");
    if (!again) return std::unexpected(Failure{"the terminal closed", std::nullopt});
    SecretText second(std::move(*again));
    if (first.view() != second.view()) {
      return std::unexpected(Failure{"the two passphrases differ", std::nullopt});
    }
  }
  return ChosenKey{efs::KeySource::passphrase(first.view()), "a passphrase from the terminal",
                   false};
}

efs::Options options_of(const Invocation& invocation) {
  efs::Options options;
  options.cost = cost_of(invocation);
  return options;
}

// The store a command works on. A secrets file today; the commands that only read and write
// entries see it as any listable store.
std::expected<std::unique_ptr<efs::EncryptedFileStore>, Failure> open_file_store(
    const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto key = choose_key(output.console, invocation.value(Option::KeyFile), kPassphraseVariable,
                        file, false);
  if (!key) return std::unexpected(key.error());
  output.console.err << "key: " << key->described << '\n';
  auto store =
      efs::EncryptedFileStore::open(path_from_argument(file), key->source, options_of(invocation));
  if (!store) return std::unexpected(from_store(store.error()));
  return std::make_unique<efs::EncryptedFileStore>(std::move(*store));
}

// ---------------------------------------------------------------------------------------------
// The commands

int init(const Invocation& invocation, const Output& output) {
  const std::string& file = invocation.operands[0];
  auto key = choose_key(output.console, invocation.value(Option::KeyFile), kPassphraseVariable,
                        file, true);
  if (!key) return fail(output, file, key.error());
  output.console.err << "key: " << key->described << '\n';
  const fs::path path = path_from_argument(file);
  std::error_code ignored;
  if (fs::exists(fs::symlink_status(path, ignored))) {
    return fail(output, file, Failure{file + " already exists", std::nullopt});
  }
  if (key->create_key_file) {
    if (auto made = efs::create_key_file(key->source.path()); !made) {
      return fail(output, file, from_store(made.error()));
    }
    output.console.out << "created key file " << *invocation.value(Option::KeyFile) << '\n';
  }
  auto store = efs::EncryptedFileStore::create(path, key->source, options_of(invocation));
  if (!store) return fail(output, file, from_store(store.error()));
  output.console.out << "created " << file << '\n';
  return kExitOk;
}

// Reads the value to keep: to the end of standard input, or one line typed on the terminal.
std::expected<SecretText, Failure> read_value(const Console& console, std::string_view reference) {
  if (console.input_is_terminal) {
    auto typed = console.ask_secret("Value for " + std::string(reference) + ": ");
    if (!typed) return std::unexpected(Failure{"no value typed", std::nullopt});
    return SecretText(std::move(*typed));
  }
  std::string bytes{std::istreambuf_iterator<char>(console.in), std::istreambuf_iterator<char>()};
  if (console.in.bad()) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(Failure{"cannot read standard input", std::nullopt});
  }
  return SecretText(std::move(bytes));
}

int set(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  const std::string& file = invocation.operands[0];
  const std::string& reference = invocation.operands[1];
  auto value = read_value(output.console, reference);
  if (!value) return fail(output, file, value.error());
  if (auto stored = store.set(reference, value->view()); !stored) {
    return fail(output, file, from_store(stored.error()));
  }
  output.console.out << "stored " << reference << '\n';
  return kExitOk;
}

int get(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  auto value = store.get(invocation.operands[1]);
  if (!value) return fail(output, invocation.operands[0], from_store(value.error()));
  SecretText kept(std::move(*value));
  output.console.out.write(kept.view().data(), static_cast<std::streamsize>(kept.view().size()));
  output.console.out.flush();
  return kExitOk;
}

int list(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  const std::string& file = invocation.operands[0];
  auto references = store.list();
  if (!references) return fail(output, file, from_store(references.error()));
  if (output.json) {
    write_json(output.console.out, JsonDocument{{"file", file}, {"references", *references}});
  } else {
    for (const std::string& reference : *references) output.console.out << reference << '\n';
  }
  return kExitOk;
}

int remove(const Invocation& invocation, const Output& output, sec::ListableSecretStore& store) {
  const std::string& reference = invocation.operands[1];
  if (auto removed = store.remove(reference); !removed) {
    return fail(output, invocation.operands[0], from_store(removed.error()));
  }
  output.console.out << "removed " << reference << '\n';
  return kExitOk;
}

int rekey(const Invocation& invocation, const Output& output, efs::EncryptedFileStore& store) {
  const std::string& file = invocation.operands[0];
  auto key = choose_key(output.console, invocation.value(Option::NewKeyFile),
                        kNewPassphraseVariable, file, true);
  if (!key) return fail(output, file, key.error());
  output.console.err << "new key: " << key->described << '\n';
  if (key->create_key_file) {
    if (auto made = efs::create_key_file(key->source.path()); !made) {
      return fail(output, file, from_store(made.error()));
    }
    output.console.out << "created key file " << *invocation.value(Option::NewKeyFile) << '\n';
  }
  if (auto done = store.rekey(key->source); !done) {
    return fail(output, file, from_store(done.error()));
  }
  output.console.out << "re-keyed " << file << ": only the new key opens it\n";
  return kExitOk;
}

int verify(const Invocation& invocation, const Output& output, efs::EncryptedFileStore& store) {
  const std::string& file = invocation.operands[0];
  auto summary = store.summary();
  if (!summary) return fail(output, file, from_store(summary.error()));
  if (output.json) {
    write_json(output.console.out, JsonDocument{{"file", file},
                                                {"ok", true},
                                                {"entries", summary->entries},
                                                {"generation", summary->generation},
                                                {"format_version", summary->format_version},
                                                {"key_slots", summary->key_slots}});
  } else {
    output.console.out << "ok: " << summary->entries
                       << (summary->entries == 1 ? " entry" : " entries") << ", generation "
                       << summary->generation << " (format version " << summary->format_version
                       << ", " << summary->key_slots
                       << (summary->key_slots == 1 ? " key slot" : " key slots") << ")\n";
  }
  return kExitOk;
}

}  // namespace

int run(std::span<const std::string> args, const Console& console) {
  const CommandLine line = parse(args);
  if (const auto* usage = std::get_if<UsageError>(&line)) {
    console.err << "error: " << usage->message << '\n' << short_usage(usage->command);
    return kExitUsage;
  }
  if (const auto* help = std::get_if<ShowHelp>(&line)) {
    console.out << (help->command != nullptr ? command_help(*help->command) : program_help());
    return kExitOk;
  }
  if (std::holds_alternative<ShowVersion>(line)) {
    console.out << kProgram << ' ' << SERVICE_VERSION << " (secrets file format version "
                << efs::kFormatVersion << ")\n";
    return kExitOk;
  }
  const auto& invocation = std::get<Invocation>(line);
  const Output output{console, invocation.has(Option::Json)};
  if (invocation.command->id == CommandId::Init) return init(invocation, output);

  auto store = open_file_store(invocation, output);
  if (!store) return fail(output, invocation.operands[0], store.error());
  switch (invocation.command->id) {
    case CommandId::Set: return set(invocation, output, **store);
    case CommandId::Get: return get(invocation, output, **store);
    case CommandId::List: return list(invocation, output, **store);
    case CommandId::Remove: return remove(invocation, output, **store);
    case CommandId::Rekey: return rekey(invocation, output, **store);
    case CommandId::Verify: return verify(invocation, output, **store);
    case CommandId::Init: break;
  }
  return kExitFailed;
}

}  // namespace secrets_tool
