// The batch writer that every import of orders into cards goes through.
#include "service/sync/card_batches.hpp"

#include <algorithm>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace service::sync::card_batches {

namespace sq = db::sqlite;
namespace sj = shopify_json;

std::ostream& operator<<(std::ostream& out, const BatchCounts& counts) {
  return out << "BatchCounts { read: " << counts.read << ", added: " << counts.added
             << ", updated: " << counts.updated << ", unchanged: " << counts.unchanged
             << ", refused: " << counts.refused << " }";
}

// A batch size of 0 is taken as 1.
CardBatchWriter::CardBatchWriter(const sq::SqliteStore& store, std::size_t batch) noexcept
    : store_(store), limit_(std::max<std::size_t>(batch, 1)) {}

// The flush comes before the new order is queued, so with a limit of 2 the third add writes the
// first two and holds the third. The caller must therefore call flush after the last order. When
// that inner flush fails, the order passed in is not queued either.
std::expected<void, sq::StoreError> CardBatchWriter::add(sj::Order order) {
  // The second of two same orders in one batch would not see the card the first makes.
  if (batch_.size() >= limit_ || ids_.contains(order.id)) {
    if (auto written = flush(); !written) return written;
  }
  // The id is copied before the order is moved from.
  ids_.insert(order.id);
  batch_.push_back(std::move(order));
  return {};
}

// Reads the cards of the whole batch in one call, merges in memory and writes the changed rows in
// one upsert.
std::expected<void, sq::StoreError> CardBatchWriter::flush() {
  if (batch_.empty()) return {};
  std::vector<std::string> order_ids;
  order_ids.reserve(batch_.size());
  for (const sj::Order& order : batch_) order_ids.push_back(order.id);
  auto existing = store_.read_cards_by_shopify_order_ids(order_ids);
  if (!existing) {
    // A batch whose read failed is given up, so a later flush does not try it again.
    batch_.clear();
    ids_.clear();
    return std::unexpected(std::move(existing.error()));
  }
  // The pointers lead into `existing`, which must stay unchanged while this map is in use. Each
  // row is expected to carry its order id.
  std::unordered_map<std::string, std::vector<const sq::CardRow*>> by_order;
  for (const sq::CardRow& card : *existing) by_order[*card.shopify_order_id].push_back(&card);

  std::vector<sq::CardRow> writes;
  BatchCounts batch_counts;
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
    // Orders are counted, not cards: an order with three cards, two of them changed, adds two rows
    // to the writes but one to `updated`.
    bool changed = false;
    for (const sq::CardRow* card : found->second) {
      // Filling a copy of the stored row keeps whatever the order does not set, and lets an
      // identical result be skipped.
      sq::CardRow updated = *card;
      sj::fill_card_from_order(order, updated);
      if (updated == *card) continue;
      writes.push_back(std::move(updated));
      changed = true;
    }
    ++(changed ? batch_counts.updated : batch_counts.unchanged);
  }
  batch_.clear();
  ids_.clear();
  if (!writes.empty()) {
    if (auto written = store_.upsert_cards(writes); !written) return written;
  }
  // Reached only when the upsert succeeded or nothing needed writing, so a failed batch leaves the
  // totals alone.
  counts.added += batch_counts.added;
  counts.updated += batch_counts.updated;
  counts.unchanged += batch_counts.unchanged;
  return {};
}

// Discards the waiting orders unwritten and returns how many there were; the totals do not change.
std::size_t CardBatchWriter::drop() noexcept {
  const std::size_t dropped = batch_.size();
  batch_.clear();
  ids_.clear();
  return dropped;
}

}  // namespace service::sync::card_batches
