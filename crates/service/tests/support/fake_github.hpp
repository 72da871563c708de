// A loopback GitHub for tests: the REST API's issue comments (create, update, list with `Link`
// pagination, `since` and ETags) on the HTTPS test server, answering as GitHub's public REST
// reference documents, with scripted failures (5xx, rate limits, 401, 404) and a hold on the
// answer of a post, for a client killed between GitHub's write and its own record of it.
//
//   test::FakeGitHub github("octo", "repo", "secret-token");
//   github.add_issue(7);
//   github.start();
//   ... client at github.base_url(), CA github.ca_file() ...
//   EXPECT_EQ(github.comments(7).size(), 1u);
//
// Handlers run on the server's threads; every member takes the fake's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "https_test_server.hpp"

namespace service::test {

struct FakeComment {
  std::int64_t id = 0;
  std::string body;
  std::string login;
  std::string created_at;
  std::string updated_at;
};

// An answer given in place of the real one, to the next request that matches.
struct ScriptedAnswer {
  std::string method;  // "POST", "GET", "PATCH", or "" for any
  int status = 503;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body = R"({"message":"Service Unavailable"})";
};

class FakeGitHub {
 public:
  FakeGitHub(std::string owner, std::string repo, std::string token);
  ~FakeGitHub();

  void add_issue(std::int64_t number);
  // A comment made on GitHub by someone else; returns its id.
  std::int64_t add_comment(std::int64_t issue, const std::string& body, const std::string& login);
  // An edit on GitHub: a new body and a later updated_at.
  void edit_comment(std::int64_t id, const std::string& body);
  void script(ScriptedAnswer answer);
  // After each post is stored, its answer waits until release() (a client killed meanwhile
  // never hears it). posts_stored() counts the posts GitHub has.
  void hold_posts(bool hold);
  // The next `count` posts are stored and then answered 502, as a connection lost after GitHub
  // took the write.
  void lose_post_answers(int count);
  void release();
  [[nodiscard]] std::int64_t posts_stored() const;
  [[nodiscard]] std::int64_t requests() const;
  [[nodiscard]] std::int64_t not_modified_answers() const;
  // Requests that lacked the token, the version header or the JSON media type.
  [[nodiscard]] std::vector<std::string> protocol_faults() const;

  [[nodiscard]] std::vector<FakeComment> comments(std::int64_t issue) const;
  [[nodiscard]] std::size_t comment_count() const;

  void start();
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] std::filesystem::path ca_file() const { return server_.ca_file(); }

  std::string user_login = "service-bot";  // the token's user, author of what it posts
  std::string api_version = "2026-03-10";

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  [[nodiscard]] std::string next_time();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  HttpsTestServer server_;
  std::string owner_;
  std::string repo_;
  std::string token_;
  std::map<std::int64_t, std::vector<FakeComment>> issues_;
  std::deque<ScriptedAnswer> script_;
  std::vector<std::string> protocol_faults_;
  std::int64_t next_id_ = 1000;
  std::int64_t clock_ = 1'775'520'000;
  std::int64_t requests_ = 0;
  std::int64_t not_modified_ = 0;
  std::int64_t posts_ = 0;
  bool hold_posts_ = false;
  int lose_answers_ = 0;
  bool stopping_ = false;
};

}  // namespace service::test
