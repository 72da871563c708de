// service-store import-orders: a file of Shopify orders (a REST {"orders": [...]} document or a
// bulk query's JSON Lines) into a store file, one card per order.
//
//   return store_tool::import_orders({"store.db", "orders.jsonl", false, false}, std::cout,
//                                    std::cerr);
//
// The orders file is read as a stream, one order at a time, and the cards are written in batches
// of kImportBatch through upsert_cards, each batch all or nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace store_tool {

inline constexpr std::size_t kImportBatch = 1000;

struct ImportRequest {
  std::string store_file;
  std::string orders_file;  // "-" is standard input
  bool json = false;        // the summary as one JSON document on `out`
  bool strict = false;      // stop at the first refused order
  bool progress = true;     // a progress bar on standard error, when that is a terminal
  // How long a write waits for another process's lock on the store; nullopt: the library's own
  // wait.
  std::optional<std::chrono::milliseconds> busy_timeout;
};

// Runs the import; the summary goes to `out`, each refused order and errors to `err`, and a
// progress bar to standard error when that is a terminal. Returns the exit status: 0 when every
// order was imported, 1 when some were refused or the store was refused, 3 when a file could not
// be opened or read or a batch could not be written, 130 when Ctrl-C stopped it (after the
// summary of what was written).
[[nodiscard]] int import_orders(const ImportRequest& request, std::ostream& out, std::ostream& err);

}  // namespace store_tool
