// The card store: a card's row in `cards`, its product names in `card_product_names` and its
// notes in `notes`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite/card_sql.hpp"
#include "db/sqlite/statement.hpp"
#include "unicode.hpp"

namespace service::db::sqlite {
namespace {

using detail::execute;
using detail::execute_atomically;
using detail::field;
using detail::query_all;
using detail::query_optional;
using detail::require_utf8;
using detail::RowReader;
using detail::upsert_card_sql;

using NotePair = std::pair<std::string, std::string>;  // (note_date, content)

bool holds_pair(const std::vector<NoteRow>& notes, const NotePair& pair) {
  for (const NoteRow& note : notes) {
    if (note.note_date == pair.first && note.content == pair.second) return true;
  }
  return false;
}

bool holds_pair(const std::vector<NotePair>& pairs, const NoteRow& note) {
  for (const NotePair& pair : pairs) {
    if (note.note_date == pair.first && note.content == pair.second) return true;
  }
  return false;
}

// Every text that upsert_card binds, checked before its first statement, each named by its field
// after `prefix` ("cards[3]." in a batch). The note's author is not written, so it is not
// checked.
std::expected<void, StoreError> check_card_texts(const CardRow& card, std::string_view prefix) {
  const auto named = [&](std::string_view field) {
    std::string name(prefix);
    name += field;
    return name;
  };
  if (auto valid = require_utf8(named("card_id"), card.card_id); !valid) return valid;
  const std::pair<std::string_view, const std::optional<std::string>*> optional_texts[] = {
      {"recipient_id", &card.recipient_id},
      {"recipient_name", &card.recipient_name},
      {"shopify_order_id", &card.shopify_order_id},
      {"shopify_order_name", &card.shopify_order_name},
      {"shopify_customer_id", &card.shopify_customer_id},
      {"email", &card.email},
      {"shipment_status", &card.shipment_status},
      {"shipment_status_date", &card.shipment_status_date},
      {"unassigned_customer_name", &card.unassigned_customer_name},
  };
  for (const auto& [field, text] : optional_texts) {
    if (text->has_value() && !service::detail::is_valid_utf8(**text)) {
      return require_utf8(named(field), **text);
    }
  }
  if (auto valid = require_utf8(named("product_refs_json"), card.product_refs_json); !valid) {
    return valid;
  }
  for (std::size_t i = 0; i < card.product_names.size(); ++i) {
    if (!service::detail::is_valid_utf8(card.product_names[i])) {
      return require_utf8(named("product_names[" + std::to_string(i) + "]"), card.product_names[i]);
    }
  }
  for (std::size_t i = 0; i < card.notes.size(); ++i) {
    const std::string note = "notes[" + std::to_string(i) + "].";
    if (!service::detail::is_valid_utf8(card.notes[i].note_date)) {
      return require_utf8(named(note + "note_date"), card.notes[i].note_date);
    }
    if (!service::detail::is_valid_utf8(card.notes[i].content)) {
      return require_utf8(named(note + "content"), card.notes[i].content);
    }
  }
  return {};
}

// Writes cards inside the caller's transaction. Each statement is prepared on its first use and
// run again for every later card and note of the same call, so a batch of a thousand cards
// prepares its statements once rather than thousands of times.
class CardWriter {
 public:
  explicit CardWriter(sqlite3& connection) : connection_(connection) {}

  std::expected<void, StoreError> write(const CardRow& card) {
    // Updated in place rather than replaced, so the ON DELETE CASCADE rules leave the card's
    // children alone, and github_issue_number, named nowhere here, keeps its value.
    if (auto written = run(kUpsertCard, card.card_id, card.recipient_id, card.shopify_order_id,
                           card.shopify_order_name, card.shopify_customer_id, card.recipient_name,
                           card.email, card.shipment_status, card.shipment_status_date,
                           card.partial_data, card.is_unassigned, card.unassigned_customer_name,
                           card.last_updated_at, card.product_refs_json);
        !written) {
      return written;
    }

    if (auto deleted = run(kDeleteNames, card.card_id); !deleted) return deleted;
    for (std::size_t position = 0; position < card.product_names.size(); ++position) {
      if (auto inserted = run(kInsertName, card.card_id, static_cast<std::int64_t>(position),
                              card.product_names[position]);
          !inserted) {
        return inserted;
      }
    }

    // Notes are matched by (note_date, content), so a note that stays keeps its row, its age
    // and its author; the stored pairs are read once, before any note changes.
    auto stored = stored_notes(card.card_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (const NotePair& pair : *stored) {
      if (holds_pair(card.notes, pair)) continue;
      if (auto deleted = run(kDeleteNote, card.card_id, pair.first, pair.second); !deleted) {
        return deleted;
      }
    }
    for (const NoteRow& note : card.notes) {
      if (holds_pair(*stored, note)) continue;
      if (auto inserted = run(kInsertNote, card.card_id, note.note_date, note.content); !inserted) {
        return inserted;
      }
    }
    return {};
  }

 private:
  enum Slot : std::size_t {
    kUpsertCard,
    kDeleteNames,
    kInsertName,
    kSelectNotes,
    kDeleteNote,
    kInsertNote,
    kSlotCount
  };
  static constexpr std::array<std::string_view, kSlotCount> kSql{
      upsert_card_sql,
      "DELETE FROM card_product_names WHERE card_id = ?1",
      "INSERT INTO card_product_names (card_id, position, name) VALUES (?1, ?2, ?3)",
      "SELECT note_date, content, id FROM notes WHERE card_id = ?1",
      "DELETE FROM notes WHERE card_id = ?1 AND note_date = ?2 AND content = ?3",
      "INSERT INTO notes (card_id, note_date, content) VALUES (?1, ?2, ?3)",
  };

  // The statement of `slot` with `values` bound, ready to run from its first row.
  template <class... Values>
  std::expected<detail::Statement*, StoreError> bound(Slot slot, const Values&... values) {
    std::optional<detail::Statement>& statement = statements_[slot];
    if (statement) {
      statement->reset();
    } else {
      auto prepared = detail::Statement::prepare(connection_, kSql[slot]);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      statement.emplace(std::move(*prepared));
    }
    if (auto done = statement->bind_all(values...); !done) return std::unexpected(done.error());
    return &*statement;
  }

  template <class... Values>
  std::expected<void, StoreError> run(Slot slot, const Values&... values) {
    auto statement = bound(slot, values...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->run();
  }

  std::expected<std::vector<NotePair>, StoreError> stored_notes(const std::string& card_id) {
    auto statement = bound(kSelectNotes, card_id);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto pair = [](RowReader& row) {
      NotePair note(row.text(0), row.text(1));
      row.identify("notes", 2);
      return note;
    };
    return detail::read_rows(**statement, pair);
  }

  sqlite3& connection_;
  std::array<std::optional<detail::Statement>, kSlotCount> statements_;
};

// Hands each row of `sql` (ordered by card_id, its first column; its key in `key_column`) to
// `add` with the card it belongs to, and names the row of `table` in a read error. The cards are
// ordered by card_id as well, so one walk along both lists finds each card, and each card's rows
// arrive in the query's order. Every row is mapped, a row of no card included, so a row that cannot
// be mapped fails the read wherever it is.
template <class Add>
std::expected<void, StoreError> fill_children(sqlite3& connection, std::string_view sql,
                                              std::string_view table, int key_column,
                                              std::vector<CardRow>& cards, Add add) {
  auto statement = detail::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  CardRow orphans;
  std::size_t next = 0;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto card_id = statement->column_text_view(0);
    if (!card_id) {
      detail::name_row(card_id.error(), *statement, table, key_column);
      return std::unexpected(std::move(card_id.error()));
    }
    while (next < cards.size() && cards[next].card_id < *card_id) ++next;
    const bool found = next < cards.size() && cards[next].card_id == *card_id;
    if (auto added = add(*statement, found ? cards[next] : orphans); !added) {
      detail::name_row(added.error(), *statement, table, key_column);
      return added;
    }
    if (!found) orphans = CardRow{};
  }
}

// Names the card of a batch at which SQLite stopped, keeping SQLite's codes for the caller.
StoreError in_batch(StoreError error, std::size_t index, const std::string& card_id) {
  if (auto* failure = std::get_if<StoreError::SqliteFailure>(&error.detail)) {
    failure->context.append("cards[")
        .append(std::to_string(index))
        .append("] (card_id ")
        .append(detail::sql_literal(card_id))
        .append(")");
  }
  return error;
}

CardRow map_card(RowReader& row) {
  CardRow card{
      .card_id = row.text(0),
      .recipient_id = row.optional_text(1),
      .recipient_name = row.optional_text(5),
      .shopify_order_id = row.optional_text(2),
      .shopify_order_name = row.optional_text(3),
      .shopify_customer_id = row.optional_text(4),
      .email = row.optional_text(6),
      .shipment_status = row.optional_text(7),
      .shipment_status_date = row.optional_text(8),
      .partial_data = row.flag(9),
      .is_unassigned = row.flag(10),
      .unassigned_customer_name = row.optional_text(11),
      .last_updated_at = row.optional_int64(12),
      .product_names = {},
      .product_refs_json = row.optional_text(13).value_or("[]"),
      .notes = {},
      .github_issue_number = row.optional_int64(14),
  };
  row.identify("cards", 0);
  return card;
}

}  // namespace

std::expected<void, StoreError> SqliteStore::upsert_card(const CardRow& card) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto valid = check_card_texts(card, ""); !valid) return valid;

  // One transaction, so that a failing statement leaves the card, its names and its notes as
  // they were instead of half rewritten.
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto written = CardWriter(connection()).write(card); !written) return written;
  return transaction->commit();
}

std::expected<void, StoreError> SqliteStore::upsert_cards(std::span<const CardRow> cards) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (auto valid = check_card_texts(cards[i], "cards[" + std::to_string(i) + "]."); !valid) {
      return valid;
    }
  }
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  {
    // Its statements end before the commit, so none is left running when the transaction ends.
    CardWriter writer(connection());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      if (auto written = writer.write(cards[i]); !written) {
        return std::unexpected(in_batch(std::move(written.error()), i, cards[i].card_id));
      }
    }
  }
  return transaction->commit();
}

std::expected<std::vector<CardRow>, StoreError> SqliteStore::read_all_cards() const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // One read transaction for the three statements: a writer elsewhere that commits between them
  // would otherwise give a card its row from one write and its names or notes from the next.
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto cards = query_all(connection(),
                         "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, "
                         "shopify_customer_id, recipient_name, email, shipment_status, "
                         "shipment_status_date, partial_data, is_unassigned, "
                         "unassigned_customer_name, last_updated_at, product_refs_json, "
                         "github_issue_number FROM cards ORDER BY card_id",
                         map_card);
  if (!cards) return cards;

  if (auto names = fill_children(
          connection(),
          "SELECT card_id, name, id FROM card_product_names ORDER BY card_id, position",
          "card_product_names", 2, *cards,
          [](const detail::Statement& row, CardRow& card) -> std::expected<void, StoreError> {
            auto name = row.column_text(1);
            if (!name) return std::unexpected(std::move(name.error()));
            card.product_names.push_back(std::move(*name));
            return {};
          });
      !names) {
    return std::unexpected(std::move(names.error()));
  }
  if (auto notes = fill_children(
          connection(),
          "SELECT card_id, note_date, content, author, id FROM notes ORDER BY card_id, id DESC",
          "notes", 4, *cards,
          [](const detail::Statement& row, CardRow& card) -> std::expected<void, StoreError> {
            RowReader reader(row);
            NoteRow note{reader.text(1), reader.text(2), reader.optional_text(3)};
            if (reader.error()) return std::unexpected(*reader.error());
            card.notes.push_back(std::move(note));
            return {};
          });
      !notes) {
    return std::unexpected(std::move(notes.error()));
  }
  if (auto ended = transaction->commit(); !ended) return std::unexpected(std::move(ended.error()));
  return cards;
}

std::expected<std::vector<CardRow>, StoreError> SqliteStore::read_cards_by_shopify_order_ids(
    std::span<const std::string> order_ids) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // One read transaction for every statement, as in read_all_cards: a card must not take its row
  // from one write and its names or notes from the next.
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Three statements prepared once and run again for every id, so a batch of a thousand orders
  // does not prepare thousands of statements.
  std::array<std::optional<detail::Statement>, 3> statements;
  static constexpr std::array<std::string_view, 3> kSql{
      "SELECT card_id, recipient_id, shopify_order_id, shopify_order_name, shopify_customer_id, "
      "recipient_name, email, shipment_status, shipment_status_date, partial_data, is_unassigned, "
      "unassigned_customer_name, last_updated_at, product_refs_json, github_issue_number "
      "FROM cards WHERE shopify_order_id = ?1 ORDER BY card_id",
      "SELECT name, id FROM card_product_names WHERE card_id = ?1 ORDER BY position",
      "SELECT note_date, content, author, id FROM notes WHERE card_id = ?1 ORDER BY id DESC",
  };
  const auto bound = [&](std::size_t slot,
                         std::string_view value) -> std::expected<detail::Statement*, StoreError> {
    std::optional<detail::Statement>& statement = statements[slot];
    if (statement) {
      statement->reset();
    } else {
      auto prepared = detail::Statement::prepare(connection(), kSql[slot]);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      statement.emplace(std::move(*prepared));
    }
    if (auto done = statement->bind_all(field("shopify_order_id", value)); !done) {
      return std::unexpected(done.error());
    }
    return &*statement;
  };
  auto name = [](RowReader& row) {
    std::string text = row.text(0);
    row.identify("card_product_names", 1);
    return text;
  };
  auto note = [](RowReader& row) {
    NoteRow read{row.text(0), row.text(1), row.optional_text(2)};
    row.identify("notes", 3);
    return read;
  };
  auto card = [](RowReader& row) { return map_card(row); };

  std::vector<CardRow> found;
  for (const std::string& order_id : order_ids) {
    auto select = bound(0, order_id);
    if (!select) return std::unexpected(std::move(select.error()));
    auto cards = detail::read_rows(**select, card);
    if (!cards) return std::unexpected(std::move(cards.error()));
    for (CardRow& row : *cards) {
      auto names = bound(1, row.card_id);
      if (!names) return std::unexpected(std::move(names.error()));
      auto read_names = detail::read_rows(**names, name);
      if (!read_names) return std::unexpected(std::move(read_names.error()));
      row.product_names = std::move(*read_names);
      auto notes = bound(2, row.card_id);
      if (!notes) return std::unexpected(std::move(notes.error()));
      auto read_notes = detail::read_rows(**notes, note);
      if (!read_notes) return std::unexpected(std::move(read_notes.error()));
      row.notes = std::move(*read_notes);
      found.push_back(std::move(row));
    }
  }
  // Statements are finalised before the transaction ends, as the other reads do.
  for (auto& statement : statements) statement.reset();
  if (auto done = transaction->commit(); !done) return std::unexpected(std::move(done.error()));
  return found;
}

std::expected<void, StoreError> SqliteStore::set_card_issue_number(
    std::string_view card_id, std::int64_t issue_number) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return execute_atomically(connection(),
                            "UPDATE cards SET github_issue_number = ?1 WHERE card_id = ?2",
                            issue_number, field("card_id", card_id));
}

std::expected<std::optional<std::int64_t>, StoreError> SqliteStore::read_card_issue_number(
    std::string_view card_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto number = query_optional(
      connection(), "SELECT github_issue_number, card_id FROM cards WHERE card_id = ?1",
      [](RowReader& row) {
        auto issue_number = row.optional_int64(0);
        row.identify("cards", 1);
        return issue_number;
      },
      field("card_id", card_id));
  if (!number) return std::unexpected(std::move(number.error()));
  // No row and a NULL column are both "no number".
  return number->value_or(std::nullopt);
}

}  // namespace service::db::sqlite
