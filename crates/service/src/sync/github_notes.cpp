/*
 * Converts between card notes and GitHub comments, and reads GitHub's JSON and paging header. An
 * outgoing note goes through comment_body, which appends a last line naming its card and note, and
 * comment_request_body, which wraps the result as JSON. Incoming JSON goes through parse_comment
 * or parse_comments, and split_comment_body then takes that line off again and decodes it. The
 * writing and reading sides share the mark constants and the percent coding, so they have to
 * change together. Nothing is kept between calls, and malformed input comes back as an error text
 * or nullopt.
 */
#include "service/sync/github_notes.hpp"

#include <simdjson.h>

#include <cctype>
#include <charconv>
#include <ostream>

#include "debug_format.hpp"
#include "json_text.hpp"

namespace service::sync::github {
namespace {

// The mark is an HTML comment, which GitHub does not show in the rendered text. Marks are
// recognised by these exact characters, so after a change here the ones already posted would read
// as plain content.
constexpr std::string_view kMarkStart = "<!-- service-note: card=";
constexpr std::string_view kMarkNote = " note=";
constexpr std::string_view kMarkEnd = " -->";

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

// Spaces and '>' are among the bytes encoded, so a card id can contain neither " note=" nor "-->"
// and cannot break the mark apart. For example, "a b>" becomes "a%20b%3E".
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.') {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

// Strict inverse of percent_encode: a raw character that the encoder would have escaped makes the
// whole text invalid.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!is_name_char(text[i])) return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // Two characters must follow the '%': "%41" passes and gives 'A', while "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "%4G" is caught
    // only by the check on `end`.
    if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two digits; the loop's own increment skips the '%'.
    i += 2;
  }
  return out;
}

// The whole line has to be a mark; even a space after the closing "-->" makes it ordinary text.
std::optional<NoteMark> parse_mark(std::string_view line) {
  if (!line.starts_with(kMarkStart) || !line.ends_with(kMarkEnd)) return std::nullopt;
  // The prefix ends in '=', which the suffix does not contain, so the two cannot overlap and both
  // removals stay in range.
  line.remove_prefix(kMarkStart.size());
  line.remove_suffix(kMarkEnd.size());
  const std::size_t split = line.rfind(kMarkNote);
  if (split == std::string_view::npos) return std::nullopt;
  auto card = percent_decode(line.substr(0, split));
  if (!card || card->empty()) return std::nullopt;
  const std::string_view digits = line.substr(split + kMarkNote.size());
  std::int64_t note_id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), note_id);
  // Refuses an empty number, trailing characters, a value too large for 64 bits, and zero or
  // negative ids.
  if (error != std::errc() || end != digits.data() + digits.size() || note_id <= 0) {
    return std::nullopt;
  }
  return NoteMark{std::move(*card), note_id};
}

// The id and both timestamps are required. A missing or null body or user leaves its field at the
// default, but one of the wrong type is an error.
std::expected<Comment, std::string> read_comment(simdjson::dom::element element) {
  Comment comment;
  std::string_view text;
  // simdjson passes errors along the chain, so an element that is not an object ends up here too.
  if (element["id"].get_int64().get(comment.id) != simdjson::SUCCESS) {
    return std::unexpected("a comment without a numeric id");
  }
  // A comment's body may be null where it was emptied.
  simdjson::dom::element body;
  if (element["body"].get(body) == simdjson::SUCCESS && !body.is_null()) {
    if (body.get_string().get(text) != simdjson::SUCCESS) {
      return std::unexpected("comment " + std::to_string(comment.id) + ": body is not a string");
    }
    comment.body = text;
  }
  // A deleted account's comments come with a null user.
  simdjson::dom::element user;
  if (element["user"].get(user) == simdjson::SUCCESS && !user.is_null()) {
    if (user["login"].get_string().get(text) != simdjson::SUCCESS) {
      return std::unexpected("comment " + std::to_string(comment.id) + ": user without a login");
    }
    comment.author = text;
  }
  // The pairs point at the comment's own fields, so one loop both checks and fills them.
  for (auto [name, field] :
       {std::pair<const char*, std::string*>{"created_at", &comment.created_at},
        {"updated_at", &comment.updated_at}}) {
    if (element[name].get_string().get(text) != simdjson::SUCCESS) {
      return std::unexpected("comment " + std::to_string(comment.id) + ": no " + name);
    }
    *field = text;
  }
  return comment;
}

std::string parse_failure(simdjson::error_code code) {
  return std::string("not JSON: ") + simdjson::error_message(code);
}

}  // namespace

// Splits at the first slash. A second one lands in the name and fails the character check: "a/b/c"
// gives the name "b/c".
std::expected<Repository, std::string> parse_repository(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected("expected OWNER/NAME");
  const std::string_view owner = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  for (const std::string_view part : {owner, name}) {
    // "." and ".." consist of allowed characters but are steps between folders in a URL path, so
    // they are refused separately.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") !=
            std::string_view::npos) {
      return std::unexpected("expected OWNER/NAME of letters, digits, '-', '_' and '.'");
    }
  }
  return Repository{std::string(owner), std::string(name)};
}

// Card "a b" and note 7 give "<!-- service-note: card=a%20b note=7 -->". An empty card id or a
// note id below 1 would give a mark that parse_mark refuses.
std::string note_mark(std::string_view card_id, std::int64_t note_id) {
  return std::string(kMarkStart) + percent_encode(card_id) + std::string(kMarkNote) +
         std::to_string(note_id) + std::string(kMarkEnd);
}

// Line ends at the end of `content` do not survive the round trip, because split_comment_body
// trims them together with the blank line added here.
std::string comment_body(std::string_view content, std::string_view card_id, std::int64_t note_id) {
  return std::string(content) + "\n\n" + note_mark(card_id, note_id);
}

// Looks for a mark only in the last line that is left after trailing line ends are cut.
SplitBody split_comment_body(std::string_view body) {
  std::string_view trimmed = body;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  const std::size_t line_start = trimmed.rfind('\n');
  const std::string_view last =
      line_start == std::string_view::npos ? trimmed : trimmed.substr(line_start + 1);
  auto mark = parse_mark(last);
  // Without a mark the body is returned untouched, including the trailing line ends trimmed above
  // for the search.
  if (!mark) return SplitBody{std::string(body), std::nullopt};
  // A body that is nothing but the mark has empty content.
  std::string_view content =
      line_start == std::string_view::npos ? std::string_view{} : trimmed.substr(0, line_start);
  // GitHub may hand an edited body back with CRLF line ends.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.remove_suffix(1);
  }
  return SplitBody{std::string(content), std::move(mark)};
}

std::expected<Comment, std::string> parse_comment(std::string_view json) {
  // The parser owns the parsed document, so it has to live until read_comment has returned.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (const auto code = parser.parse(padded).get(root); code != simdjson::SUCCESS) {
    return std::unexpected(parse_failure(code));
  }
  return read_comment(root);
}

// One unreadable comment fails the whole page, so a caller never gets a partial list; an empty
// array gives an empty list.
std::expected<std::vector<Comment>, std::string> parse_comments(std::string_view json) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (const auto code = parser.parse(padded).get(root); code != simdjson::SUCCESS) {
    return std::unexpected(parse_failure(code));
  }
  simdjson::dom::array list;
  if (root.get_array().get(list) != simdjson::SUCCESS) {
    return std::unexpected("a page of comments that is not an array");
  }
  std::vector<Comment> comments;
  for (const simdjson::dom::element element : list) {
    auto comment = read_comment(element);
    if (!comment) return std::unexpected(std::move(comment.error()));
    comments.push_back(std::move(*comment));
  }
  return comments;
}

// Goes through the links in order and returns the URL of the first whose rel includes "next", or
// nullopt when there is none.
std::optional<std::string> next_page_url(std::string_view link_header) {
  // Link: <https://api.github.com/...&page=2>; rel="next", <...>; rel="last"
  std::size_t at = 0;
  while (at < link_header.size()) {
    const std::size_t open = link_header.find('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = link_header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    // A link's parameters run to the next '<' rather than to a comma, since a URL may itself
    // contain commas.
    const std::size_t next_link = link_header.find('<', close);
    const std::string_view params =
        link_header.substr(close + 1, next_link == std::string_view::npos ? std::string_view::npos
                                                                          : next_link - close - 1);
    // A rel may hold several space-separated types, such as rel="next last".
    const std::size_t rel = params.find("rel=");
    if (rel != std::string_view::npos) {
      std::string_view types = params.substr(rel + 4);
      if (!types.empty() && types.front() == '"') {
        types.remove_prefix(1);
        types = types.substr(0, types.find('"'));
      } else {
        types = types.substr(0, types.find_first_of(";, "));
      }
      std::size_t start = 0;
      // Compares whole types, not substrings. For "last next" the first pass takes "last" and sets
      // start to 5, and the second takes "next". After the final type, start passes the size and
      // the loop ends.
      while (start <= types.size()) {
        const std::size_t end = std::min(types.find(' ', start), types.size());
        if (types.substr(start, end - start) == "next") {
          return std::string(link_header.substr(open + 1, close - open - 1));
        }
        start = end + 1;
      }
    }
    if (next_link == std::string_view::npos) return std::nullopt;
    at = next_link;
  }
  return std::nullopt;
}

// No quotes are added here, so append_json_string has to supply those around the value.
std::string comment_request_body(std::string_view body) {
  std::string out = "{\"body\":";
  service::detail::append_json_string(out, body);
  out.push_back('}');
  return out;
}

std::ostream& operator<<(std::ostream& out, const Comment& comment) {
  service::detail::DebugStruct(out, "Comment")
      .field("id", comment.id)
      .field("body", comment.body)
      .field("author", comment.author)
      .field("created_at", comment.created_at)
      .field("updated_at", comment.updated_at);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Repository& value) {
  service::detail::DebugStruct(out, "Repository")
      .field("owner", value.owner)
      .field("name", value.name);
  return out;
}

// A mark from parse_mark prints its card id decoded, not as it stands in the comment.
std::ostream& operator<<(std::ostream& out, const NoteMark& value) {
  service::detail::DebugStruct(out, "NoteMark")
      .field("card_id", value.card_id)
      .field("note_id", value.note_id);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SplitBody& value) {
  service::detail::DebugStruct(out, "SplitBody")
      .field("content", value.content)
      .field("mark", value.mark);
  return out;
}

}  // namespace service::sync::github
