// The store: one connection to a database file or to a private in-memory database, with the
// typed reads and writes of cards, products, serial units and pending edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/db/sqlite/edit_flush_records.hpp"
#include "service/db/sqlite/errors.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/webhook_inbox.hpp"

struct sqlite3;

namespace service::db::sqlite {

// How a backup treats a destination that exists.
struct BackupOptions {
  // Replace an existing store file at the destination (the default). When false, any existing
  // name is refused (FileRefusalReason::DestinationExists), also one that another process
  // creates while the copy runs: the rename that puts the copy in place refuses it itself.
  bool replace_existing = true;

  bool operator==(const BackupOptions&) const = default;
};

// One connection to a database file or to a private in-memory database, guarded by one lock
// that every operation holds for its whole run (the connection has no mutex of its own).
// Dropping the store closes the connection; an in-memory database goes with it. Movable so that
// it can be returned; a moved-from store may only be destroyed or assigned to.
class SqliteStore {
 public:
  // The connection and the lock. Defined inside the library, which alone makes stores.
  struct State;

  SqliteStore(SqliteStore&& other) noexcept;
  SqliteStore& operator=(SqliteStore&& other) noexcept;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  // Cards. The write replaces the card's product names and brings its stored notes in line
  // with `card.notes` by (note_date, content), all or nothing. A note's `author` is not written:
  // a new note is stored without one and a kept note keeps the stored author, by design (as
  // `github_issue_number` is kept); reads return what is stored.
  [[nodiscard]] std::expected<void, StoreError> upsert_card(const CardRow& card) const;
  // Many cards in one transaction, all or nothing, so that an import into a file store pays one
  // durable commit rather than one per card. Every text is checked first (a bad one is named as
  // "cards[3].email"); otherwise the error is that of the first card that failed. Where SQLite
  // stopped that card (a foreign-key violation, a busy time-out), the error keeps SQLite's codes,
  // so is_foreign_key_violation() and the like still answer, and its `context` names the card
  // as "cards[3] (card_id 'X')", which message() puts before SQLite's text.
  [[nodiscard]] std::expected<void, StoreError> upsert_cards(std::span<const CardRow> cards) const;
  // Every card ordered by card_id (byte order), with its names and its notes, newest first.
  [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards() const;
  // The cards whose shopify_order_id is one of `order_ids`, with their names and notes as
  // read_all_cards gives them: the cards of each id in turn, ordered by card_id. A file store
  // keeps an index on the column, so a lookup does not scan every card.
  [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_cards_by_shopify_order_ids(
      std::span<const std::string> order_ids) const;
  [[nodiscard]] std::expected<void, StoreError> set_card_issue_number(
      std::string_view card_id, std::int64_t issue_number) const;
  // Absent both for a missing card and for a card without a number.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
      std::string_view card_id) const;

  // Products and serial units. A product write replaces the whole row; a unit write of an
  // existing unit only fills in an assignment that was NULL.
  [[nodiscard]] std::expected<void, StoreError> upsert_product(const ProductRow& product) const;
  [[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products() const;
  [[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
      std::string_view product_id) const;
  [[nodiscard]] std::expected<void, StoreError> upsert_unit(const UnitRow& unit) const;
  [[nodiscard]] std::expected<std::optional<UnitRow>, StoreError> read_unit_by_id(
      std::string_view serial_id) const;
  [[nodiscard]] std::expected<std::vector<UnitRow>, StoreError> read_units_by_card(
      std::string_view card_id) const;
  [[nodiscard]] std::expected<std::vector<UnitRow>, StoreError> read_units_by_product(
      std::string_view product_id) const;
  // Both updates match units by serial_id alone, under whatever product.
  [[nodiscard]] std::expected<void, StoreError> update_unit_state(
      std::string_view serial_id, std::string_view state,
      std::optional<std::string_view> assigned_card_id,
      std::optional<std::string_view> assigned_at) const;
  [[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(
      std::string_view serial_id, std::int64_t issue_number) const;

  // The pending-edit queue. Queuing replaces any edit of the same (entity_id, edit_type);
  // edits whose retry count reached 15 are dormant and left out of both reads.
  [[nodiscard]] std::expected<void, StoreError> queue_pending_edit(std::string_view entity_type,
                                                                   std::string_view entity_id,
                                                                   std::string_view edit_type,
                                                                   std::string_view payload) const;
  [[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits() const;
  [[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
      std::string_view entity_type, std::string_view entity_id) const;

  // The webhook inbox (service/db/sqlite/webhook_inbox.hpp). Its tables are made by these
  // operations when first needed; a read before then finds nothing.
  //
  // Keeps each delivery whose event key is new, with the key, in one transaction for the whole
  // span, so that deliveries arriving together share one durable commit. Returns, for each
  // delivery in turn, whether it was new (a key already kept, or seen twice in the span, is a
  // duplicate and is not kept again). A key is kept until `keep_until` (seconds since the epoch).
  [[nodiscard]] std::expected<std::vector<bool>, StoreError> record_webhooks(
      std::span<const ReceivedWebhook> webhooks, std::int64_t keep_until) const;
  // The oldest `limit` deliveries not yet applied, in the order they were recorded.
  [[nodiscard]] std::expected<std::vector<PendingWebhook>, StoreError> read_pending_webhooks(
      std::size_t limit) const;
  [[nodiscard]] std::expected<std::int64_t, StoreError> count_pending_webhooks() const;
  // The marks of an order: its own (entity_id == order_id) and its fulfillments', by entity_id.
  [[nodiscard]] std::expected<std::vector<WebhookMark>, StoreError> read_webhook_marks(
      std::string_view order_id) const;
  // Takes the deliveries `ids` out of the inbox, forgets the marks of the entities in `dropped`
  // and puts `marks` in place of the marks of the same entities, in one transaction.
  [[nodiscard]] std::expected<void, StoreError> finish_webhooks(
      std::span<const std::int64_t> ids, std::span<const WebhookMark> marks,
      std::span<const std::string> dropped = {}) const;
  // Forgets the event keys kept until before `now`; returns how many.
  [[nodiscard]] std::expected<std::int64_t, StoreError> purge_webhook_events(
      std::int64_t now) const;

  // Sync state: small values that the sync jobs keep between runs, such as the high-water mark
  // of an incremental fetch, by key. They live in a table of their own, outside the migration
  // history, that the first write creates; a store without that table has no state, and reads
  // answer nullopt. Each write commits on its own.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_sync_state(
      std::string_view key) const;
  [[nodiscard]] std::expected<void, StoreError> write_sync_state(std::string_view key,
                                                                 std::string_view value) const;
  // Writing the queue out. The flusher's tables (the schedule and dormancy reasons of edits,
  // the links between notes and comments, how far each issue's comments were read) live
  // outside the migration history: the writes create them when missing, and a read of a
  // missing table reads as empty. Times are Unix seconds, passed in so that a clock can be
  // injected.
  //
  // Saves `note` on card `card_id` and queues the card's SaveNote edit, in one transaction. With
  // `note_id` the note of that id is given the new date, content and author (an edit of the
  // note); without, a new note is added. Returns the note's id. The edit's payload lists every
  // note of the card that still waits to be written out, the saved one replacing an earlier
  // entry of the same id:
  //   {"notes":[{"note_id":17,"note_date":"2026-04-07","content":"...","author":"octocat"}]}
  // (`author` is null where the note has none). An edit already queued for the card is
  // replaced by a new row holding the merged list, as queue_pending_edit replaces one.
  [[nodiscard]] std::expected<std::int64_t, StoreError> save_note_with_edit(
      std::string_view card_id, const NoteRow& note,
      std::optional<std::int64_t> note_id = std::nullopt) const;
  // Up to `limit` active edits (retry count below 15, no dormancy reason) whose back-off ran
  // out by `now` and whose id is above `after_id`, oldest first, so that a run pages through
  // the queue once.
  [[nodiscard]] std::expected<std::vector<PendingEdit>, StoreError> take_due_pending_edits(
      std::int64_t now, std::int64_t after_id, std::int64_t limit) const;
  // Notes that a write of edit `edit_id` is starting (last_attempted_at = now), so that a later
  // run knows it may have reached the outside system. False when the row is gone.
  [[nodiscard]] std::expected<bool, StoreError> mark_pending_edit_attempt(std::int64_t edit_id,
                                                                          std::int64_t now) const;
  // Removes edit `edit_id` after its write succeeded: only that row, so a newer edit for the
  // same entity, queued meanwhile with a new id, stays. False when the row was gone already.
  [[nodiscard]] std::expected<bool, StoreError> remove_pending_edit_if_same(
      std::int64_t edit_id) const;
  // A passing failure: raises the retry count, sets last_attempted_at to `now` and schedules the
  // next attempt at `next_attempt_at`. The edit goes dormant when the count reaches 15, with a
  // reason naming `error`. Returns the new retry count; absent when the row is gone.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> record_pending_edit_failure(
      std::int64_t edit_id, std::int64_t now, std::int64_t next_attempt_at,
      std::string_view error) const;
  // A failure that no retry mends: the edit goes dormant at once (retry count 15) and keeps
  // `reason`. False when the row is gone.
  [[nodiscard]] std::expected<bool, StoreError> make_pending_edit_dormant(
      std::int64_t edit_id, std::int64_t now, std::string_view reason) const;
  // Every queued edit, oldest first, active and dormant, with reasons and schedule.
  [[nodiscard]] std::expected<std::vector<QueuedEditStatus>, StoreError> read_pending_edit_queue()
      const;
  // The link of note `note_id` to its comment; absent when no post was ever begun.
  [[nodiscard]] std::expected<std::optional<NoteCommentLink>, StoreError> read_note_comment_link(
      std::int64_t note_id) const;
  // Records, before the request goes out, that a post of note `note_id` is beginning: a run that
  // dies before the answer leaves this, and the next run looks for the comment first.
  [[nodiscard]] std::expected<void, StoreError> begin_note_comment_post(std::int64_t note_id) const;
  // The note's comment, as GitHub answered: its id, the body and updated_at; the note's
  // synced_at becomes `now`.
  [[nodiscard]] std::expected<void, StoreError> record_note_comment(std::int64_t note_id,
                                                                    std::int64_t comment_id,
                                                                    std::string_view body,
                                                                    std::string_view updated_at,
                                                                    std::int64_t now) const;
  // How far the comments of issue `issue_number` in `repository` were read.
  [[nodiscard]] std::expected<CommentCursor, StoreError> read_comment_cursor(
      std::string_view repository, std::int64_t issue_number) const;
  // Applies comments of the card's issue as its notes and moves the issue's cursor, in one
  // transaction: a comment of ours is linked to its note (its content taken over when it was
  // edited on GitHub), a comment already linked updates its note when edited, and any other
  // becomes a new note dated by its created_at, with its author.
  [[nodiscard]] std::expected<PulledNotes, StoreError> apply_issue_comments(
      std::string_view card_id, std::string_view repository, std::int64_t issue_number,
      const std::vector<IssueCommentNote>& comments, const CommentCursor& cursor) const;
  // The cards that carry a GitHub issue number, as (card_id, issue number), by card_id.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::int64_t>>, StoreError>
  read_cards_with_issues() const;

  // A consistent copy of the whole database, taken through SQLite's backup API while the store's
  // other operations wait, written to a temporary file beside `destination` and then renamed
  // over it, so that `destination` never holds a partial copy. Works from an in-memory store
  // too; the copy opens with `open_file`. `destination` must be a new name or an existing store
  // file that no connection has open (its log files go with it); the store's own file, another
  // program's file, a folder, a device, a pipe or a symbolic link is refused, and nothing is
  // created then. Without `options.replace_existing`, every existing name is refused, however
  // late it appears. The library's own refusals are StoreError::FileRefusal values; what SQLite
  // reported (a file that is not a database, a failed write) keeps SQLite's codes.
  [[nodiscard]] std::expected<void, StoreError> backup_to(const std::filesystem::path& destination,
                                                          const BackupOptions& options = {}) const;

  // The migrations that the open which made this store applied, in order, for a service to log
  // what its open did: none for a file that was up to date, all of them for a new file or an
  // in-memory store. Empty on a moved-from store.
  [[nodiscard]] const std::vector<Migration>& migrations_applied_on_open() const noexcept;

  // Runs `callback(sqlite3&)` on the raw connection under the store's lock and returns what it
  // returns. For tests and tools that must reach the database beneath the typed operations;
  // the callback must not keep the connection beyond its return. The store keeps the
  // connection's commit and rollback hooks for itself, and the next store operation rolls back a
  // transaction that a callback left open.
  //
  // Throws std::logic_error, before the callback runs, when called on a moved-from store or from
  // inside another with_connection callback on the same store and thread (the lock would wait
  // for itself). A store operation called from inside a callback on the same store returns a
  // StoreError (SQLITE_MISUSE) instead and changes nothing.
  template <class Callback>
  decltype(auto) with_connection(Callback&& callback) const {
    const Lock lock = lock_for_callback();
    return std::invoke(std::forward<Callback>(callback), connection());
  }

 private:
  explicit SqliteStore(std::unique_ptr<State> state) noexcept;

  // The store's mutex, held, with the thread that holds it noted so that a call back into the
  // store from that thread is refused rather than left waiting for itself.
  class Lock {
   public:
    explicit Lock(const SqliteStore& store);
    Lock(Lock&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    const SqliteStore* store_;
  };

  // The lock every operation takes first. Refuses a moved-from store and a call from inside a
  // with_connection callback; rolls back a transaction that an earlier failure or a callback left
  // open, and refuses to run while that is impossible, so that no operation ever reads or writes
  // inside another's leftover transaction.
  [[nodiscard]] std::expected<Lock, StoreError> lock() const;
  [[nodiscard]] Lock lock_for_callback() const;

  // The connection, for an operation that holds the lock.
  [[nodiscard]] sqlite3& connection() const noexcept;

  std::unique_ptr<State> state_;
};

// Opens a new, private in-memory database with foreign keys on and every migration applied.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_in_memory();

}  // namespace service::db::sqlite
