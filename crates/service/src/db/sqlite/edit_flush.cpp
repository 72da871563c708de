// The store's side of writing the pending-edit queue out: notes saved together with their edit,
// the flusher's schedule and dormancy reasons, and the links between notes and the comments of
// their GitHub issue. The tables here are the flusher's own and stay out of the migration
// history: every write creates them when missing, and a read of a missing table reads as empty,
// so a store that never ran a flusher keeps exactly the migrations' schema.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "db/sqlite/dates.hpp"
#include "db/sqlite/note_payload.hpp"
#include "db/sqlite/statement.hpp"
#include "debug_format.hpp"

namespace service::db::sqlite {
namespace {

using detail::execute;
using detail::field;
using detail::query_all;
using detail::query_optional;
using detail::require_utf8;
using detail::RowReader;
using detail::table_exists;

// The number of failed attempts at which an edit goes dormant. record_pending_edit_failure and
// read_pending_edit_queue compare against this constant, but the SQL in take_due_pending_edits and
// make_pending_edit_dormant spells out 15 itself, so the three places have to change together.
constexpr std::int64_t dormant_after = 15;

// Each table's key is the conflict target of the upserts below. comment_id is UNIQUE yet nullable:
// SQLite does not treat NULLs as equal, so several notes can wait for their comment at once, while
// one comment can belong to only one note. No foreign key ties these rows to pending_edits or
// notes, so nothing here is removed along with an edit or a note unless a statement does it.
constexpr std::string_view flush_tables =
    "CREATE TABLE IF NOT EXISTS pending_edit_flush (edit_id INTEGER PRIMARY KEY, "
    "next_attempt_at INTEGER, last_error TEXT, dormant_reason TEXT);"
    "CREATE TABLE IF NOT EXISTS note_comments (note_id INTEGER PRIMARY KEY, "
    "comment_id INTEGER UNIQUE, body TEXT, updated_at TEXT);"
    "CREATE TABLE IF NOT EXISTS issue_comment_cursors (repository TEXT NOT NULL, "
    "issue_number INTEGER NOT NULL, since TEXT, etag TEXT, PRIMARY KEY (repository, "
    "issue_number))";

// Harmless to repeat, since each statement says IF NOT EXISTS. Callers that open a transaction run
// this before they begin it, so the tables remain even when that transaction does not commit.
std::expected<void, StoreError> ensure_flush_tables(sqlite3& connection) {
  return detail::execute_batch(connection, flush_tables);
}

// A clock set before 1970 gives a negative count, which would turn into a huge number when cast to
// unsigned; it reads as 0 instead.
std::uint64_t wall_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Timestamp text for a signed time passed in by a caller. Zero and negative values both give
// "1970-01-01T00:00:00Z"; 86400 gives "1970-01-02T00:00:00Z".
std::string utc_text(std::int64_t seconds) {
  return format_utc_timestamp(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
}

// sqlite3_changes describes the latest INSERT, UPDATE or DELETE on the connection, so this has to
// be asked before the next one runs. An UPDATE counts the rows its WHERE matched, even when the
// new values equal the old, so true means that the row exists.
bool changed_rows(sqlite3& connection) {
  return sqlite3_changes(&connection) > 0;
}

// The order is a contract with map_edit, which reads these as columns 0 to 7, and with
// read_pending_edit_queue, which appends its own from 8 on. A query that uses the list must alias
// pending_edits as e.
constexpr std::string_view edit_columns =
    "e.id, e.entity_type, e.entity_id, e.edit_type, e.payload, e.created_at, e.retry_count, "
    "e.last_attempted_at";

// Reads by position, so it fits only a row that begins with edit_columns. last_attempted_at is
// optional because save_note_with_edit queues an edit without one.
PendingEdit map_edit(RowReader& row) {
  PendingEdit edit{row.int64(0), row.text(1), row.text(2),  row.text(3),
                   row.text(4),  row.text(5), row.int64(6), row.optional_text(7)};
  row.identify("pending_edits", 0);
  return edit;
}

}  // namespace

// Saves the note and queues its edit in one transaction, so neither is stored without the other.
// With note_id the existing note is rewritten, without it a new one is inserted; the note's id is
// returned either way. A card has one SaveNote edit for all its waiting notes: the old payload is
// read, this note is merged in, and the row is replaced.
std::expected<std::int64_t, StoreError> SqliteStore::save_note_with_edit(
    std::string_view card_id, const NoteRow& note, std::optional<std::int64_t> note_id) const {
  // Held until the function returns, so no other thread's statement can come between a write and
  // the changes count or row id read after it. Calling another locking method of this store from
  // here would be refused as misuse, as this thread already owns the lock.
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // The text is checked before the transaction begins, so a rejected field leaves nothing to undo.
  if (auto valid = require_utf8("card_id", card_id); !valid) return std::unexpected(valid.error());
  if (auto valid = require_utf8("note_date", note.note_date); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto valid = require_utf8("content", note.content); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto valid = require_utf8("author", note.author); !valid) {
    return std::unexpected(valid.error());
  }
  sqlite3& db = connection();
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  std::int64_t id = 0;
  if (note_id) {
    // The note changed since it was last written out, so it is unsynced again.
    if (auto updated = execute(db,
                               "UPDATE notes SET note_date = ?3, content = ?4, author = ?5, "
                               "synced_at = NULL WHERE id = ?1 AND card_id = ?2",
                               *note_id, card_id, note.note_date, note.content, note.author);
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // No match means that the note does not exist or belongs to another card. Returning here skips
    // the commit and queues no edit for it.
    if (!changed_rows(db)) return std::unexpected(StoreError{StoreError::NoRow{}});
    id = *note_id;
  } else {
    if (auto inserted = execute(db,
                                "INSERT INTO notes (card_id, note_date, content, author) VALUES "
                                "(?1, ?2, ?3, ?4)",
                                card_id, note.note_date, note.content, note.author);
        !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    // Has to be read before the insert into pending_edits further down, which would replace it
    // with that row's id.
    id = sqlite3_last_insert_rowid(&db);
  }

  // The old payload must be read before the DELETE below removes it, or the card's other waiting
  // notes would be lost from the queue.
  auto earlier = query_optional(
      db, "SELECT payload FROM pending_edits WHERE entity_id = ?1 AND edit_type = 'SaveNote'",
      [](RowReader& row) { return row.text(0); }, card_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // A payload of another shape (an edit queued by hand) holds no notes to carry over.
  std::vector<detail::PayloadNote> notes;
  if (*earlier) notes = detail::read_note_payload(**earlier).value_or(notes);
  detail::PayloadNote saved{id, note.note_date, note.content, note.author};
  const auto same =
      std::find_if(notes.begin(), notes.end(),
                   [id](const detail::PayloadNote& entry) { return entry.note_id == id; });
  // Keeps one entry per note, with the latest text. If the payload holds notes 3 and 5, saving 5
  // again replaces its entry in place, and saving 8 appends it, giving 3, 5, 8.
  if (same != notes.end()) {
    *same = std::move(saved);
  } else {
    notes.push_back(std::move(saved));
  }
  const std::string payload = detail::write_note_payload(notes);
  const std::string created_at = format_utc_timestamp(wall_seconds());
  // Replacing the row instead of updating its payload starts the edit over: retry_count is 0 and
  // created_at is the time of this save, so failures of the older payload do not count against the
  // new one.
  if (auto deleted = execute(
          db, "DELETE FROM pending_edits WHERE entity_id = ?1 AND edit_type = 'SaveNote'", card_id);
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  if (auto inserted = execute(db,
                              "INSERT INTO pending_edits (entity_type, entity_id, edit_type, "
                              "payload, created_at, retry_count) VALUES ('card', ?1, 'SaveNote', "
                              "?2, ?3, 0)",
                              card_id, payload, created_at);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // The id is handed out only once the commit has succeeded; until then the note it names could
  // still vanish.
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return id;
}

// Only reads: the edits stay queued and unmarked. after_id is exclusive, so passing the last id
// received fetches the next page. With edits 4, 7 and 9 due, after_id 4 and limit 1 give edit 7.
// SQLite takes a negative limit as no limit.
std::expected<std::vector<PendingEdit>, StoreError> SqliteStore::take_due_pending_edits(
    std::int64_t now, std::int64_t after_id, std::int64_t limit) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto scheduled = table_exists(connection(), "pending_edit_flush");
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  // A query that names a missing table fails, so without the flusher's table a simpler one is
  // used. No schedule exists then, so `now` plays no part and only the retry count and the id
  // decide.
  if (!*scheduled) {
    return query_all(
        connection(),
        "SELECT " + std::string(edit_columns) +
            " FROM pending_edits e WHERE e.retry_count < 15 AND e.id > ?1 ORDER BY e.id "
            "LIMIT ?2",
        map_edit, after_id, limit);
  }
  // The LEFT JOIN keeps edits that have no flush row; their f columns are NULL, which passes both
  // tests, so an edit that has never failed is due at once. The time is inclusive: with
  // next_attempt_at 1000 the edit is held back at 999 and returned at 1000.
  return query_all(connection(),
                   "SELECT " + std::string(edit_columns) +
                       " FROM pending_edits e LEFT JOIN pending_edit_flush f ON f.edit_id = e.id "
                       "WHERE e.retry_count < 15 AND f.dormant_reason IS NULL AND "
                       "(f.next_attempt_at IS NULL OR f.next_attempt_at <= ?1) AND e.id > ?2 "
                       "ORDER BY e.id LIMIT ?3",
                   map_edit, now, after_id, limit);
}

// Stamps the time of an attempt and leaves retry_count alone; record_pending_edit_failure is what
// raises it. False means that the edit is no longer queued.
std::expected<bool, StoreError> SqliteStore::mark_pending_edit_attempt(std::int64_t edit_id,
                                                                       std::int64_t now) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto marked =
          execute(connection(), "UPDATE pending_edits SET last_attempted_at = ?2 WHERE id = ?1",
                  edit_id, utc_text(now));
      !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return changed_rows(connection());
}

// Deletes the edit and its flush row together. The id is the only thing compared. The result says
// whether the edit was still queued; a missing one is not an error.
std::expected<bool, StoreError> SqliteStore::remove_pending_edit_if_same(
    std::int64_t edit_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  sqlite3& db = connection();
  // Checks for the table rather than creating it: without one there is no flush row to clear.
  auto scheduled = table_exists(db, "pending_edit_flush");
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto removed = execute(db, "DELETE FROM pending_edits WHERE id = ?1", edit_id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Taken now because the next DELETE would overwrite the count, and the result would then speak
  // of the flush row instead of the edit.
  const bool was_there = changed_rows(db);
  if (*scheduled) {
    // Runs even when the edit itself was already gone, so a flush row left under this id goes too.
    if (auto cleared = execute(db, "DELETE FROM pending_edit_flush WHERE edit_id = ?1", edit_id);
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return was_there;
}

// Raises the retry count, reads it back, and stores the next attempt's time and the error, all in
// one transaction. Returns the new count, or an empty optional when the edit is no longer queued.
// The delay between attempts is the caller's choice; only the step to dormancy is decided here.
std::expected<std::optional<std::int64_t>, StoreError> SqliteStore::record_pending_edit_failure(
    std::int64_t edit_id, std::int64_t now, std::int64_t next_attempt_at,
    std::string_view error) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto valid = require_utf8("error", error); !valid) return std::unexpected(valid.error());
  sqlite3& db = connection();
  if (auto made = ensure_flush_tables(db); !made) return std::unexpected(std::move(made.error()));
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto raised = execute(db,
                            "UPDATE pending_edits SET retry_count = retry_count + 1, "
                            "last_attempted_at = ?2 WHERE id = ?1",
                            edit_id, utc_text(now));
      !raised) {
    return std::unexpected(std::move(raised.error()));
  }
  // Stops before the insert below, which would otherwise leave a flush row for an edit that does
  // not exist.
  if (!changed_rows(db)) return std::optional<std::int64_t>{};
  auto count = detail::query_one(
      db, "SELECT retry_count FROM pending_edits WHERE id = ?1",
      [](RowReader& row) { return row.int64(0); }, edit_id);
  if (!count) return std::unexpected(std::move(count.error()));
  std::optional<std::string> dormant_reason;
  // A count going from 13 to 14 leaves the reason empty. From 14 to 15 it becomes "gave up after
  // 15 attempts; the last failed: " followed by the error.
  if (*count >= dormant_after) {
    dormant_reason = "gave up after " + std::to_string(*count) +
                     " attempts; the last failed: " + std::string(error);
  }
  // Each failure overwrites the whole flush row, so an empty reason is stored as NULL over an
  // earlier one. next_attempt_at is written for a dormant edit as well, but take_due_pending_edits
  // passes over that edit because of its count and its reason.
  if (auto scheduled =
          execute(db,
                  "INSERT INTO pending_edit_flush (edit_id, next_attempt_at, last_error, "
                  "dormant_reason) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (edit_id) DO UPDATE SET "
                  "next_attempt_at = excluded.next_attempt_at, last_error = excluded.last_error, "
                  "dormant_reason = excluded.dormant_reason",
                  edit_id, next_attempt_at, error, dormant_reason);
      !scheduled) {
    return std::unexpected(std::move(scheduled.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return std::optional<std::int64_t>{*count};
}

// Parks an edit at once, without waiting for its attempts to run out. It stays in the queue, where
// read_pending_edit_queue still lists it. MAX only ever raises the count: 3 becomes 15, while 17
// stays 17. Returns false, and stores no reason, when the edit is gone.
std::expected<bool, StoreError> SqliteStore::make_pending_edit_dormant(
    std::int64_t edit_id, std::int64_t now, std::string_view reason) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto valid = require_utf8("reason", reason); !valid) return std::unexpected(valid.error());
  sqlite3& db = connection();
  if (auto made = ensure_flush_tables(db); !made) return std::unexpected(std::move(made.error()));
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // 15 is where the queue's own reads stop counting the edit, whatever the flusher's tables say.
  if (auto parked = execute(db,
                            "UPDATE pending_edits SET retry_count = MAX(retry_count, 15), "
                            "last_attempted_at = ?2 WHERE id = ?1",
                            edit_id, utc_text(now));
      !parked) {
    return std::unexpected(std::move(parked.error()));
  }
  if (!changed_rows(db)) return false;
  // The reason doubles as the last error, hence ?2 twice, and next_attempt_at is cleared because
  // no further attempt is planned.
  if (auto kept = execute(db,
                          "INSERT INTO pending_edit_flush (edit_id, next_attempt_at, last_error, "
                          "dormant_reason) VALUES (?1, NULL, ?2, ?2) ON CONFLICT (edit_id) DO "
                          "UPDATE SET next_attempt_at = NULL, last_error = excluded.last_error, "
                          "dormant_reason = excluded.dormant_reason",
                          edit_id, reason);
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return true;
}

// Lists the whole queue in id order, dormant edits and those not yet due included, unlike
// take_due_pending_edits.
std::expected<std::vector<QueuedEditStatus>, StoreError> SqliteStore::read_pending_edit_queue()
    const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto scheduled = table_exists(connection(), "pending_edit_flush");
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  // Both forms yield eleven columns: where the flusher's table is missing, three NULLs stand in
  // its place, so the mapper below can read positions 8 to 10 either way.
  const std::string sql =
      "SELECT " + std::string(edit_columns) +
      (*scheduled ? ", f.dormant_reason, f.last_error, f.next_attempt_at FROM pending_edits e "
                    "LEFT JOIN pending_edit_flush f ON f.edit_id = e.id ORDER BY e.id"
                  : ", NULL, NULL, NULL FROM pending_edits e ORDER BY e.id");
  return query_all(connection(), sql, [](RowReader& row) {
    QueuedEditStatus status;
    status.edit = map_edit(row);
    status.dormant_reason = row.optional_text(8);
    status.last_error = row.optional_text(9);
    status.next_attempt_at = row.optional_int64(10);
    // Judged by the count, not by the stored reason, so an edit with 15 retries shows as dormant
    // even when no flush row explains why.
    status.dormant = status.edit.retry_count >= dormant_after;
    row.identify("pending_edits", 0);
    return status;
  });
}

// Three answers are possible: no link at all, a link without a comment_id, left by
// begin_note_comment_post, and a full link, written by record_note_comment or
// apply_issue_comments.
std::expected<std::optional<NoteCommentLink>, StoreError> SqliteStore::read_note_comment_link(
    std::int64_t note_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto linked = table_exists(connection(), "note_comments");
  if (!linked) return std::unexpected(std::move(linked.error()));
  if (!*linked) return std::optional<NoteCommentLink>{};
  return query_optional(
      connection(),
      "SELECT note_id, comment_id, body, updated_at FROM note_comments WHERE note_id = ?1",
      [](RowReader& row) {
        NoteCommentLink link{row.int64(0), row.optional_int64(1), row.optional_text(2),
                             row.optional_text(3)};
        row.identify("note_comments", 0);
        return link;
      },
      note_id);
}

// Leaves a row with only the note's id, the sign that a post was started but its comment is not
// recorded yet. OR IGNORE makes a repeat harmless: a row already there, even a full link, keeps
// its values.
std::expected<void, StoreError> SqliteStore::begin_note_comment_post(std::int64_t note_id) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto made = ensure_flush_tables(connection()); !made) return made;
  return execute(connection(), "INSERT OR IGNORE INTO note_comments (note_id) VALUES (?1)",
                 note_id);
}

// Completes the link and marks the note as synced in one transaction, so a note is not marked
// without its comment being known. A later save_note_with_edit on the same note sets synced_at
// back to NULL.
std::expected<void, StoreError> SqliteStore::record_note_comment(std::int64_t note_id,
                                                                 std::int64_t comment_id,
                                                                 std::string_view body,
                                                                 std::string_view updated_at,
                                                                 std::int64_t now) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto valid = require_utf8("body", body); !valid) return valid;
  if (auto valid = require_utf8("updated_at", updated_at); !valid) return valid;
  sqlite3& db = connection();
  if (auto made = ensure_flush_tables(db); !made) return made;
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Only a clash on note_id turns into an update, which fills in the row begun by
  // begin_note_comment_post. A comment_id already linked to another note breaks the UNIQUE rule
  // instead, and the call fails before its commit.
  if (auto linked = execute(db,
                            "INSERT INTO note_comments (note_id, comment_id, body, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (note_id) DO UPDATE SET "
                            "comment_id = excluded.comment_id, body = excluded.body, "
                            "updated_at = excluded.updated_at",
                            note_id, comment_id, body, updated_at);
      !linked) {
    return linked;
  }
  if (auto synced =
          execute(db, "UPDATE notes SET synced_at = ?2 WHERE id = ?1", note_id, utc_text(now));
      !synced) {
    return synced;
  }
  return transaction->commit();
}

// A missing table and a missing row both give an empty cursor, so a caller cannot tell them apart
// and starts from the beginning in either case.
std::expected<CommentCursor, StoreError> SqliteStore::read_comment_cursor(
    std::string_view repository, std::int64_t issue_number) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto kept = table_exists(connection(), "issue_comment_cursors");
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return CommentCursor{};
  auto cursor = query_optional(
      connection(),
      "SELECT since, etag FROM issue_comment_cursors WHERE repository = ?1 AND issue_number = ?2",
      [](RowReader& row) {
        return CommentCursor{row.optional_text(0), row.optional_text(1)};
      },
      field("repository", repository), issue_number);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->value_or(CommentCursor{});
}

// Merges a batch of issue comments into the card's notes and moves the cursor in the same
// transaction, so the cursor cannot pass comments that were not stored. Each comment takes one of
// three ways: an unlinked one naming a note of this card is linked to it, an already linked one
// updates its note if its body changed, and the rest become new notes. None of them queues a
// pending edit, so pulled notes are not sent back by this call.
std::expected<PulledNotes, StoreError> SqliteStore::apply_issue_comments(
    std::string_view card_id, std::string_view repository, std::int64_t issue_number,
    const std::vector<IssueCommentNote>& comments, const CommentCursor& cursor) const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  // The whole batch is checked before anything is written, so one bad text rejects all of it,
  // cursor included.
  for (const IssueCommentNote& comment : comments) {
    for (const auto& [name, text] :
         {std::pair<std::string_view, std::string_view>{"created_at", comment.created_at},
          {"updated_at", comment.updated_at},
          {"content", comment.content},
          {"body", comment.body},
          {"author", comment.author}}) {
      if (auto valid = require_utf8(name, text); !valid) return std::unexpected(valid.error());
    }
  }
  sqlite3& db = connection();
  if (auto made = ensure_flush_tables(db); !made) return std::unexpected(std::move(made.error()));
  auto transaction = detail::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  PulledNotes pulled;
  // All three ways end here, so the stored body is always the one last seen, which the next pull
  // compares against.
  const auto link = [&db](std::int64_t note_id, const IssueCommentNote& comment) {
    return execute(db,
                   "INSERT INTO note_comments (note_id, comment_id, body, updated_at) VALUES (?1, "
                   "?2, ?3, ?4) ON CONFLICT (note_id) DO UPDATE SET comment_id = "
                   "excluded.comment_id, body = excluded.body, updated_at = excluded.updated_at",
                   note_id, comment.comment_id, comment.body, comment.updated_at);
  };
  for (const IssueCommentNote& comment : comments) {
    // Rows from begin_note_comment_post that still have a NULL comment_id cannot match here; they
    // are reached through own_note_id below.
    auto known = query_optional(
        db, "SELECT note_id, body FROM note_comments WHERE comment_id = ?1",
        [](RowReader& row) {
          return std::pair<std::int64_t, std::optional<std::string>>{row.int64(0),
                                                                     row.optional_text(1)};
        },
        comment.comment_id);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known && comment.own_note_id) {
      // A comment of ours that this store has not linked yet (its post's answer was lost).
      auto note = query_optional(
          db, "SELECT id FROM notes WHERE id = ?1 AND card_id = ?2",
          [](RowReader& row) { return row.int64(0); }, *comment.own_note_id, card_id);
      if (!note) return std::unexpected(std::move(note.error()));
      // The note's text is left as it is and only the link is added. If the id names no note of
      // this card, control falls through and the comment is added as a new note.
      if (*note) {
        if (auto linked = link(**note, comment); !linked) {
          return std::unexpected(std::move(linked.error()));
        }
        ++pulled.matched;
        continue;
      }
    }
    if (*known) {
      const auto& [note_id, seen_body] = **known;
      // Compares the comment's body with the one stored at the last link, not with the note's
      // content. A note edited locally therefore keeps its text while the comment is unchanged,
      // and loses it to the comment's content once that differs. A link without a stored body
      // equals no text, so it counts as an update.
      if (seen_body == comment.body) {
        ++pulled.matched;
      } else {
        if (auto edited = execute(db, "UPDATE notes SET content = ?2 WHERE id = ?1", note_id,
                                  comment.content);
            !edited) {
          return std::unexpected(std::move(edited.error()));
        }
        ++pulled.updated;
      }
      // Refreshed for an unchanged body too, since updated_at may still have moved.
      if (auto linked = link(note_id, comment); !linked) {
        return std::unexpected(std::move(linked.error()));
      }
      continue;
    }
    if (auto added = execute(db,
                             "INSERT INTO notes (card_id, note_date, content, author) VALUES (?1, "
                             "?2, ?3, ?4)",
                             card_id, comment.created_at, comment.content, comment.author);
        !added) {
      return std::unexpected(std::move(added.error()));
    }
    // The row id is read as an argument, before link runs its own insert; read afterwards it could
    // name the link's row instead of the note's.
    if (auto linked = link(sqlite3_last_insert_rowid(&db), comment); !linked) {
      return std::unexpected(std::move(linked.error()));
    }
    ++pulled.added;
  }
  // Runs for an empty batch as well, so the cursor can move with no new comments. A since or etag
  // that is absent from the new cursor replaces the stored one with NULL.
  if (auto moved =
          execute(db,
                  "INSERT INTO issue_comment_cursors (repository, issue_number, since, "
                  "etag) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (repository, issue_number) "
                  "DO UPDATE SET since = excluded.since, etag = excluded.etag",
                  field("repository", repository), issue_number, cursor.since, cursor.etag);
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return pulled;
}

// Cards without an issue number are filtered out in the SQL, so the mapper can read the number as
// a plain integer.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, StoreError>
SqliteStore::read_cards_with_issues() const {
  const auto held = lock();
  if (!held) return std::unexpected(held.error());
  return query_all(
      connection(),
      "SELECT card_id, github_issue_number FROM cards WHERE github_issue_number IS NOT NULL "
      "ORDER BY card_id",
      [](RowReader& row) {
        std::pair<std::string, std::int64_t> card{row.text(0), row.int64(1)};
        row.identify("cards", 0);
        return card;
      });
}

// Prints every field, the full payload included, so the output can hold the text of notes.
std::ostream& operator<<(std::ostream& out, const PendingEdit& edit) {
  service::detail::DebugStruct(out, "PendingEdit")
      .field("id", edit.id)
      .field("entity_type", edit.entity_type)
      .field("entity_id", edit.entity_id)
      .field("edit_type", edit.edit_type)
      .field("payload", edit.payload)
      .field("created_at", edit.created_at)
      .field("retry_count", edit.retry_count)
      .field("last_attempted_at", edit.last_attempted_at);
  return out;
}

// The nested edit is printed through the PendingEdit operator above.
std::ostream& operator<<(std::ostream& out, const QueuedEditStatus& status) {
  service::detail::DebugStruct(out, "QueuedEditStatus")
      .field("edit", status.edit)
      .field("dormant", status.dormant)
      .field("dormant_reason", status.dormant_reason)
      .field("last_error", status.last_error)
      .field("next_attempt_at", status.next_attempt_at);
  return out;
}

std::ostream& operator<<(std::ostream& out, const NoteCommentLink& value) {
  service::detail::DebugStruct(out, "NoteCommentLink")
      .field("note_id", value.note_id)
      .field("comment_id", value.comment_id)
      .field("body", value.body)
      .field("updated_at", value.updated_at);
  return out;
}

std::ostream& operator<<(std::ostream& out, const IssueCommentNote& value) {
  service::detail::DebugStruct(out, "IssueCommentNote")
      .field("comment_id", value.comment_id)
      .field("own_note_id", value.own_note_id)
      .field("created_at", value.created_at)
      .field("updated_at", value.updated_at)
      .field("content", value.content)
      .field("body", value.body)
      .field("author", value.author);
  return out;
}

std::ostream& operator<<(std::ostream& out, const CommentCursor& value) {
  service::detail::DebugStruct(out, "CommentCursor")
      .field("since", value.since)
      .field("etag", value.etag);
  return out;
}

// Each comment of a batch is counted exactly once, so the three numbers add up to its size: one
// unseen comment, one with a changed body and one unchanged give added 1, updated 1, matched 1.
std::ostream& operator<<(std::ostream& out, const PulledNotes& value) {
  service::detail::DebugStruct(out, "PulledNotes")
      .field("added", value.added)
      .field("updated", value.updated)
      .field("matched", value.matched);
  return out;
}

}  // namespace service::db::sqlite
