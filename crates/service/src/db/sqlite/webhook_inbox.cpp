// The webhook inbox: verified deliveries kept until they are applied, the event keys that drop a
// repeated delivery, and the marks that keep an older payload from overwriting a newer one.
// Its tables stay out of the migration history: a store that never received a webhook has none.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include "db/sqlite/statement.hpp"
#include "debug_format.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite {
namespace {

using detail::execute;
using detail::field;
using detail::query_all;
using detail::require_utf8;
using detail::RowReader;
using detail::Statement;

// Event keys live apart from the inbox so that a delivery already applied, and so deleted from the
// inbox, is still recognised when it is sent again. The inbox id is SQLite's rowid: a new row gets
// one more than the largest id held, which makes ORDER BY id the order of arrival among waiting
// rows.
constexpr std::string_view inbox_schema =
    "CREATE TABLE IF NOT EXISTS shopify_webhook_events ("
    " event_key TEXT PRIMARY KEY NOT NULL,"
    " keep_until INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS shopify_webhook_inbox ("
    " id INTEGER PRIMARY KEY,"
    " event_key TEXT NOT NULL,"
    " topic TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " received_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS shopify_webhook_marks ("
    " entity_id TEXT PRIMARY KEY NOT NULL,"
    " order_id TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " body TEXT NOT NULL) WITHOUT ROWID;";

// Made inside the caller's transaction where there is one, so that a write and the tables it
// needs commit together.
std::expected<void, StoreError> ensure_inbox_tables(sqlite3& connection) {
  // The schema is three statements in one text, hence the batch call. IF NOT EXISTS on each makes
  // repeated calls harmless.
  return detail::execute_batch(connection, inbox_schema);
}

// Columns are read by position, so the SELECT in read_pending_webhooks must keep this order: id,
// event_key, topic, body, received_at.
PendingWebhook map_pending(RowReader& row) {
  PendingWebhook webhook{row.int64(0), row.text(1), row.text(2), row.text(3), row.int64(4)};
  row.identify("shopify_webhook_inbox", 0);
  return webhook;
}

// Positions follow the SELECT in read_webhook_marks; changing one means changing the other.
WebhookMark map_mark(RowReader& row) {
  WebhookMark mark{row.text(0), row.text(1), row.text(2), row.text(3)};
  row.identify("shopify_webhook_marks", 0);
  return mark;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ReceivedWebhook& webhook) {
  // The body holds a customer's details: its size says enough in a failed check's output.
  service::detail::DebugStruct(out, "ReceivedWebhook")
      .field("event_key", webhook.event_key)
      .field("topic", webhook.topic)
      .field("body_bytes", webhook.body.size())
      .field("received_at", webhook.received_at);
  return out;
}

// Prints the body's byte count in place of its text, for the same reason as ReceivedWebhook above.
std::ostream& operator<<(std::ostream& out, const PendingWebhook& webhook) {
  service::detail::DebugStruct(out, "PendingWebhook")
      .field("id", webhook.id)
      .field("event_key", webhook.event_key)
      .field("topic", webhook.topic)
      .field("body_bytes", webhook.body.size())
      .field("received_at", webhook.received_at);
  return out;
}

std::ostream& operator<<(std::ostream& out, const WebhookMark& mark) {
  service::detail::DebugStruct(out, "WebhookMark")
      .field("entity_id", mark.entity_id)
      .field("order_id", mark.order_id)
      .field("updated_at", mark.updated_at)
      .field("body_bytes", mark.body.size());
  return out;
}

// Gives one flag per delivery, in the order of the input: true when it was stored now, false when
// its event key was already held. On an empty store, keys A, B, A give true, true, false and two
// inbox rows. A repeated key keeps its first keep_until. An error part way returns before the
// commit, so no flags are reported for a partly recorded span.
std::expected<std::vector<bool>, StoreError> SqliteStore::record_webhooks(
    std::span<const ReceivedWebhook> webhooks, std::int64_t keep_until) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // Texts are checked before the transaction begins, so one bad delivery refuses the whole span
  // before anything is written.
  for (const ReceivedWebhook& webhook : webhooks) {
    for (const auto& [name, text] :
         {std::pair<std::string_view, const std::string&>{"event_key", webhook.event_key},
          {"topic", webhook.topic},
          {"body", webhook.body}}) {
      if (auto valid = require_utf8(name, text); !valid) return std::unexpected(valid.error());
    }
  }
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto made = ensure_inbox_tables(connection()); !made) return std::unexpected(made.error());
  std::vector<bool> fresh;
  fresh.reserve(webhooks.size());
  {
    // The enclosing block destroys both statements before the commit below; SQLite refuses to
    // commit while a writing statement is still under way.
    auto claim = Statement::prepare(
        connection(),
        "INSERT INTO shopify_webhook_events (event_key, keep_until) VALUES (?1, ?2) "
        "ON CONFLICT(event_key) DO NOTHING RETURNING 1");
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto keep = Statement::prepare(connection(),
                                   "INSERT INTO shopify_webhook_inbox (event_key, topic, body, "
                                   "received_at) VALUES (?1, ?2, ?3, ?4)");
    if (!keep) return std::unexpected(std::move(keep.error()));
    for (const ReceivedWebhook& webhook : webhooks) {
      // A statement that has been stepped must be reset before SQLite accepts new bindings; on the
      // first pass this changes nothing.
      claim->reset();
      if (auto bound = claim->bind_all(webhook.event_key, keep_until); !bound) {
        return std::unexpected(bound.error());
      }
      // A row comes back only when the key was not kept yet: the claim and the test are one
      // statement, so two deliveries of one event in the same span cannot both pass.
      auto claimed = claim->step();
      if (!claimed) return std::unexpected(std::move(claimed.error()));
      const bool is_new = *claimed;
      if (is_new) {
        // The step above stopped at the returned row, so the claim is run to its end before the
        // inbox insert. When no row came back, the statement had already finished.
        if (auto rest = claim->run(); !rest) return std::unexpected(rest.error());
        keep->reset();
        if (auto bound =
                keep->bind_all(webhook.event_key, webhook.topic, webhook.body, webhook.received_at);
            !bound) {
          return std::unexpected(bound.error());
        }
        if (auto kept = keep->run(); !kept) return std::unexpected(kept.error());
      }
      fresh.push_back(is_new);
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return fresh;
}

// Returns the oldest rows first and leaves them in place: a second call gives the same rows until
// finish_webhooks deletes them, so work interrupted in between is found again.
std::expected<std::vector<PendingWebhook>, StoreError> SqliteStore::read_pending_webhooks(
    std::size_t limit) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // Creating the tables first lets a store that has not received a webhook answer with an empty
  // list instead of an SQL error.
  if (auto made = ensure_inbox_tables(connection()); !made) return std::unexpected(made.error());
  // SQLite reads a negative LIMIT as no limit at all, which is what a size above INT64_MAX would
  // turn into when cast; the cap keeps it positive.
  const auto capped = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  return query_all(connection(),
                   "SELECT id, event_key, topic, body, received_at FROM shopify_webhook_inbox "
                   "ORDER BY id LIMIT ?1",
                   map_pending, capped);
}

std::expected<std::int64_t, StoreError> SqliteStore::count_pending_webhooks() const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto made = ensure_inbox_tables(connection()); !made) return std::unexpected(made.error());
  auto counts = query_all(connection(), "SELECT COUNT(*) FROM shopify_webhook_inbox",
                          [](RowReader& row) { return row.int64(0); });
  if (!counts) return std::unexpected(std::move(counts.error()));
  // COUNT(*) yields one row even for an empty table, so the 0 here only guards the call to
  // front().
  return counts->empty() ? 0 : counts->front();
}

// Marks are keyed by entity, not by order, so one order can have several; sorting by entity_id
// makes their sequence repeatable.
std::expected<std::vector<WebhookMark>, StoreError> SqliteStore::read_webhook_marks(
    std::string_view order_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto made = ensure_inbox_tables(connection()); !made) return std::unexpected(made.error());
  return query_all(connection(),
                   "SELECT entity_id, order_id, updated_at, body "
                   "FROM shopify_webhook_marks WHERE order_id = ?1 ORDER BY entity_id",
                   map_mark, field("order_id", order_id));
}

// Removing the applied deliveries and changing the marks commit together. If any step fails, the
// deliveries stay pending and the old marks stand, so the work can be done again. An id or entity
// with no row deletes nothing and is not an error. Event keys are left alone, so a later repeat is
// still dropped.
std::expected<void, StoreError> SqliteStore::finish_webhooks(
    std::span<const std::int64_t> ids, std::span<const WebhookMark> marks,
    std::span<const std::string> dropped) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  for (const WebhookMark& mark : marks) {
    for (const auto& [name, text] :
         {std::pair<std::string_view, const std::string&>{"entity_id", mark.entity_id},
          {"order_id", mark.order_id},
          {"updated_at", mark.updated_at},
          {"body", mark.body}}) {
      if (auto valid = require_utf8(name, text); !valid) return valid;
    }
  }
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto made = ensure_inbox_tables(connection()); !made) return made;
  for (const std::int64_t id : ids) {
    if (auto taken = execute(connection(), "DELETE FROM shopify_webhook_inbox WHERE id = ?1", id);
        !taken) {
      return taken;
    }
  }
  // Deletions come before the new marks are put in: an entity named in both lists ends with its
  // new mark, where the opposite order would lose it.
  for (const std::string& entity_id : dropped) {
    if (auto gone = execute(connection(), "DELETE FROM shopify_webhook_marks WHERE entity_id = ?1",
                            field("dropped", entity_id));
        !gone) {
      return gone;
    }
  }
  // A row is replaced whatever updated_at it held, and of two marks for one entity the last wins.
  // Deciding which payload is newer is left to the caller, who can read the held marks with
  // read_webhook_marks.
  for (const WebhookMark& mark : marks) {
    if (auto put = execute(connection(),
                           "INSERT OR REPLACE INTO shopify_webhook_marks (entity_id, order_id, "
                           "updated_at, body) VALUES (?1, ?2, ?3, ?4)",
                           mark.entity_id, mark.order_id, mark.updated_at, mark.body);
        !put) {
      return put;
    }
  }
  return transaction->commit();
}

// The bound is strict: with now at 100, a key kept until 99 goes and one kept until 100 stays.
// Once its key is gone, a repeated delivery counts as new in record_webhooks.
std::expected<std::int64_t, StoreError> SqliteStore::purge_webhook_events(std::int64_t now) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto transaction = detail::Transaction::begin(connection());
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto made = ensure_inbox_tables(connection()); !made) return std::unexpected(made.error());
  // RETURNING 1 gives one row per deleted key, so the number of rows is the number purged.
  auto purged = query_all(
      connection(), "DELETE FROM shopify_webhook_events WHERE keep_until < ?1 RETURNING 1",
      [](RowReader& row) { return row.int64(0); }, now);
  if (!purged) return std::unexpected(std::move(purged.error()));
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return static_cast<std::int64_t>(purged->size());
}

}  // namespace service::db::sqlite
