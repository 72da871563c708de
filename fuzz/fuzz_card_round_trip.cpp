// upsert_card / read_all_cards: a valid card, written new and then rewritten, reads back as
// written; an invalid one (a text that is not UTF-8, a recipient that does not exist) is refused
// and leaves every card as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "service/db/sqlite.hpp"
#include "unicode.hpp"

using namespace service::db::sqlite;
using service::detail::is_valid_utf8;

namespace {

// Has to match the id in the INSERT below, because is_valid() takes this as the one recipient that
// exists.
constexpr const char* kRecipient = "r-1";

// One in-memory database serves the whole process. The recipient is inserted once and stays, since
// the fuzz target deletes cards only.
const SqliteStore& store() {
  static const SqliteStore opened = [] {
    auto made = open_in_memory();
    FUZZ_CHECK(made.has_value());
    made->with_connection([](sqlite3& connection) {
      FUZZ_CHECK(sqlite3_exec(&connection, "INSERT INTO recipients (recipient_id) VALUES ('r-1')",
                              nullptr, nullptr, nullptr) == SQLITE_OK);
    });
    return std::move(*made);
  }();
  return opened;
}

// Texts are valid UTF-8 unless the card is meant to be refused: each byte that starts no UTF-8
// sequence becomes '?'.
class CardMaker {
 public:
  // Keeps a reference, so makers over the same provider draw from one stream and the order of
  // calls decides which card gets which bytes.
  CardMaker(FuzzedDataProvider& input, bool any_bytes) : input_(input), any_bytes_(any_bytes) {}

  std::string text(std::size_t longest) {
    std::string raw = input_.ConsumeRandomLengthString(longest);
    // Such bytes may still happen to be valid UTF-8, which is why is_valid() looks at the finished
    // card and not at this flag.
    if (any_bytes_) return raw;
    std::string valid;
    for (std::size_t i = 0; i < raw.size();) {
      // Finds the shortest valid sequence at `i`. For C3 A9, length 1 fails and 2 passes, so both
      // bytes are copied; for C3 28, no length up to 4 passes, so C3 becomes '?' and 28 is looked
      // at next. The result is never longer than `raw`.
      std::size_t length = 1;
      while (length <= 4 && !is_valid_utf8(std::string_view(raw).substr(i, length))) ++length;
      if (length > 4 || i + length > raw.size()) {
        valid += '?';
        ++i;
      } else {
        valid.append(raw, i, length);
        i += length;
      }
    }
    return valid;
  }

  std::optional<std::string> optional_text() {
    if (!input_.ConsumeBool()) return std::nullopt;
    return text(24);
  }

  CardRow card(const std::string& card_id) {
    CardRow card;
    card.card_id = card_id;
    // No recipient, the existing one, or a random text. The random text can be empty, or even
    // spell the existing id, which makes the card valid again.
    switch (input_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: break;
      case 1: card.recipient_id = kRecipient; break;
      default: card.recipient_id = text(8);
    }
    card.recipient_name = optional_text();
    card.shopify_order_id = optional_text();
    card.shopify_order_name = optional_text();
    card.shopify_customer_id = optional_text();
    card.email = optional_text();
    card.shipment_status = optional_text();
    card.shipment_status_date = optional_text();
    card.partial_data = input_.ConsumeBool();
    card.is_unassigned = input_.ConsumeBool();
    card.unassigned_customer_name = optional_text();
    if (input_.ConsumeBool()) card.last_updated_at = input_.ConsumeIntegral<std::int64_t>();
    // The count is drawn once, before the names. Equal names are kept, unlike equal notes.
    for (auto names = input_.ConsumeIntegralInRange<int>(0, 4); names > 0; --names) {
      card.product_names.push_back(text(16));
    }
    // Need not be JSON: is_valid() asks only for UTF-8, so the store is expected to take any such
    // text and give it back unchanged.
    card.product_refs_json = text(32);
    for (auto notes = input_.ConsumeIntegralInRange<int>(0, 4); notes > 0; --notes) {
      NoteRow note{text(12), text(24), std::nullopt};
      // Within a card a note is known by its (note_date, content) pair.
      if (std::ranges::none_of(card.notes, [&](const NoteRow& other) {
            return other.note_date == note.note_date && other.content == note.content;
          })) {
        card.notes.push_back(std::move(note));
      }
    }
    // Written by reads only; upsert_card ignores it.
    if (input_.ConsumeBool()) card.github_issue_number = input_.ConsumeIntegral<std::int64_t>();
    return card;
  }

 private:
  FuzzedDataProvider& input_;
  bool any_bytes_;
};

// Gathers pointers into `card` without copying, so the loops over names and notes must bind by
// reference. An absent optional field is skipped and cannot make the card invalid.
bool all_utf8(const CardRow& card) {
  std::vector<const std::string*> texts{&card.card_id, &card.product_refs_json};
  for (const auto* field :
       {&card.recipient_id, &card.recipient_name, &card.shopify_order_id, &card.shopify_order_name,
        &card.shopify_customer_id, &card.email, &card.shipment_status, &card.shipment_status_date,
        &card.unassigned_customer_name}) {
    if (*field) texts.push_back(&**field);
  }
  for (const std::string& name : card.product_names) texts.push_back(&name);
  for (const NoteRow& note : card.notes) {
    texts.push_back(&note.note_date);
    texts.push_back(&note.content);
  }
  return std::ranges::all_of(texts, [](const std::string* text) { return is_valid_utf8(*text); });
}

// Predicts whether the store must accept the card. Having no recipient is valid; naming one other
// than kRecipient is not.
bool is_valid(const CardRow& card) {
  return all_utf8(card) && (!card.recipient_id || *card.recipient_id == kRecipient);
}

std::vector<CardRow> all_cards() {
  auto cards = store().read_all_cards();
  FUZZ_CHECK(cards.has_value());
  return std::move(*cards);
}

void sort_notes(CardRow& card) {
  std::ranges::sort(card.notes, {}, [](const NoteRow& note) {
    // A pair of references compares date, then content, without copying strings. No two notes of a
    // card share both, so the sorted order is fully determined.
    return std::pair<const std::string&, const std::string&>(note.note_date, note.content);
  });
}

// Writes `card` and checks the outcome; `fresh` when no card has its id yet.
void write_and_check(const CardRow& card, bool fresh) {
  // Taken before the write, so that a refused rewrite which had already changed part of the stored
  // card shows up as a difference.
  const std::vector<CardRow> before = all_cards();
  auto written = store().upsert_card(card);
  if (!is_valid(card)) {
    FUZZ_CHECK(!written.has_value());
    FUZZ_CHECK(all_cards() == before);
    return;
  }
  FUZZ_CHECK(written.has_value());
  const std::vector<CardRow> after = all_cards();
  // The table starts empty for each input and both writes use one id, so a rewrite has to replace
  // the card and not add a second.
  FUZZ_CHECK(after.size() == 1);
  CardRow expected = card;
  expected.github_issue_number = std::nullopt;
  CardRow read = after.front();
  if (fresh) {
    // Newest first: the notes of a new card come back in the reverse of their written order.
    std::ranges::reverse(expected.notes);
  } else {
    // After a rewrite the order of the notes is left open: both sides are sorted, and only their
    // content has to agree.
    sort_notes(expected);
    sort_notes(read);
  }
  FUZZ_CHECK(read == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The store outlives each input, so cards left by the previous one must go first, or the first
  // write would not be fresh.
  store().with_connection([](sqlite3& connection) {
    FUZZ_CHECK(sqlite3_exec(&connection, "DELETE FROM cards", nullptr, nullptr, nullptr) ==
               SQLITE_OK);
  });

  // Both flags are drawn before the first card, so a long first card cannot use up the data that
  // decides the second.
  const bool first_any_bytes = input.ConsumeBool();
  const bool second_any_bytes = input.ConsumeBool();
  CardMaker first_maker(input, first_any_bytes);
  const std::string card_id = first_maker.text(16);
  const CardRow first = first_maker.card(card_id);
  write_and_check(first, true);
  // A refused first card leaves nothing to rewrite, and a second write would then be a fresh one,
  // against the `false` passed below.
  if (!is_valid(first)) return 0;
  CardMaker second_maker(input, second_any_bytes);
  // Same id, new content. This card may be invalid too, and then the first must still be stored as
  // it was.
  write_and_check(second_maker.card(card_id), false);
  return 0;
}
