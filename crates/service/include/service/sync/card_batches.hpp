// Shopify orders written into a store's cards in batches, as an import of a file and a pull from
// a shop both do: a new order makes a card whose id is the order's global id, a known one
// updates the Shopify fields of every card that holds it, and a card that would not change is
// not written. Each batch is one transaction: all of it, or none.
//
//   CardBatchWriter writer(store, 1000);
//   while (auto item = reader.next()) {
//     if (item->order && !writer.add(std::move(*item->order))) return report(...);
//   }
//   if (!writer.flush()) return report(...);
//   std::cout << writer.counts.added << " cards added\n";
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <unordered_set>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/sync/shopify_json_card.hpp"

namespace service::sync::card_batches {

// What a run over orders did to the cards.
struct BatchCounts {
  std::uint64_t read = 0;  // orders read, for the caller to count
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t refused = 0;  // orders that could not be read, for the caller to count

  bool operator==(const BatchCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BatchCounts& counts);

class CardBatchWriter {
 public:
  CardBatchWriter(const db::sqlite::SqliteStore& store, std::size_t batch) noexcept;

  // Adds an order; writes the batch first when it is full or holds the same order already (the
  // second would not see the card the first makes).
  [[nodiscard]] std::expected<void, db::sqlite::StoreError> add(shopify_json::Order order);
  // Writes what is gathered: all of it or none. A batch that failed is dropped.
  [[nodiscard]] std::expected<void, db::sqlite::StoreError> flush();
  // Drops what is gathered and not written; how many orders that was.
  std::size_t drop() noexcept;
  // Orders gathered and not yet written.
  [[nodiscard]] std::size_t pending() const noexcept { return batch_.size(); }

  BatchCounts counts{};

 private:
  const db::sqlite::SqliteStore& store_;
  std::size_t limit_;
  std::vector<shopify_json::Order> batch_;
  std::unordered_set<std::string> ids_;
};

}  // namespace service::sync::card_batches
