/*
 * Moves card notes between a local SQLite store and the comments of GitHub issues, in both
 * directions. The requests of Client go through send, which adds the headers and waits out rate
 * limits and passing errors; what still fails becomes an ApiFailure whose kind says whether to try
 * later, give up on one item or stop the run. note_writer returns a callback that turns one
 * pending edit into created or updated comments and records them in the store as it goes.
 * pull_notes walks the cards that have an issue, lists the comments changed since a stored cursor
 * and applies them. Both directions recognise their own comments by a mark in the body together
 * with the author's login.
 */
#include "service/sync/github_sync.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <ostream>
#include <sstream>

#include "db/sqlite/note_payload.hpp"
#include "debug_format.hpp"

namespace service::sync::github {
namespace {

namespace http = service::net::http;
using db::sqlite::StoreError;

bool contains_without_case(std::string_view text, std::string_view word) {
  const auto found =
      std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        // The casts matter: tolower is undefined for a negative char other than EOF, and bytes of
        // UTF-8 text can be negative.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
  return found != text.end();
}

// None both for a missing header and for text that is not wholly an integer: "60" gives 60, while
// "60s" stops from_chars before the end and gives none. Callers therefore compare with an optional
// 0 to tell "zero left" from "not said".
std::optional<std::int64_t> header_integer(const http::Response& response, std::string_view name) {
  const auto text = response.header(name);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The common start of error messages. The token travels in a header, so naming only the method and
// URL keeps it out of them.
std::string described(const http::Request& request, long status) {
  std::ostringstream text;
  text << request.method << ' ' << request.url << ": HTTP " << status;
  return text.str();
}

// GitHub's error document says what was wrong ("Not Found", "Validation Failed").
std::string error_detail(const http::Response& response) {
  // A plain text search instead of a JSON parse, so an error page in some other format merely
  // yields no detail. It takes the first quoted text after the colon that follows the key.
  const std::string_view body = response.body;
  const std::size_t key = body.find("\"message\"");
  if (key == std::string_view::npos) return {};
  const std::size_t open = body.find('"', body.find(':', key) + 1);
  if (open == std::string_view::npos) return {};
  const std::size_t close = body.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  // At most 200 bytes are kept, so a long answer cannot swell the message.
  return " (" + std::string(body.substr(open + 1, std::min<std::size_t>(close - open - 1, 200))) +
         ")";
}

// Called for an answer whose status is not the one wanted. A 401 would meet every further request
// too, so it stops the run; a 503, a 429 or a 403 with no requests left may pass with time; the
// rest, such as a 404 or a plain 403, is Permanent.
ApiFailure classify(const http::Request& request, const http::Response& response) {
  const long status = response.status;
  std::string message = described(request, status) + error_detail(response);
  if (status == 401) {
    return {FailureKind::WholeRun, status, message + ": GitHub refused the token"};
  }
  // A 403 also means a lack of permission, so it counts as a limit only when the header is present
  // and reads 0.
  const bool limited =
      status == 429 || (status == 403 && header_integer(response, "x-ratelimit-remaining") ==
                                             std::optional<std::int64_t>{0});
  if (status >= 500 || limited) {
    return {FailureKind::Passing, status, std::move(message)};
  }
  return {FailureKind::Permanent, status, std::move(message)};
}

// Status 0 marks a failure without an HTTP status. A timeout or a broken transfer may go better
// next time; other kinds of error stop the run.
ApiFailure transport_failure(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Timeout:
    case http::ErrorKind::Transfer: return {FailureKind::Passing, 0, error.message};
    default: return {FailureKind::WholeRun, 0, error.message};
  }
}

// For an answer with the right status but an unusable body. It counts as Passing, so the work is
// tried again rather than given up.
ApiFailure parse_failure(const http::Request& request, const std::string& what) {
  return {FailureKind::Passing, 0,
          request.method + " " + request.url + ": an answer GitHub does not give: " + what};
}

}  // namespace

// The wall clock is needed beside the HTTP timing because GitHub gives the reset of a rate limit
// as seconds since the epoch.
Timing Timing::system(const std::atomic<bool>* cancel) {
  return Timing{http::Timing::system(cancel), [] { return std::chrono::system_clock::now(); }};
}

// http_ is built from the options_ member, since the parameter has been moved from by then.
// Trailing slashes are cut because repo_url and the check of the next page in list_comments each
// add their own.
Client::Client(ClientOptions options, Timing timing)
    : options_(std::move(options)), timing_(std::move(timing)), http_(options_.http) {
  while (options_.api_base.ends_with('/')) options_.api_base.pop_back();
}

std::string Client::repo_url() const {
  return options_.api_base + "/repos/" + options_.repository.owner + "/" + options_.repository.name;
}

// Returns any answer that is neither a rate limit nor worth a retry, whatever its status; callers
// check the status themselves. The headers are added once, before the loop, so each repeat sends
// the same request.
std::expected<http::Response, ApiFailure> Client::send(http::Request request) {
  request.headers.push_back({"Accept", "application/vnd.github+json"});
  request.headers.push_back({"Authorization", "Bearer " + options_.token});
  request.headers.push_back({"X-GitHub-Api-Version", std::string(kApiVersion)});
  if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  // Two separate budgets: retry counts the delays that the retry policy grants, secondary the
  // waits for any rate limit, primary ones included.
  int retry = 0;
  int secondary = 0;
  while (true) {
    ++requests_sent_;
    http::Outcome outcome = http_.send(request);
    // Rate limits are handled before the general retry policy, because their waits come from
    // GitHub's answer and not from a backoff.
    if (outcome && (outcome->status == 403 || outcome->status == 429)) {
      const http::Response& answer = *outcome;
      std::optional<std::chrono::milliseconds> wait;
      const auto remaining = header_integer(answer, "x-ratelimit-remaining");
      // The server's own wait has precedence. If it yields no value, the two fallbacks below get
      // their turn.
      if (const auto after = answer.header("retry-after")) {
        wait = http::parse_retry_after(*after);
      }
      if (!wait && remaining == std::optional<std::int64_t>{0}) {
        // The primary limit: nothing goes through before the window resets.
        const auto reset = header_integer(answer, "x-ratelimit-reset").value_or(0);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(timing_.wall().time_since_epoch())
                .count();
        // The extra second keeps the repeat from landing in the very second of the reset: with a
        // reset at 1000 and the clock at 940 the wait is 61 s. A reset that is past or missing
        // gives 1 s.
        wait = std::chrono::seconds(std::max<std::int64_t>(reset - now, 0) + 1);
      }
      if (!wait &&
          (answer.status == 429 || contains_without_case(answer.body, "secondary rate limit"))) {
        // A secondary limit without a time: a minute, doubling while it lasts.
        wait = std::chrono::minutes(1) * (std::int64_t{1} << std::min(secondary, 10));
      }
      if (wait) {
        // Too long a wait is handed back at once instead of slept through. With
        // max_secondary_waits at 3, three limited answers are waited out and the fourth ends the
        // call as Passing.
        if (*wait > options_.max_rate_limit_wait || secondary >= options_.max_secondary_waits) {
          return std::unexpected(ApiFailure{
              FailureKind::Passing, answer.status,
              described(request, answer.status) + ": rate limited for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait).count()) +
                  " s more"});
        }
        timing_.http.sleep(*wait);
        ++secondary;
        continue;
      }
      // Only a 403 gets here, since a 429 has been given a wait above.
      return *outcome;  // a 403 that is no rate limit: the caller's to classify
    }
    // Covers failed transfers as well as answers with other statuses; the random number is for
    // spreading the delays. No delay means that the outcome is final.
    const auto delay =
        http::retry_delay(options_.retry, retry, outcome, timing_.http.unit_random());
    if (delay) {
      timing_.http.sleep(*delay);
      ++retry;
      continue;
    }
    if (!outcome) return std::unexpected(transport_failure(outcome.error()));
    return std::move(*outcome);
  }
}

// The shared end of creating and updating. The request is copied into send because its method and
// URL are still needed for the messages of a failure.
std::expected<Comment, ApiFailure> Client::send_comment(http::Request request,
                                                        long expected_status) {
  auto answer = send(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != expected_status) return std::unexpected(classify(request, *answer));
  auto comment = parse_comment(answer->body);
  if (!comment) return std::unexpected(parse_failure(request, comment.error()));
  return std::move(*comment);
}

std::expected<Comment, ApiFailure> Client::create_comment(std::int64_t issue_number,
                                                          std::string_view body) {
  // GitHub answers a created comment with 201, an edited one with 200; any other status goes to
  // classify.
  return send_comment({"POST",
                       repo_url() + "/issues/" + std::to_string(issue_number) + "/comments",
                       {},
                       comment_request_body(body)},
                      201);
}

std::expected<Comment, ApiFailure> Client::update_comment(std::int64_t comment_id,
                                                          std::string_view body) {
  return send_comment({"PATCH",
                       repo_url() + "/issues/comments/" + std::to_string(comment_id),
                       {},
                       comment_request_body(body)},
                      200);
}

std::expected<std::string, ApiFailure> Client::own_login() {
  // Only a success is remembered, so a failed attempt is asked again at the next call.
  if (own_login_) return *own_login_;
  const http::Request request{"GET", options_.api_base + "/user", {}, {}};
  auto answer = send(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) return std::unexpected(classify(request, *answer));
  simdjson::dom::parser parser;
  // simdjson reads somewhat past the end of its input, so the body is copied into a buffer with
  // padding.
  const simdjson::padded_string padded(answer->body);
  simdjson::dom::element root;
  std::string_view login;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS ||
      root["login"].get_string().get(login) != simdjson::SUCCESS || login.empty()) {
    return std::unexpected(parse_failure(request, "a user without a login"));
  }
  // login points into the parser's memory, which ends with this function, so it is copied.
  own_login_ = std::string(login);
  return *own_login_;
}

// Collects all pages into one list. A failure on a later page discards the earlier ones, so a
// caller never takes a partial list for the whole. Without since and etag it reads every comment
// of the issue.
std::expected<CommentPages, ApiFailure> Client::list_comments(
    std::int64_t issue_number, const std::optional<std::string>& since,
    const std::optional<std::string>& etag) {
  std::vector<std::pair<std::string_view, std::string_view>> query{{"per_page", "100"}};
  if (since) query.emplace_back("since", *since);
  std::string url = repo_url() + "/issues/" + std::to_string(issue_number) + "/comments?" +
                    http::form_encode(query);
  CommentPages pages;
  bool first = true;
  while (true) {
    http::Request request{"GET", url, {}, {}};
    // The etag belongs to the first page's URL, so it is sent with that request only, and only
    // there can a 304 mean that nothing changed.
    if (first && etag) request.headers.push_back({"If-None-Match", *etag});
    auto answer = send(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (first && answer->status == 304) {
      pages.not_modified = true;
      // The caller's etag is still valid and is handed back, with the comments left empty.
      pages.etag = etag;
      return pages;
    }
    if (answer->status != 200) return std::unexpected(classify(request, *answer));
    auto page = parse_comments(answer->body);
    if (!page) return std::unexpected(parse_failure(request, page.error()));
    if (first) {
      // The first page's validator stands for the listing, matching the request that will send it
      // next time.
      if (const auto tag = answer->header("ETag")) pages.etag = std::string(*tag);
    }
    std::move(page->begin(), page->end(), std::back_inserter(pages.comments));
    first = false;
    const auto next = next_page_url(answer->header("Link").value_or(""));
    if (!next) return pages;
    // The token goes with every page: a next link elsewhere than the API is not followed.
    if (!next->starts_with(options_.api_base + "/")) {
      return std::unexpected(ApiFailure{
          FailureKind::Permanent, answer->status,
          "GET " + url + ": the next page lies outside " + options_.api_base + ", not followed"});
    }
    url = *next;
  }
}

// The callback holds references to store and client, so both must outlive it. now supplies the
// time passed along with each recorded comment; when it is empty, the system clock in seconds
// since the epoch is used.
EditWriter note_writer(const db::sqlite::SqliteStore& store, Client& client,
                       std::function<std::int64_t()> now) {
  if (!now) {
    now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return [&store, &client, now](const db::sqlite::PendingEdit& edit) -> WriteResult {
    // A failing store would fail the other edits as well, so it stops the run.
    const auto store_failed = [](const StoreError& error) {
      std::ostringstream text;
      text << "the store failed: " << error;
      return WriteResult{WriteStatus::StopRun, text.str()};
    };
    const auto api_failed = [](const ApiFailure& failure) {
      switch (failure.kind) {
        case FailureKind::Passing: return WriteResult{WriteStatus::Retry, failure.message};
        case FailureKind::Permanent: return WriteResult{WriteStatus::Permanent, failure.message};
        // Leaves the switch for the return below, which also takes a value outside the enum.
        case FailureKind::WholeRun: break;
      }
      return WriteResult{WriteStatus::StopRun, failure.message};
    };

    // An unreadable payload will not improve with time, so the edit fails for good. The message
    // quotes at most 80 bytes of it.
    const auto notes = db::sqlite::detail::read_note_payload(edit.payload);
    if (!notes) {
      return {WriteStatus::Permanent, "the payload of edit " + std::to_string(edit.id) +
                                          " lists no notes: " + edit.payload.substr(0, 80)};
    }
    const auto issue = store.read_card_issue_number(edit.entity_id);
    if (!issue) return store_failed(issue.error());
    // The read itself worked, but the card has no issue to comment on.
    if (!*issue) {
      return {WriteStatus::Permanent, "card " + edit.entity_id + " has no GitHub issue number"};
    }

    // The issue's comments by the note their mark names, read once, when a post's earlier try
    // may have reached GitHub.
    std::optional<std::map<std::int64_t, Comment>> marked;
    const auto find_marked =
        [&](std::int64_t note_id) -> std::expected<std::optional<Comment>, ApiFailure> {
      // Filled at the first note that needs it and shared by the remaining notes of this edit. The
      // next edit starts with an empty one.
      if (!marked) {
        auto login = client.own_login();
        if (!login) {
          // Whose comments are ours is the run's question, not this edit's: any failure to
          // answer it stops the run without charging the edit.
          ApiFailure failure = std::move(login.error());
          failure.kind = FailureKind::WholeRun;
          return std::unexpected(std::move(failure));
        }
        auto pages = client.list_comments(**issue, std::nullopt, std::nullopt);
        if (!pages) return std::unexpected(std::move(pages.error()));
        // Set only after both requests succeeded, so a failure is not mistaken for an issue
        // without comments.
        marked.emplace();
        for (Comment& comment : pages->comments) {
          const SplitBody split = split_comment_body(comment.body);
          // The mark alone proves nothing, because anyone can copy it into a comment; the card and
          // the author must match too.
          if (split.mark && split.mark->card_id == edit.entity_id && comment.author == *login) {
            // emplace keeps the first entry, so of two comments marked for the same note the one
            // listed earlier is used.
            marked->emplace(split.mark->note_id, std::move(comment));
          }
        }
      }
      const auto found = marked->find(note_id);
      if (found == marked->end()) return std::optional<Comment>{};
      return std::optional<Comment>{found->second};
    };

    // Notes go out one at a time and the first failure ends the edit. What was recorded before it
    // stays, so a repeat finds those comments through their links.
    for (const auto& note : *notes) {
      const std::string body = comment_body(note.content, edit.entity_id, note.note_id);
      auto link = store.read_note_comment_link(note.note_id);
      if (!link) return store_failed(link.error());
      std::optional<Comment> existing;
      std::optional<std::string> existing_body;
      if (*link && (*link)->comment_id) {
        // The stored body stands in for GitHub's, which saves a request when nothing changed. A
        // body that was never stored counts as empty text.
        existing = Comment{*(*link)->comment_id, (*link)->body.value_or(""), "", "", ""};
      } else if (*link) {
        // A post was begun and its answer never recorded: it may be on GitHub already.
        auto found = find_marked(note.note_id);
        if (!found) return api_failed(found.error());
        existing = std::move(*found);
      }
      std::expected<Comment, ApiFailure> written = Comment{};
      // Nothing to send. A comment found by its mark still lacks its id in the store, so that is
      // recorded first; existing is only set when there is a link, which makes the dereference
      // below valid.
      if (existing && existing->body == body) {
        written = std::move(*existing);
        if (!(*link)->comment_id) {
          if (auto recorded = store.record_note_comment(note.note_id, written->id, written->body,
                                                        written->updated_at, now());
              !recorded) {
            return store_failed(recorded.error());
          }
        }
        continue;
      }
      if (existing) {
        written = client.update_comment(existing->id, body);
      } else {
        // Must come before the request: if the run dies between the post and the recording, the
        // link without a comment id tells the next try to look for the comment instead of posting
        // it twice.
        if (auto begun = store.begin_note_comment_post(note.note_id); !begun) {
          return store_failed(begun.error());
        }
        written = client.create_comment(**issue, body);
      }
      if (!written) return api_failed(written.error());
      // Records the id, text and time that GitHub answered with, which the next write of this note
      // compares against.
      if (auto recorded = store.record_note_comment(note.note_id, written->id, written->body,
                                                    written->updated_at, now());
          !recorded) {
        return store_failed(recorded.error());
      }
    }
    return {};
  };
}

// Stops at the first store error, and at any GitHub failure that is not Permanent, naming the
// card. Cards handled before that have already been applied to the store.
std::expected<PullReport, PullError> pull_notes(const db::sqlite::SqliteStore& store,
                                                Client& client) {
  auto cards = store.read_cards_with_issues();
  if (!cards) {
    std::ostringstream text;
    text << "the store failed: " << cards.error();
    return std::unexpected(PullError{std::nullopt, cards.error(), text.str(), ""});
  }
  const std::string repository = client.repository().full_name();
  PullReport report;
  std::optional<std::string> login;
  for (const auto& [card_id, issue] : *cards) {
    // Asked inside the loop, so a store without linked cards causes no request at all.
    if (!login) {
      auto asked = client.own_login();
      if (!asked) {
        return std::unexpected(
            PullError{asked.error(), std::nullopt, asked.error().message, card_id});
      }
      login = std::move(*asked);
    }
    const auto store_failed = [&](const StoreError& error) {
      std::ostringstream text;
      text << "the store failed: " << error;
      return std::unexpected(PullError{std::nullopt, error, text.str(), card_id});
    };
    auto cursor = store.read_comment_cursor(repository, issue);
    if (!cursor) return store_failed(cursor.error());
    auto pages = client.list_comments(issue, cursor->since, cursor->etag);
    if (!pages) {
      // A Permanent failure, such as a deleted issue, concerns this card alone: it is counted and
      // the others go on. Its cursor stays as it was.
      if (pages.error().kind == FailureKind::Permanent) {
        ++report.skipped;
        continue;
      }
      return std::unexpected(
          PullError{pages.error(), std::nullopt, pages.error().message, card_id});
    }
    // Counts each issue that answered, the unchanged ones included.
    ++report.issues;
    if (pages->not_modified) {
      ++report.issues_unchanged;
      continue;
    }
    std::vector<db::sqlite::IssueCommentNote> notes;
    // Starts from the old cursor, so a listing without comments keeps its since.
    db::sqlite::CommentCursor next = *cursor;
    for (const Comment& comment : pages->comments) {
      SplitBody split = split_comment_body(comment.body);
      std::optional<std::int64_t> own;
      if (split.mark && split.mark->card_id == card_id && comment.author == *login) {
        own = split.mark->note_id;
      }
      // Anyone else's comment is their note as they wrote it, a copied mark and all.
      notes.push_back({comment.id, own, comment.created_at, comment.updated_at,
                       own ? std::move(split.content) : comment.body, comment.body,
                       comment.author});
      // Keeps the latest time seen, whatever the order of the comments. GitHub's timestamps share
      // one fixed UTC format, so comparing them as text orders them by time.
      if (!next.since || comment.updated_at > *next.since) next.since = comment.updated_at;
    }
    // The validator belongs to the URL it answered; a moved `since` makes another URL.
    next.etag = next.since == cursor->since ? pages->etag : std::nullopt;
    // The notes and the new cursor go to the store in one call, made only after the whole listing
    // was read.
    auto applied = store.apply_issue_comments(card_id, repository, issue, notes, next);
    if (!applied) return store_failed(applied.error());
    report.added += applied->added;
    report.updated += applied->updated;
    report.matched += applied->matched;
  }
  return report;
}

std::ostream& operator<<(std::ostream& out, FailureKind kind) {
  switch (kind) {
    case FailureKind::Passing: return out << "Passing";
    case FailureKind::Permanent: return out << "Permanent";
    case FailureKind::WholeRun: return out << "WholeRun";
  }
  // Reached only by a value outside the enum, printed by its number.
  return out << "FailureKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const ApiFailure& failure) {
  service::detail::DebugStruct(out, "ApiFailure")
      .field("kind", failure.kind)
      .field("status", failure.status)
      .field("message", failure.message);
  return out;
}

// The stored ApiFailure or StoreError is not printed separately, since pull_notes has already put
// its text into message.
std::ostream& operator<<(std::ostream& out, const PullError& error) {
  return out << "PullError { card_id: \"" << error.card_id << "\", message: \"" << error.message
             << "\" }";
}

std::ostream& operator<<(std::ostream& out, const PullReport& report) {
  service::detail::DebugStruct(out, "PullReport")
      .field("issues", report.issues)
      .field("issues_unchanged", report.issues_unchanged)
      .field("added", report.added)
      .field("updated", report.updated)
      .field("matched", report.matched)
      .field("skipped", report.skipped);
  return out;
}

}  // namespace service::sync::github
