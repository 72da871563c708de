// The two pulls of a shop's orders into cards, and the batch writer they share with an import of
// a file. The high-water mark moves only after the cards it covers are committed.
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "random.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/shopify_admin.hpp"
#include "sync/shopify_admin_detail.hpp"

namespace service::sync::shopify_admin {
namespace {

namespace fs = std::filesystem;
namespace sq = db::sqlite;
namespace sj = shopify_json;

// Keeps only the store's own text under the Store kind; the two remaining fields stay empty.
AdminError store_failure(const sq::StoreError& failure) {
  return AdminError{AdminErrorKind::Store, failure.message(), {}, {}};
}

// The connections take no page arguments and ask for no pageInfo, since a bulk operation walks
// them to their end. Nested records come back as lines of their own, so the ids are what ties them
// to their orders.
constexpr std::string_view kBulkOrdersQuery =
    "{\n"
    "  orders {\n"
    "    edges {\n"
    "      node {\n"
    "        id\n"
    "        name\n"
    "        email\n"
    "        updatedAt\n"
    "        cancelledAt\n"
    "        customer { id firstName lastName }\n"
    "        fulfillments {\n"
    "          id\n"
    "          status\n"
    "          displayStatus\n"
    "          fulfillmentLineItems { edges { node { id lineItem { product { id } } } } }\n"
    "        }\n"
    "        lineItems { edges { node { id title quantity product { id } } } }\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// Nested lists are read one page deep; an order with more than a page of line items is refused
// rather than written with some of them left out.
constexpr std::string_view kUpdatedOrdersQuery =
    "query UpdatedOrders($first: Int!, $after: String, $query: String!) {\n"
    "  orders(first: $first, after: $after, query: $query, sortKey: UPDATED_AT) {\n"
    "    pageInfo { hasNextPage endCursor }\n"
    "    nodes {\n"
    "      id\n"
    "      legacyResourceId\n"
    "      name\n"
    "      email\n"
    "      updatedAt\n"
    "      cancelledAt\n"
    "      customer { id firstName lastName }\n"
    "      lineItems(first: 100) {\n"
    "        pageInfo { hasNextPage }\n"
    "        nodes { id title quantity product { id } }\n"
    "      }\n"
    "      fulfillments(first: 20) {\n"
    "        id\n"
    "        status\n"
    "        displayStatus\n"
    "        fulfillmentLineItems(first: 100) {\n"
    "          pageInfo { hasNextPage }\n"
    "          nodes { id lineItem { product { id } } }\n"
    "        }\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// Removes the downloaded bulk file however the pull ends.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    // The overload with an error code does not throw, which a destructor must not do. A file that
    // is already gone is no error either, as when the name was removed right after opening.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// Looks at the page flags of the order's line items and of each fulfillment's line items, and
// stops at the first that is true. A flag that is absent or no boolean counts as no further page.
bool has_more_nested(simdjson::dom::element node) {
  bool more = false;
  if (node.at_pointer("/lineItems/pageInfo/hasNextPage").get(more) == simdjson::SUCCESS && more) {
    return true;
  }
  simdjson::dom::array fulfillments;
  if (node["fulfillments"].get(fulfillments) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element fulfillment : fulfillments) {
    if (fulfillment.at_pointer("/fulfillmentLineItems/pageInfo/hasNextPage").get(more) ==
            simdjson::SUCCESS &&
        more) {
      return true;
    }
  }
  return false;
}

AdminError cancelled() {
  return AdminError{AdminErrorKind::Http, "cancelled; the cards written so far stay", {}, {}};
}

// Called on the successful paths only, once the requests are done; a pull that fails returns its
// error without a report.
std::expected<PullReport, AdminError> finish(PullReport report, AdminClient& client) {
  report.served_version = client.served_version();
  return report;
}

}  // namespace

// The host is part of the key, so several shops can keep their marks in one store: "shop-a" gives
// "shopify/orders_updated_at/shop-a".
std::string mark_key(std::string_view host) {
  return "shopify/orders_updated_at/" + std::string(host);
}

std::string_view bulk_orders_query() noexcept {
  return kBulkOrdersQuery;
}

std::expected<PullReport, AdminError> pull_all_orders(AdminClient& client,
                                                      const sq::SqliteStore& store,
                                                      const PullOptions& options) {
  PullReport report{.full = true};
  const std::string key = mark_key(client.host());
  // Read for the report, and before the bulk operation is started, so that a store that cannot be
  // read fails the pull early.
  auto before = store.read_sync_state(key);
  if (!before) return std::unexpected(store_failure(before.error()));
  report.mark_before = *before;

  auto id = client.start_bulk_query(kBulkOrdersQuery);
  if (!id) return std::unexpected(id.error());
  auto operation = client.wait_for_bulk_operation(*id, options.bulk_poll_interval);
  if (!operation) return std::unexpected(operation.error());

  CardBatchWriter writer(store, options.batch);
  // No url: the operation found no orders.
  if (operation->url) {
    const fs::path folder =
        options.download_folder.empty() ? fs::temp_directory_path() : options.download_folder;
    // Declared before the stream, so it is destroyed after it: the file is closed by the time it
    // is removed, which Windows needs.
    const RemovedAtEnd named{folder /
                             ("shopify-orders-" + service::detail::random_uuid_v4() + ".jsonl")};
    // One stream serves both the download and the reading. With both in and out, trunc is what
    // lets the open create a file that does not exist yet.
    std::fstream input(named.path,
                       std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    if (!input.is_open()) {
      return std::unexpected(AdminError{AdminErrorKind::Download,
                                        "cannot write the bulk file to " + named.path.string(),
                                        {},
                                        {}});
    }
#ifndef _WIN32
    // Open files outlive their names here: a pull that is killed leaves no file behind.
    std::error_code ignored;
    fs::remove(named.path, ignored);
#endif
    auto size = client.download(*operation->url, input);
    if (!size) return std::unexpected(size.error());
    // A file stream has one position for reading and writing, and the download leaves it behind
    // the last byte written. Without the rewind the reader would start at the end and find no
    // orders.
    input.seekg(0);
    // Child lines that come apart from their orders wait beside the downloaded file.
    sj::OrderStreamReader reader(input, {.spill_folder = folder});
    while (auto item = reader.next()) {
      if (input.bad()) {
        return std::unexpected(AdminError{
            AdminErrorKind::Download, "cannot read the bulk file " + named.path.string(), {}, {}});
      }
      // What is gathered and not written is dropped: a batch is written whole or not at all.
      if (client.cancelled()) return std::unexpected(cancelled());
      // Counts each item before its outcome is known, so refused orders are part of read as well
      // as of refused.
      ++writer.counts.read;
      if (item->order) {
        if (auto added = writer.add(std::move(*item->order)); !added) {
          return std::unexpected(store_failure(added.error()));
        }
      } else if (item->fatal) {
        // The rest of the file cannot be read: the orders read so far are written, and the mark
        // stays, so that the next pull reads every order again.
        if (auto written = writer.flush(); !written) {
          return std::unexpected(store_failure(written.error()));
        }
        return std::unexpected(AdminError{
            AdminErrorKind::BadAnswer,
            "the bulk file could not be read to its end: " + item->order.error().message(),
            {},
            {}});
      } else {
        // A refused order does not stop the pull or hold back the mark. Later incremental pulls
        // meet it again only if its update time is at or after that mark; otherwise it takes
        // another full pull.
        ++writer.counts.refused;
        report.refusals.push_back(item->order.error().message());
      }
      if (options.progress) options.progress(reader.bytes_read(), *size, writer.counts.read);
    }
  }
  // Writes the last, partly filled batch. It has to come before the mark is stored, or a failure
  // here would leave orders behind the mark without cards.
  if (auto written = writer.flush(); !written)
    return std::unexpected(store_failure(written.error()));
  report.counts = writer.counts;

  // Orders changed while the operation ran may or may not be in its file; the next incremental
  // pull starts from the operation's creation, so it reads them either way.
  if (operation->created_at && detail::is_timestamp(*operation->created_at)) {
    if (auto kept = store.write_sync_state(key, *operation->created_at); !kept) {
      return std::unexpected(store_failure(kept.error()));
    }
    report.mark_after = *operation->created_at;
  } else {
    return std::unexpected(AdminError{AdminErrorKind::BadAnswer,
                                      "the bulk operation has no createdAt to continue from; the "
                                      "cards are written, the next pull is a full one again",
                                      {},
                                      {}});
  }
  return finish(std::move(report), client);
}

// Walks the orders changed since the mark in order of update time, a page at a time. Each page's
// cards are flushed before the mark moves to that page's last order, so a pull that stops midway
// resumes from the last page it finished.
std::expected<PullReport, AdminError> pull_updated_orders(AdminClient& client,
                                                          const sq::SqliteStore& store,
                                                          const PullOptions& options) {
  PullReport report{.full = false};
  const std::string key = mark_key(client.host());
  auto before = store.read_sync_state(key);
  if (!before) return std::unexpected(store_failure(before.error()));
  if (!*before) {
    return std::unexpected(
        AdminError{AdminErrorKind::Store,
                   "no earlier pull of " + client.host() + " in this store: run a full pull first",
                   {},
                   {}});
  }
  if (!detail::is_timestamp(**before)) {
    return std::unexpected(AdminError{AdminErrorKind::Store,
                                      "the store's mark for " + client.host() +
                                          " is not a time stamp: '" + one_line(**before) +
                                          "'; run a full pull (--full)",
                                      {},
                                      {}});
  }
  report.mark_before = *before;
  // Starts out equal to the old mark, so a pull that finds nothing new reports the mark unchanged.
  report.mark_after = *before;
  // The comparison includes the mark itself: several orders can share one update time, and a page
  // may end between them. With a plain "greater than", the rest of them would be skipped after an
  // interruption; this way a few are read twice. The text stays the same for the whole loop
  // although the mark moves, because the cursors belong to this search.
  const std::string search = "updated_at:>='" + **before + "'";

  CardBatchWriter writer(store, options.batch);
  // Kept outside the loop to reuse its buffers. The elements of a page point into it and are valid
  // only until the next parse, so whatever outlives a page, such as the cursor, is copied into a
  // string.
  simdjson::dom::parser parser;
  std::optional<std::string> cursor;
  // A page size of 0 or less becomes 1, and 1000 becomes 250.
  int first = std::clamp(options.page_size, 1, 250);
  while (true) {
    const std::string variables = "{\"first\":" + std::to_string(first) + ",\"after\":" +
                                  (cursor ? detail::json_string(*cursor) : std::string("null")) +
                                  ",\"query\":" + detail::json_string(search) + "}";
    auto body = client.graphql(kUpdatedOrdersQuery, variables, 2.0 + first * 4.0);
    if (!body) {
      // The same page is asked for again at half the size; the cursor has not moved, so no order
      // is skipped. From 250 the sizes go 125, 62, 31, 15, 7, 3, 1, and a refusal at 1 ends the
      // pull. The smaller size stays for the pages that follow.
      if (body.error().code == "MAX_COST_EXCEEDED" && first > 1) {
        first = std::max(1, first / 2);
        continue;
      }
      return std::unexpected(body.error());
    }
    simdjson::dom::element document;
    simdjson::dom::array nodes;
    if (parser.parse(*body).get(document) != simdjson::SUCCESS ||
        document.at_pointer("/data/orders/nodes").get(nodes) != simdjson::SUCCESS) {
      return std::unexpected(AdminError{
          AdminErrorKind::BadAnswer, "an orders page without data.orders.nodes", {}, {}});
    }
    std::optional<std::string> last_updated;
    for (simdjson::dom::element node : nodes) {
      ++writer.counts.read;
      // Taken before the order is judged, so a refused order moves the mark as well. The nodes
      // come sorted by update time, so the last one seen is the latest; a node without the field
      // leaves the earlier value.
      if (auto updated = detail::text_at(node, "/updatedAt")) last_updated = std::move(updated);
      // The order reader takes text and parses it with a parser of its own, so the node is written
      // out as JSON again.
      const std::string text = simdjson::to_string(node);
      if (has_more_nested(node)) {
        ++writer.counts.refused;
        report.refusals.push_back(
            detail::text_at(node, "/id").value_or("an order") +
            ": more line items or fulfillments than one page holds; a full pull (--full) reads "
            "it whole");
        continue;
      }
      auto order = sj::read_graphql_order(text);
      if (!order) {
        ++writer.counts.refused;
        report.refusals.push_back(order.error().message());
        continue;
      }
      if (auto added = writer.add(std::move(*order)); !added) {
        return std::unexpected(store_failure(added.error()));
      }
    }
    // Checked before the flush and the mark: what is still gathered from this page is dropped, the
    // mark stays at the page before, and the next pull reads this page again.
    if (client.cancelled()) return std::unexpected(cancelled());
    if (auto written = writer.flush(); !written) {
      return std::unexpected(store_failure(written.error()));
    }
    // Skips the write when the mark would not change, as when the page holds only orders updated
    // at the mark itself. Text that is no time stamp leaves the old mark in place.
    if (last_updated && detail::is_timestamp(*last_updated) && *last_updated != report.mark_after) {
      if (auto kept = store.write_sync_state(key, *last_updated); !kept) {
        return std::unexpected(store_failure(kept.error()));
      }
      report.mark_after = *last_updated;
    }
    bool more = false;
    if (document.at_pointer("/data/orders/pageInfo/hasNextPage").get(more) != simdjson::SUCCESS ||
        !more) {
      break;
    }
    cursor = detail::text_at(document, "/data/orders/pageInfo/endCursor");
    // Going on without a cursor would send a null one, which asks for the first page again, and
    // the loop would not end.
    if (!cursor) {
      return std::unexpected(AdminError{
          AdminErrorKind::BadAnswer, "an orders page with a next page but no endCursor", {}, {}});
    }
  }
  report.counts = writer.counts;
  return finish(std::move(report), client);
}

std::expected<PullReport, AdminError> pull_orders(AdminClient& client, const sq::SqliteStore& store,
                                                  const PullOptions& options) {
  // Without the full option, the stored mark decides: a shop that has one is pulled incrementally,
  // a shop without one falls through to the full pull. A malformed mark still counts as present,
  // so the incremental pull reports it instead of a full pull starting unasked.
  if (!options.full) {
    auto mark = store.read_sync_state(mark_key(client.host()));
    if (!mark) return std::unexpected(store_failure(mark.error()));
    if (*mark) return pull_updated_orders(client, store, options);
  }
  return pull_all_orders(client, store, options);
}

}  // namespace service::sync::shopify_admin
