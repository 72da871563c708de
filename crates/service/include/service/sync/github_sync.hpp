// A card's notes and the comments of its GitHub issue, both ways: the writer that the flusher
// calls for a card's SaveNote edit (one comment per note, however often a run dies or retries),
// and the read that brings the issues' comments back as notes with their authors.
//
//   github::Client client({.api_base = "https://api.github.com", .repository = repo,
//                          .token = token}, github::Timing::system());
//   sync::PendingEditFlusher flusher(store, {.lock_path = sync::flush_lock_path(path)});
//   flusher.register_writer("card", "SaveNote", github::note_writer(store, client));
//   auto flushed = flusher.run();
//   auto pulled = github::pull_notes(store, client);
//
// Requests follow GitHub's REST rules: `Authorization: Bearer`, X-GitHub-Api-Version pinned,
// pages by the `Link` header's rel="next" (never by counting), the primary limit waited out to
// `x-ratelimit-reset`, a secondary limit to its `retry-after` or at least a minute, growing,
// and reads sent with `If-None-Match` so that an unchanged issue costs no quota.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/net/http.hpp"
#include "service/sync/github_notes.hpp"
#include "service/sync/pending_edit_flusher.hpp"

namespace service::sync::github {

// How a failed request bears on the edit and on the run.
enum class FailureKind {
  Passing,    // a time-out, 5xx, a rate limit not waited out: worth a retry later
  Permanent,  // 403 without a rate limit, 404, 410, 422: no retry mends it
  WholeRun,   // the token refused (401), the host unreachable, TLS refused: nothing can go on
};

std::ostream& operator<<(std::ostream& out, FailureKind kind);

struct ApiFailure {
  FailureKind kind = FailureKind::Passing;
  long status = 0;      // the HTTP status, 0 when no answer came
  std::string message;  // never holds the token

  bool operator==(const ApiFailure&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ApiFailure& failure);

struct ClientOptions {
  std::string api_base = "https://api.github.com";
  Repository repository;
  std::string token;  // sent as `Authorization: Bearer`; never shown
  net::http::ClientOptions http{};
  net::http::RetryPolicy retry{};
  // A rate limit that asks for a longer wait is not waited for: the request fails as Passing.
  std::chrono::seconds max_rate_limit_wait{std::chrono::hours(1)};
  // Secondary limits in a row before a request gives up.
  int max_secondary_waits = 6;
};

// The HTTP layer's clock, sleep and random source, and the wall clock that `x-ratelimit-reset`
// (Unix seconds) is read against.
struct Timing {
  net::http::Timing http;
  std::function<std::chrono::system_clock::time_point()> wall;

  [[nodiscard]] static Timing system(const std::atomic<bool>* cancel = nullptr);
};

// The comments of an issue from one read.
struct CommentPages {
  bool not_modified = false;  // 304: the issue's comments are as the validator saw them
  std::vector<Comment> comments;
  std::optional<std::string> etag;  // of the first page

  bool operator==(const CommentPages&) const = default;
};

// GitHub's REST API for one repository's issue comments. Not for two threads at once.
class Client {
 public:
  Client(ClientOptions options, Timing timing);

  [[nodiscard]] std::expected<Comment, ApiFailure> create_comment(std::int64_t issue_number,
                                                                  std::string_view body);
  [[nodiscard]] std::expected<Comment, ApiFailure> update_comment(std::int64_t comment_id,
                                                                  std::string_view body);
  // Every page of the issue's comments updated at or after `since` (all without it). With
  // `etag`, the first page is asked for only if it changed.
  [[nodiscard]] std::expected<CommentPages, ApiFailure> list_comments(
      std::int64_t issue_number, const std::optional<std::string>& since,
      const std::optional<std::string>& etag);

  // The login of the token's user (GET /user), asked once: only its comments can be ours, so a
  // mark copied into someone else's comment is never taken for one of our posts.
  [[nodiscard]] std::expected<std::string, ApiFailure> own_login();

  [[nodiscard]] const Repository& repository() const noexcept { return options_.repository; }
  // Requests sent, retries and rate-limit waits included.
  [[nodiscard]] std::int64_t requests_sent() const noexcept { return requests_sent_; }

 private:
  [[nodiscard]] std::expected<net::http::Response, ApiFailure> send(net::http::Request request);
  // A request answered by one comment, with `expected_status` on success.
  [[nodiscard]] std::expected<Comment, ApiFailure> send_comment(net::http::Request request,
                                                                long expected_status);
  [[nodiscard]] std::string repo_url() const;

  ClientOptions options_;
  Timing timing_;
  net::http::Client http_;
  std::optional<std::string> own_login_;
  std::int64_t requests_sent_ = 0;
};

// The writer of a card's SaveNote edits: each note of the payload becomes one comment on the
// card's issue, or updates the comment it already has. A post whose earlier try may have
// reached GitHub (its start was recorded, its answer not) is preceded by a search of the
// issue's comments, the token user's own, for the note's mark. `now` gives Unix seconds for the
// notes' synced_at.
[[nodiscard]] EditWriter note_writer(const db::sqlite::SqliteStore& store, Client& client,
                                     std::function<std::int64_t()> now = {});

struct PullReport {
  std::int64_t issues = 0;            // issues read
  std::int64_t issues_unchanged = 0;  // of them, answered 304
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::int64_t matched = 0;
  std::int64_t skipped = 0;  // issues gone (404, 410) or refused (403)

  bool operator==(const PullReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PullReport& report);

// What stopped a pull: GitHub's answer, or the store.
struct PullError {
  std::optional<ApiFailure> api;
  std::optional<db::sqlite::StoreError> store;
  std::string message;
  std::string card_id;  // the card whose issue was being read

  bool operator==(const PullError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PullError& error);

// Reads the comments of every card's issue into its notes, asking each issue only for what
// changed since the last read. An issue that is gone (404, 410) or refused (403) is skipped
// and counted in `skipped`; a failure of the whole run stops it.
[[nodiscard]] std::expected<PullReport, PullError> pull_notes(const db::sqlite::SqliteStore& store,
                                                              Client& client);

}  // namespace service::sync::github
