// service-store import-orders: a file of Shopify orders (a REST {"orders": [...]} document or a
// bulk query's JSON Lines) into a store file, one card per order.
//
//   return store_tool::import_orders({"store.db", "orders.jsonl", false, false}, std::cout,
//                                    std::cerr);
//
// The orders file is read as a stream, one order at a time, and the cards are written in batches
// of kImportBatch through upsert_cards, each batch all or nothing.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

namespace store_tool {

// The store or the orders file could not be opened or read.
inline constexpr int kExitUnreadable = 3;

inline constexpr std::size_t kImportBatch = 1000;

struct ImportRequest {
  std::string store_file;
  std::string orders_file;
  bool json = false;     // the summary as one JSON document on `out`
  bool strict = false;   // stop at the first refused order
  bool progress = true;  // a progress bar on standard error, when that is a terminal
};

// Runs the import; the summary goes to `out`, each refused order and errors to `err`, and a
// progress bar to standard error when that is a terminal. Returns the exit status: 0 when every
// order was imported, 1 when some were refused (or a batch could not be written),
// kExitUnreadable when a file could not be opened or read.
[[nodiscard]] int import_orders(const ImportRequest& request, std::ostream& out, std::ostream& err);

}  // namespace store_tool
