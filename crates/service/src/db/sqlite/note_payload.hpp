// The payload of a card's SaveNote edit: the notes of the card that still wait to be written
// out. The store writes it when a note is saved; the GitHub writer reads it.
//
//   {"notes":[{"note_id":17,"note_date":"2026-04-07","content":"...","author":null}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::db::sqlite::detail {

struct PayloadNote {
  std::int64_t note_id = 0;
  std::string note_date;
  std::string content;
  std::optional<std::string> author;

  bool operator==(const PayloadNote&) const = default;
};

[[nodiscard]] std::string write_note_payload(const std::vector<PayloadNote>& notes);
// The notes of a payload; absent when `payload` is not a SaveNote payload (such as "{}" or
// damaged text), which the writer treats as an edit it cannot carry out.
[[nodiscard]] std::optional<std::vector<PayloadNote>> read_note_payload(std::string_view payload);

}  // namespace service::db::sqlite::detail
