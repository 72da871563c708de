#include "fake_github.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

namespace service::test {
namespace {

// Gives a fixed-width UTC text, so that comparing two results as strings orders them by time: 0
// becomes 1970-01-01T00:00:00Z, and one second more sorts after it.
std::string utc(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// `base` ends in "/issues", so the url built here has the path that the PATCH route of handle()
// accepts.
nlohmann::json to_json(const FakeComment& comment, const std::string& base) {
  return {{"id", comment.id},
          {"node_id", "IC_" + std::to_string(comment.id)},
          {"url", base + "/comments/" + std::to_string(comment.id)},
          {"body", comment.body},
          {"user", {{"login", comment.login}, {"id", 1}, {"type", "User"}}},
          {"created_at", comment.created_at},
          {"updated_at", comment.updated_at},
          {"author_association", "OWNER"}};
}

void answer_json(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

}  // namespace

FakeGitHub::FakeGitHub(std::string owner, std::string repo, std::string token)
    : owner_(std::move(owner)), repo_(std::move(repo)), token_(std::move(token)) {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // Without it an answer's header and body writes meet the client's delayed ACK: 40 ms each.
  server_.routes().set_tcp_nodelay(true);
  // One catch-all pattern per method: handle() does the routing itself, so that unknown paths are
  // counted and checked like the others.
  server_.routes().Get(".*", handler);
  server_.routes().Post(".*", handler);
  server_.routes().Patch(".*", handler);
}

FakeGitHub::~FakeGitHub() {
  {
    // The flag is set and the waiters woken before the server stops, because a held POST would
    // otherwise never return. The lock is dropped first, since a woken handler needs the mutex to
    // finish.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  server_.stop();
}

void FakeGitHub::start() {
  server_.start();
}

void FakeGitHub::add_issue(std::int64_t number) {
  const std::lock_guard lock(mutex_);
  // Indexing creates an empty issue; one that already exists keeps its comments.
  issues_[number];
}

// Stores a comment directly, without a request, so posts_stored() does not count it. Ids come from
// one counter shared by all issues, which keeps each issue's list in ascending id order. An issue
// that was not added first makes at() throw.
std::int64_t FakeGitHub::add_comment(std::int64_t issue, const std::string& body,
                                     const std::string& login) {
  const std::lock_guard lock(mutex_);
  const std::string at = next_time();
  issues_.at(issue).push_back({++next_id_, body, login, at, at});
  return next_id_;
}

void FakeGitHub::edit_comment(std::int64_t id, const std::string& body) {
  const std::lock_guard lock(mutex_);
  for (auto& [number, comments] : issues_) {
    for (FakeComment& comment : comments) {
      if (comment.id == id) {
        comment.body = body;
        comment.updated_at = next_time();
        return;
      }
    }
  }
  throw std::logic_error("no comment " + std::to_string(id));
}

// Answers are used in the order they were queued, each for one request.
void FakeGitHub::script(ScriptedAnswer answer) {
  const std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void FakeGitHub::hold_posts(bool hold) {
  {
    const std::lock_guard lock(mutex_);
    hold_posts_ = hold;
  }
  released_.notify_all();
}

void FakeGitHub::release() {
  hold_posts(false);
}

// Sets the number of answers still to be lost; it does not add to an earlier count.
void FakeGitHub::lose_post_answers(int count) {
  const std::lock_guard lock(mutex_);
  lose_answers_ = count;
}

std::int64_t FakeGitHub::posts_stored() const {
  const std::lock_guard lock(mutex_);
  return posts_;
}

std::int64_t FakeGitHub::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::int64_t FakeGitHub::not_modified_answers() const {
  const std::lock_guard lock(mutex_);
  return not_modified_;
}

std::vector<std::string> FakeGitHub::protocol_faults() const {
  const std::lock_guard lock(mutex_);
  return protocol_faults_;
}

std::vector<FakeComment> FakeGitHub::comments(std::int64_t issue) const {
  const std::lock_guard lock(mutex_);
  const auto found = issues_.find(issue);
  return found == issues_.end() ? std::vector<FakeComment>{} : found->second;
}

std::size_t FakeGitHub::comment_count() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [number, comments] : issues_) count += comments.size();
  return count;
}

// The caller must hold the mutex. Each call moves the clock by one second, so no two writes share
// a timestamp.
std::string FakeGitHub::next_time() {
  return utc(++clock_);
}

// Holds the mutex for the whole request, so requests are served one at a time; only the wait of a
// held POST lets others in.
void FakeGitHub::handle(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(mutex_);
  ++requests_;
  response.set_header("x-ratelimit-limit", "5000");
  response.set_header("x-ratelimit-remaining", "4999");
  response.set_header("x-ratelimit-reset", std::to_string(clock_ + 3600));
  response.set_header("x-ratelimit-resource", "core");
  // Comes before the script, so a request with a wrong token does not use up a scripted answer.
  if (request.get_header_value("Authorization") != "Bearer " + token_) {
    answer_json(response, 401, {{"message", "Bad credentials"}, {"status", "401"}});
    return;
  }
  // The fault is only recorded; the request is still answered as usual, and the test reads the
  // list afterwards.
  if (request.get_header_value("X-GitHub-Api-Version") != api_version ||
      request.get_header_value("Accept") != "application/vnd.github+json") {
    protocol_faults_.push_back(request.method + " " + request.path);
  }
  // Only the front of the queue is looked at: an answer meant for PATCH stays there while GETs are
  // served normally, and holds back those queued behind it. An empty method fits any request.
  if (!script_.empty() &&
      (script_.front().method.empty() || script_.front().method == request.method)) {
    const ScriptedAnswer scripted = script_.front();
    script_.pop_front();
    for (const auto& [name, value] : scripted.headers) response.set_header(name, value);
    response.status = scripted.status;
    response.set_content(scripted.body, "application/json; charset=utf-8");
    return;
  }

  if (request.path == "/user" && request.method == "GET") {
    answer_json(response, 200, {{"login", user_login}, {"id", 1}, {"type", "User"}});
    return;
  }
  const std::string repo = "/repos/" + owner_ + "/" + repo_;
  static const std::regex issue_comments("/issues/([0-9]+)/comments");
  static const std::regex one_comment("/issues/comments/([0-9]+)");
  std::smatch match;
  const std::string rest =
      request.path.starts_with(repo) ? request.path.substr(repo.size()) : std::string();
  const nlohmann::json not_found = {{"message", "Not Found"}, {"status", "404"}};

  if (std::regex_match(rest, match, one_comment) && request.method == "PATCH") {
    const std::int64_t id = std::stoll(match[1]);
    // Parsing without exceptions turns malformed JSON into a discarded value, which gets the 422
    // below.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("body") || !body["body"].is_string()) {
      answer_json(response, 422, {{"message", "Validation Failed"}});
      return;
    }
    for (auto& [number, comments] : issues_) {
      for (FakeComment& comment : comments) {
        if (comment.id != id) continue;
        comment.body = body["body"].get<std::string>();
        comment.updated_at = next_time();
        answer_json(response, 200, to_json(comment, server_.base_url() + repo + "/issues"));
        return;
      }
    }
    answer_json(response, 404, not_found);
    return;
  }
  if (!std::regex_match(rest, match, issue_comments)) {
    answer_json(response, 404, not_found);
    return;
  }
  const std::int64_t number = std::stoll(match[1]);
  const auto issue = issues_.find(number);
  if (issue == issues_.end()) {
    answer_json(response, 404, not_found);
    return;
  }
  if (request.method == "POST") {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("body") || !body["body"].is_string()) {
      answer_json(response, 422, {{"message", "Validation Failed"}});
      return;
    }
    const std::string at = next_time();
    issue->second.push_back({++next_id_, body["body"].get<std::string>(), user_login, at, at});
    ++posts_;
    // Built before the wait, which frees the mutex: meanwhile another POST may grow the vector and
    // move its elements, so no reference into it may be kept.
    const nlohmann::json created =
        to_json(issue->second.back(), server_.base_url() + repo + "/issues");
    // The comment is already stored here, so other requests can list it while its author still
    // waits for the answer.
    released_.wait(lock, [this] { return !hold_posts_ || stopping_; });
    // The client sees a failure although the comment exists; a blind retry would store a second
    // one.
    if (lose_answers_ > 0) {
      --lose_answers_;
      answer_json(response, 502, {{"message", "Bad Gateway"}});
      return;
    }
    response.set_header("Location", created["url"].get<std::string>());
    answer_json(response, 201, created);
    return;
  }
  // GET: comments updated at or after `since`, by ascending id, a page at a time.
  const std::string since = request.has_param("since") ? request.get_param_value("since") : "";
  std::size_t per_page = 30;
  if (request.has_param("per_page")) {
    per_page = std::clamp<std::size_t>(std::stoul(request.get_param_value("per_page")), 1, 100);
  }
  const std::size_t page =
      request.has_param("page")
          ? std::max<std::size_t>(std::stoul(request.get_param_value("page")), 1)
          : 1;
  std::vector<const FakeComment*> matching;
  for (const FakeComment& comment : issue->second) {
    // The comparison is on text and includes the given second itself, so a client asking from its
    // last seen timestamp gets that comment again.
    if (since.empty() || comment.updated_at >= since) matching.push_back(&comment);
  }
  nlohmann::json list = nlohmann::json::array();
  // With 70 matches and 30 per page, page 3 covers indexes 60 to 69; page 4 starts at 90 and
  // yields an empty list.
  for (std::size_t i = (page - 1) * per_page; i < std::min(matching.size(), page * per_page); ++i) {
    list.push_back(to_json(*matching[i], server_.base_url() + repo + "/issues"));
  }
  const std::string text = list.dump();
  // Derived from the page's JSON, so the same content gives the same tag and an edit, which
  // changes body and timestamp, gives a new one.
  const std::string etag = "W/\"" + std::to_string(std::hash<std::string>{}(text)) + "\"";
  if (request.get_header_value("If-None-Match") == etag) {
    ++not_modified_;
    response.status = 304;
    response.set_header("ETag", etag);
    return;
  }
  // Rounds up: 70 matches at 30 per page give 99 / 30 = 3. No matches still count as one page.
  const std::size_t last = std::max<std::size_t>((matching.size() + per_page - 1) / per_page, 1);
  const auto page_url = [&](std::size_t n) {
    std::string url = server_.base_url() + repo + "/issues/" + std::to_string(number) +
                      "/comments?per_page=" + std::to_string(per_page) +
                      "&page=" + std::to_string(n);
    // Carried along so that following the links keeps the same filter.
    if (!since.empty()) url += "&since=" + since;
    return "<" + url + ">";
  };
  // Page 2 of 3 gets all four links, page 1 only next and last; a single page gets no Link header.
  std::vector<std::string> links;
  if (page > 1) links.push_back(page_url(page - 1) + "; rel=\"prev\"");
  if (page < last) links.push_back(page_url(page + 1) + "; rel=\"next\"");
  if (page < last) links.push_back(page_url(last) + "; rel=\"last\"");
  if (page > 1) links.push_back(page_url(1) + "; rel=\"first\"");
  if (!links.empty()) {
    std::string header;
    for (const std::string& link : links) header += (header.empty() ? "" : ", ") + link;
    response.set_header("Link", header);
  }
  response.set_header("ETag", etag);
  response.status = 200;
  response.set_content(text, "application/json; charset=utf-8");
}

}  // namespace service::test
