/*
 * Works through the store's due pending edits in batches and hands each to the writer registered
 * for its entity type and edit type. The writer's status decides whether the row is removed, given
 * a later due time or made dormant, or whether the whole run ends. Writers are registered before
 * run(), which may hold a lock file for its whole length. A store failure ends the run with an
 * error, while a failed write only shows up in the report and the row.
 */
#include "service/sync/pending_edit_flusher.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <ostream>
#include <sstream>

#include "debug_format.hpp"
#include "random.hpp"
#include "sync/flush_lock.hpp"

namespace service::sync {
namespace {

// Only sorts the report: a failure count of 15 from the store is reported as made dormant, 14 as
// retried.
constexpr std::int64_t dormant_after = 15;

// Both ends are included: an upper of 59 gives 0 to 59. The largest value is returned unreduced,
// because upper + 1 would wrap to 0 and the modulo would divide by zero.
std::uint64_t random_up_to(std::uint64_t upper) {
  std::array<std::byte, 8> bytes{};
  service::detail::fill_random(bytes);
  std::uint64_t value = 0;
  for (const std::byte b : bytes) value = (value << 8) | static_cast<std::uint64_t>(b);
  // The bias of a plain modulo is below 2^-40 for any wait in seconds: immaterial here.
  return upper == UINT64_MAX ? value : value % (upper + 1);
}

FlushError store_failure(db::sqlite::StoreError error) {
  std::ostringstream text;
  text << "the store failed: " << error;
  return FlushError{FlushErrorKind::Store, text.str(), std::move(error)};
}

}  // namespace

// The first failure waits `base`, each further one twice as long, up to `cap`. With a base of 30 s
// and a cap of 100 s the waits are 30, 60 and 100. The loop stops at the cap, so a large count
// cannot overflow the doubling.
std::chrono::seconds BackoffPolicy::ceiling(std::int64_t failures) const noexcept {
  if (failures <= 0) return std::chrono::seconds{0};
  std::chrono::seconds wait = base;
  for (std::int64_t i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

std::filesystem::path flush_lock_path(const std::filesystem::path& store_path) {
  std::filesystem::path lock = store_path;
  lock += ".flush-lock";
  return lock;
}

PendingEditFlusher::PendingEditFlusher(const db::sqlite::SqliteStore& store, FlusherOptions options)
    : store_(store), options_(std::move(options)) {
  // Calling an empty std::function throws, so both hooks get a default here.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.jitter) options_.jitter = random_up_to;
  // An empty batch is what ends run(), so at least one edit is asked for.
  options_.batch = std::max<std::int64_t>(options_.batch, 1);
}

void PendingEditFlusher::register_writer(std::string entity_type, std::string edit_type,
                                         EditWriter writer) {
  // Keeps one entry per pair of types: registering a pair again replaces its writer.
  for (Registered& entry : writers_) {
    if (entry.entity_type == entity_type && entry.edit_type == edit_type) {
      entry.writer = std::move(writer);
      return;
    }
  }
  writers_.push_back({std::move(entity_type), std::move(edit_type), std::move(writer)});
}

std::int64_t PendingEditFlusher::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
      .count();
}

std::expected<FlushReport, FlushError> PendingEditFlusher::run() {
  std::optional<platform::LockFile> lock;
  if (options_.lock_path) {
    auto taken = detail::take_flush_lock(*options_.lock_path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
  }
  FlushReport report;
  std::int64_t after_id = 0;
  while (true) {
    // `after_id` moves past every edit seen, also those without a writer, which stay unmarked in
    // the store, so the next batch continues behind them.
    auto due = store_.take_due_pending_edits(now(), after_id, options_.batch);
    if (!due) return std::unexpected(store_failure(std::move(due.error())));
    if (due->empty()) return report;
    for (const db::sqlite::PendingEdit& edit : *due) {
      after_id = edit.id;
      const auto registered =
          std::find_if(writers_.begin(), writers_.end(), [&edit](const Registered& entry) {
            return entry.entity_type == edit.entity_type && entry.edit_type == edit.edit_type;
          });
      if (registered == writers_.end()) {
        ++report.unhandled;
        continue;
      }
      // Recorded before the writer is called, so the attempt stands even if the process ends
      // during the write.
      auto marked = store_.mark_pending_edit_attempt(edit.id, now());
      if (!marked) return std::unexpected(store_failure(std::move(marked.error())));
      if (!*marked) continue;  // replaced since it was taken; the newer row comes later

      const WriteResult result = registered->writer(edit);
      switch (result.status) {
        case WriteStatus::Written: {
          auto removed = store_.remove_pending_edit_if_same(edit.id);
          if (!removed) return std::unexpected(store_failure(std::move(removed.error())));
          // When the row is no longer the same, a newer edit took its place during the write; that
          // one stays for a later turn.
          ++(*removed ? report.written : report.superseded);
          break;
        }
        case WriteStatus::Retry: {
          const std::int64_t failures = edit.retry_count + 1;
          const auto ceiling =
              static_cast<std::uint64_t>(options_.backoff.ceiling(failures).count());
          const std::int64_t at = now();
          // The wait is anything from zero to the ceiling. The clamp holds a custom jitter to it
          // as well: with a ceiling of 60, a jitter of 75 still gives at + 60.
          const std::int64_t next =
              at + static_cast<std::int64_t>(std::min(options_.jitter(ceiling), ceiling));
          auto counted = store_.record_pending_edit_failure(edit.id, at, next, result.reason);
          if (!counted) return std::unexpected(store_failure(std::move(counted.error())));
          // Without a count the row was not updated, and neither counter moves.
          if (*counted && **counted >= dormant_after) {
            ++report.made_dormant;
          } else if (*counted) {
            ++report.retried;
          }
          break;
        }
        case WriteStatus::Permanent: {
          auto parked = store_.make_pending_edit_dormant(edit.id, now(), result.reason);
          if (!parked) return std::unexpected(store_failure(std::move(parked.error())));
          if (*parked) ++report.made_dormant;
          break;
        }
        // Still a successful return: the reason is in the report, no failure is recorded for this
        // edit, and the edits after it are not attempted.
        case WriteStatus::StopRun: report.stopped = result.reason; return report;
      }
    }
  }
}

std::ostream& operator<<(std::ostream& out, WriteStatus status) {
  switch (status) {
    case WriteStatus::Written: return out << "Written";
    case WriteStatus::Retry: return out << "Retry";
    case WriteStatus::Permanent: return out << "Permanent";
    case WriteStatus::StopRun: return out << "StopRun";
  }
  return out << "WriteStatus(" << static_cast<int>(status) << ')';
}

std::ostream& operator<<(std::ostream& out, const FlushReport& report) {
  service::detail::DebugStruct(out, "FlushReport")
      .field("written", report.written)
      .field("retried", report.retried)
      .field("made_dormant", report.made_dormant)
      .field("superseded", report.superseded)
      .field("unhandled", report.unhandled)
      .field("stopped", report.stopped);
  return out;
}

std::ostream& operator<<(std::ostream& out, const FlushError& error) {
  return out << "FlushError { kind: " << static_cast<int>(error.kind) << ", message: \""
             << error.message << "\" }";
}

}  // namespace service::sync
