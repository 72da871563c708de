// The persistent store: a private in-memory SQLite database with the versioned schema, and the
// typed reads and writes of cards, notes, products, serial units and pending edits.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace service::db::sqlite {

// One note of a card, held in a row of `notes`. Within a card a note is known by its
// (note_date, content) pair.
struct NoteRow {
  std::string note_date;
  std::string content;
  std::optional<std::string> author;  // the author's GitHub handle

  bool operator==(const NoteRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NoteRow& note);

}  // namespace service::db::sqlite
