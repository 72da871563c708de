// What GitHub and the queue hand the notes' code, on arbitrary bytes: a page of comments, a
// comment's body, a Link header and an edit's payload. Each must refuse or read without fault,
// and what the code writes itself must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/sqlite/note_payload.hpp"
#include "fuzz_check.hpp"
#include "service/sync/github_notes.hpp"
#include "unicode.hpp"

namespace gh = service::sync::github;
namespace sq = service::db::sqlite::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)gh::parse_comments(text);
  (void)gh::parse_comment(text);
  if (const auto next = gh::next_page_url(text)) FUZZ_CHECK(text.find(*next) != text.npos);

  const gh::SplitBody split = gh::split_comment_body(text);
  if (split.mark) {
    FUZZ_CHECK(split.mark->note_id > 0);
    FUZZ_CHECK(!split.mark->card_id.empty());
  } else {
    FUZZ_CHECK(split.content == text);
  }

  // The input as a card id and a note's content, each valid UTF-8 as the store lets only such
  // texts in: the body written for them splits back into both, the payload reads back whole.
  const std::string_view card = text.substr(0, text.size() / 2);
  const std::string_view content = text.substr(text.size() / 2);
  if (service::detail::is_valid_utf8(card) && service::detail::is_valid_utf8(content)) {
    if (!card.empty()) {
      const gh::SplitBody round = gh::split_comment_body(gh::comment_body(content, card, 7));
      FUZZ_CHECK(round.mark == (gh::NoteMark{std::string(card), 7}));
      // Line ends at the end of the content are the body's own and are not kept.
      std::string_view kept = content;
      while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
      FUZZ_CHECK(round.content == kept);
    }
    const sq::PayloadNote note{42, std::string(card), std::string(content), std::string(card)};
    const auto read = sq::read_note_payload(sq::write_note_payload({note}));
    FUZZ_CHECK(read && read->size() == 1 && read->front() == note);
  }
  (void)sq::read_note_payload(text);
  return 0;
}
