#include <ostream>

#include "debug_format.hpp"
#include "service/db/sqlite.hpp"

namespace service::db::sqlite {

std::ostream& operator<<(std::ostream& out, const NoteRow& note) {
  detail::DebugStruct(out, "NoteRow")
      .field("note_date", note.note_date)
      .field("content", note.content)
      .field("author", note.author);
  return out;
}

}  // namespace service::db::sqlite
