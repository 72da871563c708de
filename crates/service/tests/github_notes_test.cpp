// The pieces of the GitHub notes that need no server: the mark, bodies taken apart, the JSON of
// comments, the Link header and repository names.
#include "service/sync/github_notes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service::sync::github {
namespace {

// Writing and reading must be exact inverses, since the card id and note id recovered from a body
// are what tie a comment to its note.
TEST(NoteMark, ABodyWithItsMarkSplitsBackIntoContentAndMark) {
  // The awkward inputs are an id holding both comment delimiters, a non-ASCII id, empty content,
  // and content whose own last line looks like a mark; in that last case only the final mark may
  // be taken off.
  const struct {
    std::string card_id;
    std::string content;
  } cases[] = {
      {"C-1", "Shipped today"},
      {"card with spaces --> and <!--", "multi\nline\n\ncontent"},
      {"ümlaut/ü", ""},
      {"C-2", "content ending in a mark-like line\n<!-- service-note: card=X note=1 -->"},
  };
  for (const auto& [card_id, content] : cases) {
    const std::string body = comment_body(content, card_id, 42);
    const std::string mark = note_mark(card_id, 42);
    // find gives the first "-->", so equality with size - 3 proves that the sole terminator is the
    // mark's own ending, even for the id that contains "-->".
    EXPECT_EQ(mark.find("-->"), mark.size() - 3) << "no card id may close the mark early: " << mark;
    const SplitBody split = split_comment_body(body);
    EXPECT_EQ(split.content, content);
    EXPECT_EQ(split.mark, (NoteMark{card_id, 42}));
  }
  // GitHub's editor may send line ends back as CRLF.
  EXPECT_EQ(split_comment_body("edited\r\n\r\n" + note_mark("C-1", 7) + "\r\n"),
            (SplitBody{"edited", NoteMark{"C-1", 7}}));
}

// A malformed mark yields no mark at all and leaves the body untouched. Refused are a note id that
// is not a number or is 0, an empty card id, the cut-off escape "%2", a raw space in the id, and a
// valid mark that is not at the end.
TEST(NoteMark, BodiesWithoutAWellFormedMarkAreContentOnly) {
  for (const std::string& body : {std::string("a plain comment"), std::string(""),
                                  std::string("<!-- service-note: card=C-1 note=x -->"),
                                  std::string("<!-- service-note: card=C-1 note=0 -->"),
                                  std::string("<!-- service-note: card= note=3 -->"),
                                  std::string("<!-- service-note: card=C%2 note=3 -->"),
                                  std::string("<!-- service-note: card=C 1 note=3 -->"),
                                  note_mark("C-1", 3) + "\ntext after the mark"}) {
    const SplitBody split = split_comment_body(body);
    EXPECT_EQ(split.mark, std::nullopt) << body;
    EXPECT_EQ(split.content, body);
  }
}

TEST(Comments, APageReadsIdsBodiesAuthorsAndTimes) {
  const auto page = parse_comments(R"([
    {"id": 1, "body": "first", "user": {"login": "octocat", "id": 9},
     "created_at": "2026-04-07T10:00:00Z", "updated_at": "2026-04-07T10:00:00Z"},
    {"id": 9007199254740993, "body": null, "user": null,
     "created_at": "2026-04-08T10:00:00Z", "updated_at": "2026-04-09T10:00:00Z"}])");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0],
            (Comment{1, "first", "octocat", "2026-04-07T10:00:00Z", "2026-04-07T10:00:00Z"}));
  // This id is 2^53 + 1, which a double would round to 9007199254740992, so ids have to be read as
  // 64-bit integers.
  EXPECT_EQ((*page)[1].id, 9007199254740993);
  // A null body and a null user are accepted and read as empty strings.
  EXPECT_EQ((*page)[1].body, "");
  EXPECT_EQ((*page)[1].author, "");
}

TEST(Comments, ADocumentOfAnotherShapeIsRefused) {
  // One bad element refuses the whole array. A user object without a login is refused, although
  // the page test above accepts a null user.
  for (const char* json : {"", "{", R"({"id":1})", R"([{"body":"x"}])",
                           R"([{"id":1,"body":5,"created_at":"a","updated_at":"b"}])",
                           R"([{"id":1,"body":"x","user":{},"created_at":"a","updated_at":"b"}])",
                           R"([{"id":1,"body":"x","created_at":"a"}])"}) {
    EXPECT_FALSE(parse_comments(json)) << json;
  }
  // The single-comment parser wants an object, so even an empty array fails.
  EXPECT_FALSE(parse_comment("[]"));
}

// A comma inside the angle brackets belongs to the URL, rel may be unquoted or list several words,
// and "next" must match a whole word, so "nextpage" does not count.
TEST(LinkHeader, FollowsTheNextRelationWhereverItStands) {
  const struct {
    const char* header;
    std::optional<std::string> next;
  } cases[] = {
      {R"(<https://h/r?page=2>; rel="next", <https://h/r?page=5>; rel="last")",
       "https://h/r?page=2"},
      {R"(<https://h/r?page=1>; rel="prev", <https://h/r?page=3>; rel="next")",
       "https://h/r?page=3"},
      {R"(<https://h/r?page=1>; rel="first", <https://h/r?page=4>; rel="prev")", std::nullopt},
      {R"(<https://h/r?a=1,2>; rel="last next")", "https://h/r?a=1,2"},
      {R"(<https://h/r?page=2>; rel=next)", "https://h/r?page=2"},
      {R"(<https://h/r?page=2>; rel="nextpage")", std::nullopt},
      {"", std::nullopt},
      {"<unterminated; rel=\"next\"", std::nullopt},
  };
  for (const auto& [header, next] : cases) EXPECT_EQ(next_page_url(header), next) << header;
}

// Exactly one slash must separate two non-empty parts. Dots are fine within a name, but ".." as a
// part, "?", a space and "%" are refused because they could change the request path.
TEST(Repository, TakesOwnerAndNameAndRefusesWhatCouldLeaveThePath) {
  EXPECT_EQ(parse_repository("octo-org/hello.world_1"), (Repository{"octo-org", "hello.world_1"}));
  for (const char* bad :
       {"", "owner", "/name", "owner/", "a/b/c", "../x", "a/..", "a/b?c", "a/b c", "a/%2e"}) {
    EXPECT_FALSE(parse_repository(bad)) << bad;
  }
}

TEST(Comments, RequestBodiesEscapeWhatJsonMust) {
  const std::string body = comment_request_body("say \"hi\"\\\n\t\x01");
  EXPECT_EQ(body, R"({"body":"say \"hi\"\\\n\t\u0001"})");
}

}  // namespace
}  // namespace service::sync::github
