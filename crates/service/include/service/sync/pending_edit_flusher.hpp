// The component that writes the pending-edit queue out: it takes the active edits whose
// back-off ran out, oldest first, hands each to the writer registered for its (entity type,
// edit type), and removes it, schedules its retry or parks it as dormant by what the writer
// answered.
//
//   sync::PendingEditFlusher flusher(store, {.lock_path = "/var/lib/service/store.db.flush-lock"});
//   flusher.register_writer("card", "SaveNote", [&](const PendingEdit& edit) { ... });
//   auto report = flusher.run();  // std::expected<FlushReport, FlushError>
//
// A run killed at any moment loses no edit: an edit leaves the queue only after its writer
// reported success, and only when it is still the same row.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite.hpp"

namespace service::sync {

// What a writer made of one edit.
enum class WriteStatus {
  Written,    // the outside system has it: the edit is removed
  Retry,      // a passing failure (a time-out, 5xx, a rate limit not waited out): retried later
  Permanent,  // no retry can mend it (no issue number, 404, 422, 401/403 without a rate limit)
  StopRun,    // the whole run cannot go on (no token, host unreachable): nothing is charged
};

std::ostream& operator<<(std::ostream& out, WriteStatus status);

struct WriteResult {
  WriteStatus status = WriteStatus::Written;
  std::string reason;  // for every status but Written: what went wrong, shown by `status`

  bool operator==(const WriteResult&) const = default;
};

// Called with the edit as it was taken, before this attempt was marked on its row: a
// `last_attempted_at` there means an earlier attempt may have reached the outside system.
using EditWriter = std::function<WriteResult(const db::sqlite::PendingEdit&)>;

// Exponential back-off with full jitter: after the n-th failure the next attempt waits a
// uniformly drawn time between 0 and min(cap, base * 2^(n-1)). With the defaults the ceilings
// of the 14 waits before dormancy add up to about two days, so an edit goes dormant after
// about a day on average.
struct BackoffPolicy {
  std::chrono::seconds base{60};
  std::chrono::seconds cap{std::chrono::hours(8)};

  [[nodiscard]] std::chrono::seconds ceiling(std::int64_t failures) const noexcept;
  bool operator==(const BackoffPolicy&) const = default;
};

struct FlusherOptions {
  // Where the run's lock lives; one flusher at a time holds it. Absent: no lock (an in-memory
  // store, which no other process can reach).
  std::optional<std::filesystem::path> lock_path;
  std::function<std::chrono::system_clock::time_point()> clock;  // default: the system clock
  // A uniform draw from [0, upper]; default: the operating system's random source.
  std::function<std::uint64_t(std::uint64_t upper)> jitter;
  BackoffPolicy backoff;
  std::int64_t batch = 200;  // edits read from the queue at a time
};

struct FlushReport {
  std::int64_t written = 0;
  std::int64_t retried = 0;            // passing failures, still active
  std::int64_t made_dormant = 0;       // permanent failures and edits that reached 15 retries
  std::int64_t superseded = 0;         // written, but replaced meanwhile by a newer edit that stays
  std::int64_t unhandled = 0;          // no writer registered for their kind; left as they are
  std::optional<std::string> stopped;  // why the run stopped early

  bool operator==(const FlushReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FlushReport& report);

enum class FlushErrorKind {
  AlreadyRunning,  // another flusher holds the lock of this store
  LockFailed,      // the lock file could not be opened
  Store,           // the store failed; what ran before stays as it was
};

struct FlushError {
  FlushErrorKind kind = FlushErrorKind::Store;
  std::string message;
  std::optional<db::sqlite::StoreError> store_error;

  bool operator==(const FlushError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FlushError& error);

// The lock file that `open_file(path)`'s store is flushed under.
[[nodiscard]] std::filesystem::path flush_lock_path(const std::filesystem::path& store_path);

class PendingEditFlusher {
 public:
  explicit PendingEditFlusher(const db::sqlite::SqliteStore& store, FlusherOptions options = {});

  // A later registration for the same kind replaces the earlier one.
  void register_writer(std::string entity_type, std::string edit_type, EditWriter writer);

  // One pass over the queue: every edit due when it is reached is tried once, newer edits
  // queued during the run included.
  [[nodiscard]] std::expected<FlushReport, FlushError> run();

 private:
  struct Registered {
    std::string entity_type;
    std::string edit_type;
    EditWriter writer;
  };

  [[nodiscard]] std::int64_t now() const;

  const db::sqlite::SqliteStore& store_;
  FlusherOptions options_;
  std::vector<Registered> writers_;
};

}  // namespace service::sync
