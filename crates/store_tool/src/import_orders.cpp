#include "import_orders.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/shopify_json.hpp"
#include "service/sync/shopify_json_card.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace store_tool {
namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;
namespace sj = service::sync::shopify_json;
using JsonDocument = nlohmann::ordered_json;

fs::path path_from(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// A bar on standard error, redrawn at most ten times a second, for a person who waits.
class Progress {
 public:
  Progress(bool shown, std::uintmax_t total) : shown_(shown), total_(total) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { clear(); }

  void update(std::uint64_t bytes, std::uint64_t orders) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    constexpr int kWidth = 30;
    const double share = total_ == 0 ? 1.0 : std::min(1.0, double(bytes) / double(total_));
    const int filled = static_cast<int>(share * kWidth);
    std::string bar = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] " +
                      std::to_string(static_cast<int>(share * 100)) + "%  " +
                      std::to_string(orders) + " orders";
    std::cerr << bar << std::flush;
  }

  void clear() {
    if (!drawn_) return;
    std::cerr << "\r" << std::string(60, ' ') << "\r" << std::flush;
    drawn_ = false;
  }

 private:
  bool shown_;
  std::uintmax_t total_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

struct Counts {
  std::uint64_t read = 0;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t refused = 0;
  std::uint64_t not_written = 0;  // read, then dropped with a batch that was not written
};

class Importer {
 public:
  Importer(const sq::SqliteStore& store, std::ostream& err) : store_(store), err_(err) {}

  // Adds an order to the batch, writing the batch first when full or when it holds the same
  // order already (the second would not see the card the first makes).
  bool add(sj::Order order) {
    if (batch_.size() >= kImportBatch || ids_.contains(order.id)) {
      if (!flush()) return false;
    }
    ids_.insert(order.id);
    batch_.push_back(std::move(order));
    return true;
  }

  // Writes the batch: every card of it, or none.
  bool flush() {
    if (batch_.empty()) return true;
    std::vector<std::string> order_ids;
    order_ids.reserve(batch_.size());
    for (const sj::Order& order : batch_) order_ids.push_back(order.id);
    auto existing = store_.read_cards_by_shopify_order_ids(order_ids);
    if (!existing) return failed(existing.error());
    std::unordered_map<std::string, std::vector<const sq::CardRow*>> by_order;
    for (const sq::CardRow& card : *existing) by_order[*card.shopify_order_id].push_back(&card);

    std::vector<sq::CardRow> writes;
    Counts batch_counts;
    for (const sj::Order& order : batch_) {
      const auto found = by_order.find(order.id);
      if (found == by_order.end()) {
        sq::CardRow card;
        card.card_id = order.id;
        sj::fill_card_from_order(order, card);
        writes.push_back(std::move(card));
        ++batch_counts.added;
        continue;
      }
      bool changed = false;
      for (const sq::CardRow* card : found->second) {
        sq::CardRow updated = *card;
        sj::fill_card_from_order(order, updated);
        if (updated == *card) continue;
        writes.push_back(std::move(updated));
        changed = true;
      }
      ++(changed ? batch_counts.updated : batch_counts.unchanged);
    }
    if (!writes.empty()) {
      if (auto written = store_.upsert_cards(writes); !written) return failed(written.error());
    }
    counts.added += batch_counts.added;
    counts.updated += batch_counts.updated;
    counts.unchanged += batch_counts.unchanged;
    batch_.clear();
    ids_.clear();
    return true;
  }

  // The orders gathered but not written, when the import stops early.
  void drop() {
    counts.not_written += batch_.size();
    batch_.clear();
    ids_.clear();
  }

  Counts counts;
  std::optional<std::string> store_failure;

 private:
  bool failed(const sq::StoreError& error) {
    store_failure = error.message();
    err_ << "error: a batch of " << batch_.size()
         << " orders could not be written, none of it was: " << *store_failure << '\n';
    drop();
    return false;
  }

  const sq::SqliteStore& store_;
  std::ostream& err_;
  std::vector<sj::Order> batch_;
  std::unordered_set<std::string> ids_;
};

JsonDocument optional_number(const std::optional<std::uint64_t>& value) {
  return value ? JsonDocument(*value) : JsonDocument();
}

int unreadable(const ImportRequest& request, std::ostream& out, std::ostream& err,
               const std::string& message) {
  err << "error: " << message << '\n';
  if (request.json) {
    out << JsonDocument{{"format", 1},
                        {"file", request.store_file},
                        {"orders_file", request.orders_file},
                        {"error", {{"message", message}}}}
               .dump(2, ' ', false, JsonDocument::error_handler_t::replace)
        << '\n';
  }
  return kExitUnreadable;
}

}  // namespace

int import_orders(const ImportRequest& request, std::ostream& out, std::ostream& err) {
  auto store = sq::open_file(path_from(request.store_file), {.create_if_missing = false});
  if (!store) return unreadable(request, out, err, store.error().message());
  const fs::path orders_path = path_from(request.orders_file);
  std::ifstream input(orders_path, std::ios::binary);
  if (!input.is_open()) {
    return unreadable(request, out, err, "cannot open " + request.orders_file);
  }
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(orders_path, size_error);
  Progress progress(request.progress && stderr_is_terminal(), size_error ? 0 : size);

  // A bulk file in any line order waits in a temporary file until it has been read; beside the
  // store it takes space on the disk that the import fills anyway.
  std::error_code absolute_error;  // then the system's temporary folder
  fs::path spill_folder = fs::absolute(path_from(request.store_file), absolute_error).parent_path();
  sj::OrderStreamReader reader(input, {.spill_folder = std::move(spill_folder)});
  Importer importer(*store, err);
  JsonDocument refusals = JsonDocument::array();
  bool stopped = false;
  std::optional<std::string> stop_reason;
  while (auto item = reader.next()) {
    if (input.bad()) {
      progress.clear();
      importer.drop();
      return unreadable(request, out, err, "cannot read " + request.orders_file);
    }
    ++importer.counts.read;
    if (item->order) {
      if (!importer.add(std::move(*item->order))) {
        stopped = true;
        stop_reason = "a batch could not be written";
        break;
      }
    } else {
      const sj::ReadError& error = item->order.error();
      ++importer.counts.refused;
      progress.clear();
      err << "refused: " << service::one_line(error.message()) << '\n';
      refusals.push_back({{"line", optional_number(error.line)},
                          {"index", optional_number(error.index)},
                          {"offset", error.offset},
                          {"reason", error.message()}});
      if (request.strict) {
        stopped = true;
        stop_reason = "stopped at the first refused order (--strict)";
        importer.drop();
        break;
      }
    }
    progress.update(reader.bytes_read(), importer.counts.read);
  }
  if (!stopped && !importer.flush()) {
    stopped = true;
    stop_reason = "a batch could not be written";
  }
  progress.clear();

  const Counts& counts = importer.counts;
  if (request.json) {
    out << JsonDocument{{"format", 1},
                        {"file", request.store_file},
                        {"orders_file", request.orders_file},
                        {"input", reader.format() == sj::StreamFormat::RestOrders
                                      ? "rest"
                                      : "bulk_json_lines"},
                        {"read", counts.read},
                        {"added", counts.added},
                        {"updated", counts.updated},
                        {"unchanged", counts.unchanged},
                        {"refused", counts.refused},
                        {"not_written", counts.not_written},
                        {"complete", !stopped},
                        {"refusals", std::move(refusals)}}
               .dump(2, ' ', false, JsonDocument::error_handler_t::replace)
        << '\n';
  } else {
    out << "read " << counts.read << " orders: " << counts.added << " added, " << counts.updated
        << " updated, " << counts.unchanged << " unchanged, " << counts.refused << " refused";
    if (stop_reason) {
      out << "; " << *stop_reason << ", " << counts.not_written << " read but not written";
    }
    out << '\n';
  }
  return stopped || counts.refused != 0 ? 1 : 0;
}

}  // namespace store_tool
