// The github group of service-sync (`github flush`, `github pull-notes`) and `status`: a store
// file's notes written to and read from the comments of its cards' GitHub issues, and the state
// of the file's pending-edit queue.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "command_groups.hpp"
#include "secret_options.hpp"
#include "service/bootstrap/credential_loader.hpp"
#include "service/bootstrap/secret_chain.hpp"
#include "service/db/sqlite.hpp"
#include "service/sync/github_sync.hpp"
#include "service/sync/pending_edit_flusher.hpp"
#include "sync_tool.hpp"
#include "tool_support/command_line.hpp"
#include "tool_support/outcome.hpp"
#include "tool_support/store_failure.hpp"

namespace sync_tool {
namespace {

namespace sq = service::db::sqlite;
namespace gh = service::sync::github;
using service::sync::FlushErrorKind;
using service::sync::FlushReport;
using tool_support::Failure;
using tool_support::JsonDocument;
using tool_support::OptionSpec;

// The entry the token is kept under in the secret stores.
constexpr std::string_view kTokenReference = "wincred:github/oauth";

constexpr OptionSpec kRepo{"--repo", "OWNER/NAME",
                           "the repository whose issues the cards carry (required)"};
constexpr OptionSpec kApiBase{"--api-base", "URL",
                              "send requests to URL (https://) instead of https://api.github.com"};
constexpr OptionSpec kCaFile{"--ca-file", "PATH", "trust the CAs in PATH instead of the system's"};
constexpr OptionSpec kJson{"--json", "", "print the summary as one JSON document"};

enum class CommandId { Flush, PullNotes, Status };
using Command = tool_support::Command<CommandId>;
using Invocation = tool_support::Invocation<CommandId>;

// Each row holds an id, a name, the operands, the options, a one-line summary and the long help.
// The table is a function-local static, so the returned reference stays valid for the program
// run_github keeps. The exit codes told in the help are those run_remote returns, so the two have
// to change together.
const std::array<Command, 2>& github_commands() {
  static const std::array<Command, 2> table{{
      {CommandId::Flush,
       {"flush",
        {"FILE"},
        {kRepo, kApiBase, kCaFile, kSecretsOption, kKeyFileOption, kPassphraseFileOption, kJson},
        "write FILE's queued notes to their cards' GitHub issues",
        "Works through FILE's pending-edit queue once: each card's queued notes become one\n"
        "comment each on the card's issue (a note edited since updates its comment). A\n"
        "passing failure (a time-out, 5xx, a rate limit) is retried on a later run after a\n"
        "growing wait; after 15 failures, or at once for one no retry mends (no issue number,\n"
        "404, 422), the edit is dormant: 'service-sync status FILE' shows why. One flush runs\n"
        "at a time on a file (FILE.flush-lock). Exits 1 when an edit failed, 3 when the run\n"
        "could not go on (no token, GitHub unreachable or refusing the token)."}},
      {CommandId::PullNotes,
       {"pull-notes",
        {"FILE"},
        {kRepo, kApiBase, kCaFile, kSecretsOption, kKeyFileOption, kPassphraseFileOption, kJson},
        "read the comments of FILE's cards' issues into their notes",
        "Reads the comments of every card's issue: comments made on GitHub become notes with\n"
        "their author, edited ones update their note, and the service's own are matched to\n"
        "the note they came from. Each issue is asked only for what changed since the last\n"
        "read. Exits 1 when an issue could not be read (gone or refused), 3 when the run\n"
        "could not go on."}},
  }};
  return table;
}

// `status` has a table of its own because it runs without a group name before it. It takes no
// secret or network option, since run_queue_status reads only local files.
const std::array<Command, 1>& status_commands() {
  static const std::array<Command, 1> table{{
      {CommandId::Status,
       {"status",
        {"FILE"},
        {kJson},
        "the pending-edit queue of FILE: active, dormant and why, next attempt",
        "Lists FILE's queued edits, oldest first: active ones with their retries and next\n"
        "attempt, dormant ones with the reason they stopped. Exits 1 when an edit is dormant."}},
  }};
  return table;
}

// Printed for both programs. The numbers have to match kExitOk, kExitFound, kExitUsage and
// kExitFailed, which the functions below return.
constexpr std::string_view kExitStatus =
    "Exit status:\n"
    "  0  done\n"
    "  1  the command ran and found what needs attention, such as failed or dormant edits\n"
    "  2  a usage error\n"
    "  3  could not run: the store, the secrets or GitHub failed";

// Takes seconds since 1970: 0 gives 1970-01-01T00:00:00Z and 86400 gives 1970-01-02T00:00:00Z.
std::string utc(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);  // the program is built where the HTTP layer is: POSIX only
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Opens the store for run_remote. On failure the error is already reported and its exit code left
// in `status`, so the caller only has to return it; on success `status` is untouched.
std::optional<sq::SqliteStore> open_store(const Invocation& invocation, std::ostream& out,
                                          std::ostream& err, bool json, int& status) {
  sq::OpenOptions options;
  // A mistyped FILE has to fail here: creating it would give an empty store with nothing to flush
  // or pull, and the run could pass for a success.
  options.create_if_missing = false;
  auto store = sq::open_file(tool_support::path_from_argument(invocation.operands.at(0)), options);
  if (!store) {
    status = tool_support::fail(out, err, json, tool_support::json_document(),
                                tool_support::failure_of(store.error()));
    return std::nullopt;
  }
  return std::move(*store);
}

// A store file read for `status` alone, which must leave the file as it was. An open brings a
// file up to date (migrations, the store's indexes, the switch to a write-ahead log); a file
// that still needs any of that is read from a copy in a folder of its own, removed afterwards.
class LookedAtStore {
 public:
  LookedAtStore() = default;
  // A copy would share the folder, and whichever object was destroyed first would delete it under
  // the other.
  LookedAtStore(const LookedAtStore&) = delete;
  LookedAtStore& operator=(const LookedAtStore&) = delete;
  ~LookedAtStore() {
    // The store is closed first, since its database may lie in the folder that is about to go.
    store_.reset();
    if (copy_folder_.empty()) return;
    // The error_code overload reports file errors instead of throwing, which a destructor must not
    // do. A folder that cannot be removed does not change the command's result.
    std::error_code ignored;
    std::filesystem::remove_all(copy_folder_, ignored);
  }

  // The failure as the programs report it when the file cannot be read or is refused.
  std::optional<Failure> open(const std::filesystem::path& file) {
    // The inspection comes before any open, because opening is what would change the file. Its
    // result decides between three ways on: refuse the file, read it in place, or read a copy.
    auto history = sq::inspect_file(file);
    if (!history) return tool_support::failure_of(history.error());
    if (history->refusal) return tool_support::failure_of(sq::OpenError{*history->refusal});
    std::filesystem::path read = file;
    // One reason is enough: a file with a single pending migration is copied even when its indexes
    // and its log are up to date. With none of the four, `read` stays the file itself.
    if (!history->pending.empty() || !history->indexes_to_build.empty() ||
        history->switches_to_wal || history->marks_as_store) {
      // mkdtemp replaces the six X's in place, so it needs a writable string. The folder it makes
      // is new and open only to its owner.
      std::string folder = (std::filesystem::temp_directory_path() / "service-sync-XXXXXX");
      if (::mkdtemp(folder.data()) == nullptr) {
        return Failure{"CopyFailed",
                       "cannot make a folder for a copy of the file: " +
                           std::generic_category().message(errno),
                       std::nullopt, std::nullopt, kExitFailed};
      }
      // Recorded before the backup runs, so that the destructor removes the folder even when the
      // backup fails.
      copy_folder_ = folder;
      read = copy_folder_ / "status.db";
      if (auto copied = sq::backup_file(file, read); !copied) {
        return tool_support::failure_of(copied.error());
      }
    }
    // When a copy was made, whatever this open brings up to date changes the copy and not FILE.
    auto store = sq::open_file(read, {.create_if_missing = false});
    if (!store) return tool_support::failure_of(store.error());
    store_.emplace(std::move(*store));
    return std::nullopt;
  }

  // Call it only after open() has returned nullopt: until then the optional is empty and must not
  // be dereferenced.
  [[nodiscard]] const sq::SqliteStore& store() const { return *store_; }

 private:
  std::filesystem::path copy_folder_;
  std::optional<sq::SqliteStore> store_;
};

// The token from the system's store, or from the secrets file when the system's cannot be used.
std::expected<std::string, std::string> load_token(
    service::bootstrap::secret_chain::SecretChain& chain) {
  const service::bootstrap::credential_loader::CredentialLoader loader(chain.system_store(),
                                                                       chain.fallback_store());
  return loader.load({.secret_ref = std::string(kTokenReference),
                      .client_id = std::nullopt,
                      .client_id_optional = true,
                      .description = "GitHub token for the notes' comments"});
}

// Runs flush and pull-notes, which need the same things in the same order: repository, secrets,
// store, token, client. Each step returns on failure, so the later ones do not happen: without a
// token no client is made and the run ends with kExitFailed.
int run_remote(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const bool json = invocation.has(kJson);
  const auto fail = [&](std::string kind, std::string message, int status,
                        std::optional<std::string> note = std::nullopt) {
    return tool_support::fail(
        out, err, json, tool_support::json_document(),
        Failure{std::move(kind), std::move(message), std::move(note), std::nullopt, status});
  };
  // The two checks of --repo come before anything is opened, so a bad value leaves the secrets and
  // the store alone. They write plain text to `err` even with --json.
  const auto repo_text = invocation.value(kRepo);
  if (!repo_text) {
    err << "error: --repo OWNER/NAME is required\n";
    return kExitUsage;
  }
  auto repository = gh::parse_repository(*repo_text);
  if (!repository) {
    err << "error: --repo " << tool_support::in_quotes(*repo_text) << ": " << repository.error()
        << '\n';
    return kExitUsage;
  }
  // The failure brings its own exit status: 2 when both key options are given, 3 when the
  // passphrase file cannot be read.
  auto secrets = open_secrets(secret_options(invocation));
  if (!secrets) {
    return tool_support::fail(out, err, json, tool_support::json_document(), secrets.error());
  }
  int status = kExitOk;
  auto store = open_store(invocation, out, err, json, status);
  if (!store) return status;
  auto token = load_token(*secrets);
  if (!token) {
    return fail("NoToken", "no GitHub token: " + token.error(), kExitFailed,
                "keep the token under " + std::string(kTokenReference) +
                    " in the system's secret store, or in the secrets file (--secrets, and "
                    "--key-file, --passphrase-file or SERVICE_SECRETS_PASSPHRASE)");
  }
  gh::ClientOptions options;
  options.api_base = invocation.value(kApiBase).value_or("https://api.github.com");
  options.repository = *repository;
  options.token = std::move(*token);
  if (const auto ca = invocation.value(kCaFile)) {
    options.http.ca_file = tool_support::path_from_argument(*ca);
  }
  // The store and the client are declared before the flusher further down, so both outlive it; its
  // writer is made from them.
  gh::Client client(std::move(options), gh::Timing::system());

  JsonDocument document = tool_support::json_document();
  if (invocation.command->id == CommandId::PullNotes) {
    auto pulled = gh::pull_notes(*store, client);
    if (!pulled) return fail("PullFailed", pulled.error().message, kExitFailed);
    if (json) {
      document["issues"] = pulled->issues;
      document["unchanged"] = pulled->issues_unchanged;
      document["added"] = pulled->added;
      document["updated"] = pulled->updated;
      document["matched"] = pulled->matched;
      document["skipped"] = pulled->skipped;
      tool_support::write_json(out, document);
    } else {
      out << "read " << tool_support::count_of(std::uint64_t(pulled->issues), "issue") << " ("
          << pulled->issues_unchanged
          << " unchanged): " << tool_support::count_of(std::uint64_t(pulled->added), "new note")
          << ", " << pulled->updated << " updated, " << pulled->matched << " of ours matched";
      if (pulled->skipped > 0) out << "; " << pulled->skipped << " skipped (gone or refused)";
      out << '\n';
    }
    // A skipped issue does not fail the pull: with 5 issues and 1 skipped the summary is still
    // printed and the exit code is 1. Only an error from pull_notes itself ends with 3.
    return pulled->skipped > 0 ? kExitFound : kExitOk;
  }

  const std::filesystem::path file = tool_support::path_from_argument(invocation.operands.at(0));
  service::sync::FlusherOptions flusher_options;
  // The lock's path is derived from the store file's path, so flushes given the same path compete
  // for the same lock.
  flusher_options.lock_path = service::sync::flush_lock_path(file);
  service::sync::PendingEditFlusher flusher(*store, std::move(flusher_options));
  // The writer has to be registered before run(). The two strings are an entity type and an edit
  // type, the pair that `status` prints for each queued edit.
  flusher.register_writer("card", "SaveNote", gh::note_writer(*store, client));
  auto flushed = flusher.run();
  if (!flushed) {
    return fail(
        flushed.error().kind == FlushErrorKind::AlreadyRunning ? "AlreadyRunning" : "FlushFailed",
        flushed.error().message, kExitFailed);
  }
  const FlushReport& report = *flushed;
  // Filled in before the check for a stopped run, so that the failure document also carries the
  // counts reached up to the stop.
  if (json) {
    document["written"] = report.written;
    document["retried"] = report.retried;
    document["dormant"] = report.made_dormant;
    document["superseded"] = report.superseded;
    document["unhandled"] = report.unhandled;
    document["stopped"] = report.stopped ? JsonDocument(*report.stopped) : JsonDocument();
  }
  // A stopped run still comes back as a report, since edits may have been written before the stop.
  // It is checked before the counts, so it exits with 3 even when some edits were retried or made
  // dormant.
  if (report.stopped) {
    if (json) {
      return tool_support::fail(
          out, err, json, document,
          Failure{"RunStopped", *report.stopped, std::nullopt, std::nullopt, kExitFailed});
    }
    err << "error: the flush stopped: " << *report.stopped << '\n';
    return kExitFailed;
  }
  if (json) {
    tool_support::write_json(out, document);
  } else {
    out << "wrote " << tool_support::count_of(std::uint64_t(report.written), "edit") << "; "
        << report.retried << " to retry, " << report.made_dormant << " made dormant";
    if (report.superseded > 0) out << ", " << report.superseded << " replaced while written";
    out << '\n';
  }
  // `||` binds tighter than `?:`, so either count alone is enough: 4 written and 1 to retry exits
  // with 1, 4 written and nothing left over with 0. Superseded edits do not count as failures.
  return report.retried > 0 || report.made_dormant > 0 ? kExitFound : kExitOk;
}

// Goes through the queue once, counting and formatting each edit in the order the store returned
// it. A dormant edit gives exit code 1 although the command itself worked; a file or queue that
// cannot be read gives the failure's own status.
int run_queue_status(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const bool json = invocation.has(kJson);
  // Lives until the function returns, so a temporary copy is removed on every path out, and only
  // after the queue was read.
  LookedAtStore looked_at;
  if (auto failure = looked_at.open(tool_support::path_from_argument(invocation.operands.at(0)))) {
    return tool_support::fail(out, err, json, tool_support::json_document(), *failure);
  }
  auto queue = looked_at.store().read_pending_edit_queue();
  if (!queue) {
    return tool_support::fail(out, err, json, tool_support::json_document(),
                              tool_support::failure_of(queue.error()));
  }
  std::int64_t active = 0;
  std::int64_t dormant = 0;
  JsonDocument edits = JsonDocument::array();
  // The text rows are held back because the totals are printed above them and are known only after
  // the loop.
  std::ostringstream lines;
  for (const sq::QueuedEditStatus& entry : *queue) {
    // The conditional yields the counter itself, not its value: edits that are active, dormant,
    // active end as active 2 and dormant 1.
    ++(entry.dormant ? dormant : active);
    const sq::PendingEdit& edit = entry.edit;
    if (json) {
      JsonDocument item;
      item["id"] = edit.id;
      item["entity_type"] = edit.entity_type;
      item["entity_id"] = edit.entity_id;
      item["edit_type"] = edit.edit_type;
      item["state"] = entry.dormant ? "dormant" : "active";
      item["retry_count"] = edit.retry_count;
      item["created_at"] = edit.created_at;
      item["last_attempted_at"] =
          edit.last_attempted_at ? JsonDocument(*edit.last_attempted_at) : JsonDocument();
      // null covers two cases: a dormant edit, for which no next attempt is shown, and an active
      // one without a time, which the text form prints as "now". The `state` field tells them
      // apart.
      item["next_attempt_at"] = !entry.dormant && entry.next_attempt_at
                                    ? JsonDocument(utc(*entry.next_attempt_at))
                                    : JsonDocument();
      item["last_error"] = entry.last_error ? JsonDocument(*entry.last_error) : JsonDocument();
      item["dormant_reason"] =
          entry.dormant_reason ? JsonDocument(*entry.dormant_reason) : JsonDocument();
      edits.push_back(std::move(item));
      continue;
    }
    lines << "  " << edit.id << ' ' << edit.entity_type << ' ' << edit.entity_id << ' '
          << edit.edit_type << ": ";
    if (entry.dormant) {
      // The fallback is for a dormant edit without a recorded reason. It repeats the limit of 15
      // told in flush's help, so the two texts have to agree.
      lines << "dormant after " << edit.retry_count
            << " retries: " << entry.dormant_reason.value_or("the retry count reached 15");
    } else {
      lines << "active, " << edit.retry_count << " retries, next attempt "
            << (entry.next_attempt_at ? utc(*entry.next_attempt_at) : std::string("now"));
      if (entry.last_error) lines << "; last failure: " << *entry.last_error;
    }
    lines << '\n';
  }
  if (json) {
    JsonDocument document = tool_support::json_document();
    document["active"] = active;
    document["dormant"] = dormant;
    document["edits"] = std::move(edits);
    tool_support::write_json(out, document);
  } else {
    out << active << " active, " << dormant << " dormant\n" << lines.str();
  }
  return dormant > 0 ? kExitFound : kExitOk;
}

// Serves both programs. Every id but Status goes to run_remote, which takes anything other than
// PullNotes for a flush, so a new command needs a branch of its own here or there.
int run_command(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  if (invocation.command->id == CommandId::Status) return run_queue_status(invocation, out, err);
  return run_remote(invocation, out, err);
}

}  // namespace

int run_github(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  static const tool_support::Program<CommandId> program{
      .name = "service-sync github",
      .about =
          "Writes a store file's notes to the comments of its cards' GitHub issues and reads\n"
          "them back, through GitHub's REST API. The token comes from the secret stores, under\n"
          "wincred:github/oauth: the system's store first, the secrets file when the system's\n"
          "cannot be used (--secrets, opened with --key-file, --passphrase-file or\n"
          "SERVICE_SECRETS_PASSPHRASE).",
      .commands = github_commands(),
      .version_help = "print the version",
      .after_commands = {},
      .exit_status = kExitStatus};
  return run_group(program, args, out, err, run_command);
}

int run_status(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  static const tool_support::Program<CommandId> program{
      .name = "service-sync",
      .about = "Shows a store file's pending-edit queue.",
      .commands = status_commands(),
      .version_help = "print the version",
      .after_commands = {},
      .exit_status = kExitStatus};
  // The group's name is the command's: "status FILE" reads as one command line.
  std::vector<std::string> line{"status"};
  // For `service-sync status notes.db`, args holds only notes.db and the line becomes "status",
  // "notes.db", which fits the row in status_commands(). The vector has to live through run_group,
  // which gets a mere span over it.
  line.insert(line.end(), args.begin(), args.end());
  return run_group(program, std::span<const std::string>(line), out, err, run_command);
}

}  // namespace sync_tool
