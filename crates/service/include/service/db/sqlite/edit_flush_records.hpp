// The records that writing the pending-edit queue out reads and writes: a queued edit as the
// flusher takes it, the queue as `status` shows it, and what links a card's notes to the
// comments of its GitHub issue.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace service::db::sqlite {

// One row of `pending_edits`.
struct PendingEdit {
  std::int64_t id = 0;  // a replacing edit is a new row with a new id
  std::string entity_type;
  std::string entity_id;
  std::string edit_type;
  std::string payload;
  std::string created_at;
  std::int64_t retry_count = 0;
  std::optional<std::string> last_attempted_at;

  bool operator==(const PendingEdit&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PendingEdit& edit);

// One queued edit with what the flusher knows of it.
struct QueuedEditStatus {
  PendingEdit edit;
  bool dormant = false;                         // retry count 15 or more
  std::optional<std::string> dormant_reason;    // why it went dormant, where the flusher said
  std::optional<std::string> last_error;        // the last passing failure
  std::optional<std::int64_t> next_attempt_at;  // Unix seconds; absent: due now

  bool operator==(const QueuedEditStatus&) const = default;
};

std::ostream& operator<<(std::ostream& out, const QueuedEditStatus& status);

// What the store knows of a note's comment: none yet, a post begun whose outcome is unknown
// (a run that died mid-post), or the comment with the body it was last given.
struct NoteCommentLink {
  std::int64_t note_id = 0;
  std::optional<std::int64_t> comment_id;  // absent: a post was begun and not confirmed
  std::optional<std::string> body;         // the body posted or last seen
  std::optional<std::string> updated_at;   // the comment's updated_at when last seen

  bool operator==(const NoteCommentLink&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NoteCommentLink& value);

// One comment of an issue, as the notes read back take it.
struct IssueCommentNote {
  std::int64_t comment_id = 0;
  std::optional<std::int64_t> own_note_id;  // the note our mark names, for a comment we posted
  std::string created_at;
  std::string updated_at;
  std::string content;  // the body without our mark
  std::string body;     // the whole body, as GitHub holds it
  std::string author;   // the commenter's login

  bool operator==(const IssueCommentNote&) const = default;
};

std::ostream& operator<<(std::ostream& out, const IssueCommentNote& value);

// How far the notes of one issue have been read: the newest updated_at seen and the validator
// of the last full answer.
struct CommentCursor {
  std::optional<std::string> since;
  std::optional<std::string> etag;

  bool operator==(const CommentCursor&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CommentCursor& value);

// What applying an issue's comments changed.
struct PulledNotes {
  std::int64_t added = 0;    // comments made elsewhere, new notes now
  std::int64_t updated = 0;  // notes whose comment was edited
  std::int64_t matched = 0;  // comments of ours, linked to their note and left as they were

  bool operator==(const PulledNotes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PulledNotes& value);

}  // namespace service::db::sqlite
