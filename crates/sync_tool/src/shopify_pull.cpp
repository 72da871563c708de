// service-sync shopify pull: the shop's orders into a store file's cards, in full through a bulk
// operation or since the last pull.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "interruption.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/shopify_admin.hpp"
#include "shopify_connection.hpp"
#include "shopify_group.hpp"
#include "tool_support/outcome.hpp"
#include "tool_support/progress.hpp"

namespace sync_tool {
namespace {

namespace admin = service::sync::shopify_admin;
namespace fs = std::filesystem;
using tool_support::JsonDocument;

// The empty value name marks this as a plain switch, like --json. pull asks only whether it was
// given and passes the answer on as PullOptions::full.
constexpr tool_support::OptionSpec kFullOption{
    "--full", "", "fetch every order through a bulk operation, even after an earlier pull"};

// Turns a missing text into a default-constructed JsonDocument, so the marks and the served
// version stay in the JSON summary as keys without a text instead of dropping out of it.
JsonDocument optional_text(const std::optional<std::string>& text) {
  return text ? JsonDocument(*text) : JsonDocument();
}

// Works in three stages: it opens the secrets and the store, lets admin::pull_orders do the
// fetching and writing, then reports. The JSON document is filled along the way, because
// tool_support::fail is handed whatever has been gathered by the time something goes wrong.
int pull(const ShopifyInvocation& invocation, std::ostream& out, std::ostream& err) {
  const std::string& file = invocation.operands[0];
  const bool json = invocation.has(kJsonOption);
  if (!invocation.has(kShopOption)) {
    err << "error: pull needs --shop NAME\n"
        << tool_support::usage_line("service-sync shopify", invocation.command->text);
    return tool_support::kExitUsage;
  }
  JsonDocument document = tool_support::json_document();
  document["file"] = file;
  // The shop as it was typed stands in for the host until the client is open, so a failure in
  // open_shop can still report which shop was meant.
  document["shop"] = invocation.value(kShopOption).value_or("");

  // Declared before the shop so that it is destroyed after it: open_shop is given this object's
  // flag, and the same object later tells a signal from an ordinary failure.
  const Interruption stop;
  // The secrets and the options first: a pull that cannot start leaves no new file behind.
  auto shop = open_shop(invocation, stop.flag());
  if (!shop) return tool_support::fail(out, err, json, document, shop.error());
  auto store = open_store(file);
  if (!store) return tool_support::fail(out, err, json, document, store.error());
  document["shop"] = shop->client.host();

  std::error_code absolute_error;  // then the system's temporary folder
  // The path is made absolute before its last part is cut off, since a bare name has no parent of
  // its own. With /srv/data as the working directory, store.db becomes /srv/data/store.db and the
  // folder /srv/data; without this step it would be empty.
  const fs::path folder =
      fs::absolute(tool_support::path_from_argument(file), absolute_error).parent_path();
  // The bar starts once the bulk file's size is known, as the share of it imported.
  std::optional<tool_support::ProgressBar> bar;
  const bool terminal = tool_support::is_terminal(2);
  admin::PullOptions options{.full = invocation.has(kFullOption), .download_folder = folder};
  // Captures the local variables by reference, so it may run only while this function does. The
  // first call creates the bar with that call's total; later calls only move it. A pull that never
  // reports progress leaves the bar empty, which is why clear() is guarded below.
  options.progress = [&](std::uint64_t bytes, std::uint64_t total, std::uint64_t orders) {
    if (!bar) bar.emplace(err, terminal, total);
    bar->update(bytes, tool_support::count_of(orders, "order"));
  };
  auto pulled = admin::pull_orders(shop->client, *store, options);
  // The bar goes to err as well, so it is cleared before any error or refusal line is written
  // there.
  if (bar) bar->clear();
  if (!pulled) {
    // Looked at only after the pull has failed. A signal that arrives too late to make it fail
    // leaves the normal summary and exit status in place.
    if (stop.requested()) {
      tool_support::Failure stopped{
          "Interrupted", "stopped by a signal (Ctrl-C or SIGTERM)",
          "the cards written so far stay; the next pull goes on from where this one stopped",
          std::nullopt, tool_support::kExitInterrupted};
      return tool_support::fail(out, err, json, document, stopped);
    }
    return tool_support::fail(out, err, json, document, admin_failure(pulled.error()));
  }
  // Refusals go to err in both output modes, so out carries just the summary. With --json they are
  // in the document too.
  for (const std::string& refusal : pulled->refusals) {
    err << "refused: " << service::one_line(refusal) << '\n';
  }
  const admin::PullCounts& counts = pulled->counts;
  if (json) {
    document["full"] = pulled->full;
    document["read"] = counts.read;
    document["added"] = counts.added;
    document["updated"] = counts.updated;
    document["unchanged"] = counts.unchanged;
    document["refused"] = counts.refused;
    document["mark_before"] = optional_text(pulled->mark_before);
    document["mark_after"] = optional_text(pulled->mark_after);
    document["api_version"] = std::string(admin::kApiVersion);
    document["served_version"] = optional_text(pulled->served_version);
    document["refusals"] = pulled->refusals;
    tool_support::write_json(out, document);
  } else {
    out << "read " << tool_support::count_of(counts.read, "order") << " from "
        << shop->client.host()
        << (pulled->full ? " (all, through a bulk operation)"
                         : " (updated since " + pulled->mark_before.value_or("?") + ")")
        << ": " << counts.added << " added, " << counts.updated << " updated, " << counts.unchanged
        << " unchanged, " << counts.refused << " refused\n";
  }
  // One refused order is enough to change the status: 500 read with 2 refused returns kExitFound,
  // although the other orders were handled.
  return counts.refused != 0 ? tool_support::kExitFound : tool_support::kExitOk;
}

}  // namespace

// The text is filled by position: name, operands, options, summary, details, the order that
// shopify_serve_command spells out with field names. An option that pull or open_shop reads from
// the invocation belongs in this list.
ShopifyCommand shopify_pull_command() {
  return {{"pull",
           {"FILE"},
           {kShopOption, kFullOption, kApiBaseOption, kCaFileOption, kSecretsOption, kKeyFileOption,
            kPassphraseFileOption, kJsonOption},
           "the shop's orders into FILE's cards: all of them, then what changed",
           "Brings the orders of the shop (--shop, required) into the cards of the store file\n"
           "FILE, which is made when it does not exist. The first pull, and every pull with\n"
           "--full, fetches every order through a bulk operation; later pulls fetch the orders\n"
           "updated since the last one. An order whose Shopify order id belongs to a card\n"
           "updates that card's Shopify fields and keeps the rest; a new order gets a card whose\n"
           "id is the order's global id. Cards are written in batches of 1000, each all or\n"
           "nothing, and the point a later pull goes on from moves only once they are written:\n"
           "a pull that was stopped is run again and repeats, it never skips.\n"
           "Prints one summary line. Exits 0 when every order was written, 1 when some were\n"
           "refused, 3 when the store, the secrets or the shop failed, 130 after Ctrl-C or\n"
           "SIGTERM (what was written stays)."},
          &pull};
}

}  // namespace sync_tool
