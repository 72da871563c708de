/*
 * Converts a list of notes to JSON text and back, with the key names as the shared contract
 * between the two directions. Reading is all or nothing: a single unusable entry makes the whole
 * result absent.
 */
#include "db/sqlite/note_payload.hpp"

#include <simdjson.h>

#include "json_text.hpp"

namespace service::db::sqlite::detail {

std::string write_note_payload(const std::vector<PayloadNote>& notes) {
  std::string out = "{\"notes\":[";
  bool first = true;
  for (const PayloadNote& note : notes) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"note_id\":" + std::to_string(note.note_id) + ",\"note_date\":";
    service::detail::append_json_string(out, note.note_date);
    out += ",\"content\":";
    service::detail::append_json_string(out, note.content);
    out += ",\"author\":";
    // An absent author is written as null, so the key is present in each entry.
    if (note.author) {
      service::detail::append_json_string(out, *note.author);
    } else {
      out += "null";
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::optional<std::vector<PayloadNote>> read_note_payload(std::string_view payload) {
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, so the text is copied into a padded buffer.
  const simdjson::padded_string padded(payload);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array list;
  // A missing key or a root that is no object surfaces here as an error. An empty array is valid
  // and gives an empty list.
  if (root["notes"].get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
  std::vector<PayloadNote> notes;
  for (const simdjson::dom::element entry : list) {
    PayloadNote note;
    std::string_view date;
    std::string_view content;
    if (entry["note_id"].get_int64().get(note.note_id) != simdjson::SUCCESS ||
        entry["note_date"].get_string().get(date) != simdjson::SUCCESS ||
        entry["content"].get_string().get(content) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    // These views point into the parser's memory, so the note takes copies.
    note.note_date = date;
    note.content = content;
    simdjson::dom::element author;
    // A missing author and null both mean no author; another non-string value refuses the payload.
    if (entry["author"].get(author) == simdjson::SUCCESS && !author.is_null()) {
      std::string_view login;
      if (author.get_string().get(login) != simdjson::SUCCESS) return std::nullopt;
      note.author = std::string(login);
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace service::db::sqlite::detail
