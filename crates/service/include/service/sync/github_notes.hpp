// A card's notes as comments on its GitHub issue: the hidden mark that ties a comment to the
// note it was posted for, the comments' JSON, the `Link` header's next page, and which answers
// of GitHub's REST API a write may retry.
//
//   const std::string body = github::comment_body("Shipped today", "C-1", 17);
//   // "Shipped today\n\n<!-- service-note: card=C-1 note=17 -->"
//   auto comments = github::parse_comments(page_json);  // std::expected<std::vector<Comment>, ...>
//   auto next = github::next_page_url(response.header("Link").value_or(""));
//
// GitHub takes no idempotency key, so the mark is what keeps one note to one comment: before a
// post whose earlier try may have reached GitHub, the comments are searched for it.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::sync::github {

// The REST API version every request pins (X-GitHub-Api-Version).
inline constexpr std::string_view kApiVersion = "2026-03-10";

// "OWNER/NAME", each part of letters, digits, '-', '_' and '.', neither "." nor "..": a name that
// cannot reach another path of the API when put into a URL.
struct Repository {
  std::string owner;
  std::string name;

  [[nodiscard]] std::string full_name() const { return owner + "/" + name; }
  bool operator==(const Repository&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Repository& value);

[[nodiscard]] std::expected<Repository, std::string> parse_repository(std::string_view text);

// The note a mark names.
struct NoteMark {
  std::string card_id;
  std::int64_t note_id = 0;

  bool operator==(const NoteMark&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NoteMark& value);

// "<!-- service-note: card=C-1 note=17 -->": hidden when GitHub renders the comment. The card id
// is percent-encoded outside letters, digits and "-_.", so no id can end the HTML comment.
[[nodiscard]] std::string note_mark(std::string_view card_id, std::int64_t note_id);

// The note's content, a blank line and the mark, as its comment's body.
[[nodiscard]] std::string comment_body(std::string_view content, std::string_view card_id,
                                       std::int64_t note_id);

// A comment's body taken apart: the content, and the mark when the body's last line is one.
struct SplitBody {
  std::string content;
  std::optional<NoteMark> mark;

  bool operator==(const SplitBody&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SplitBody& value);

[[nodiscard]] SplitBody split_comment_body(std::string_view body);

// One issue comment as the REST API gives it, with the fields the notes need.
struct Comment {
  std::int64_t id = 0;
  std::string body;
  std::string author;  // user.login
  std::string created_at;
  std::string updated_at;

  bool operator==(const Comment&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Comment& comment);

// One comment object, or a page of them (an array). The error says what was wrong.
[[nodiscard]] std::expected<Comment, std::string> parse_comment(std::string_view json);
[[nodiscard]] std::expected<std::vector<Comment>, std::string> parse_comments(
    std::string_view json);

// The URL of the `rel="next"` link of a `Link` header; absent on the last page.
[[nodiscard]] std::optional<std::string> next_page_url(std::string_view link_header);

// `{"body":"..."}`, the request body of a comment's creation or update.
[[nodiscard]] std::string comment_request_body(std::string_view body);

}  // namespace service::sync::github
