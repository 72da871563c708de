// The raw twins of the store's card write: the same statements, transaction and bound values
// as upsert_card, through SQLite's C API, prepared as the store prepares them: once per call.
// Shared by the in-memory and the file-store benchmarks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite/card_sql.hpp"
#include "raw_sqlite.hpp"
#include "service/db/sqlite.hpp"

namespace service::bench {

inline bool same_note(const db::sqlite::NoteRow& note,
                      const std::pair<std::string, std::string>& pair) {
  return note.note_date == pair.first && note.content == pair.second;
}

// The raw twin of the store's card writer: the same statements, each prepared on its first use
// in a call and run again for every later card and note of that call.
class RawCardWriter {
 public:
  explicit RawCardWriter(sqlite3& connection) : connection_(connection) {}

  bool write(const db::sqlite::CardRow& card) {
    if (!run(0, db::sqlite::detail::upsert_card_sql, card.card_id, card.recipient_id,
             card.shopify_order_id, card.shopify_order_name, card.shopify_customer_id,
             card.recipient_name, card.email, card.shipment_status, card.shipment_status_date,
             card.partial_data, card.is_unassigned, card.unassigned_customer_name,
             card.last_updated_at, card.product_refs_json) ||
        !run(1, "DELETE FROM card_product_names WHERE card_id = ?1", card.card_id)) {
      return false;
    }
    for (std::size_t position = 0; position < card.product_names.size(); ++position) {
      if (!run(2, "INSERT INTO card_product_names (card_id, position, name) VALUES (?1, ?2, ?3)",
               card.card_id, static_cast<std::int64_t>(position), card.product_names[position])) {
        return false;
      }
    }
    std::vector<std::pair<std::string, std::string>> stored;
    RawStatement* select =
        bound(3, "SELECT note_date, content FROM notes WHERE card_id = ?1", card.card_id);
    if (select == nullptr) return false;
    while (select->step()) stored.emplace_back(select->text(0), select->text(1));
    if (!select->done()) return false;
    for (const auto& pair : stored) {
      auto kept = [&pair](const db::sqlite::NoteRow& note) { return same_note(note, pair); };
      if (std::ranges::any_of(card.notes, kept)) continue;
      if (!run(4, "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3",
               card.card_id, pair.first, pair.second)) {
        return false;
      }
    }
    for (const db::sqlite::NoteRow& note : card.notes) {
      auto known = [&note](const auto& pair) { return same_note(note, pair); };
      if (std::ranges::any_of(stored, known)) continue;
      if (!run(5, "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)",
               card.card_id, note.note_date, note.content)) {
        return false;
      }
    }
    return true;
  }

 private:
  template <class... Values>
  RawStatement* bound(std::size_t slot, std::string_view sql, const Values&... values) {
    std::optional<RawStatement>& statement = statements_[slot];
    if (statement) {
      statement->reset();
    } else {
      statement.emplace(connection_, sql);
    }
    if (!statement->prepared()) return nullptr;
    statement->bind_all(values...);
    return &*statement;
  }

  template <class... Values>
  bool run(std::size_t slot, std::string_view sql, const Values&... values) {
    RawStatement* statement = bound(slot, sql, values...);
    return statement != nullptr && statement->run();
  }

  sqlite3& connection_;
  std::array<std::optional<RawStatement>, 6> statements_;
};

inline bool raw_write_card(sqlite3& connection, const db::sqlite::CardRow& card) {
  return RawCardWriter(connection).write(card);
}

// Runs `write` between BEGIN DEFERRED and COMMIT, rolling back when it fails.
template <class Write>
bool raw_transaction(sqlite3& connection, Write write) {
  if (!raw_batch(connection, "BEGIN DEFERRED")) return false;
  if (!write()) {
    raw_batch(connection, "ROLLBACK");
    return false;
  }
  return raw_batch(connection, "COMMIT");
}

}  // namespace service::bench
