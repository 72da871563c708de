#include "import_orders.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/db/sqlite.hpp"
#include "service/diagnostics.hpp"
#include "service/sync/card_batches.hpp"
#include "service/sync/shopify_json.hpp"
#include "tool_support/outcome.hpp"
#include "tool_support/progress.hpp"
#include "tool_support/store_failure.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#endif

namespace store_tool {
namespace {

namespace fs = std::filesystem;
namespace sq = service::db::sqlite;
using tool_support::explain_full_disk;
using tool_support::explain_lock;
using tool_support::failure_of;
namespace sj = service::sync::shopify_json;

using tool_support::count_of;
using tool_support::Failure;
using tool_support::JsonDocument;

// Takes the text as UTF-8 on every platform. Built from plain char, a path on Windows would be
// read in the active code page, and a name with accents could point at another file.
fs::path path_from(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

constexpr std::string_view kStandardInput = "-";

// The batch writer, with a failed write kept as the tool reports it and the orders of a batch
// that was not written counted.
class Importer {
 public:
  explicit Importer(const sq::SqliteStore& store) : writer_(store, kImportBatch) {}

  bool add(sj::Order order) {
    // A write that fails here is of the batch gathered before this order, which stays out of it.
    const std::size_t pending = writer_.pending();
    if (auto added = writer_.add(std::move(order)); !added) return failed(added.error(), pending);
    return true;
  }

  bool flush() {
    const std::size_t pending = writer_.pending();
    if (auto written = writer_.flush(); !written) return failed(written.error(), pending);
    return true;
  }

  // The orders gathered but not written, when the import stops early.
  void drop() { not_written += writer_.drop(); }

  // Orders read and refused are counted by the caller.
  service::sync::card_batches::BatchCounts& counts() noexcept { return writer_.counts; }

  std::uint64_t not_written = 0;  // read, then dropped with a batch that was not written
  std::optional<Failure> store_failure;

 private:
  bool failed(const sq::StoreError& error, std::size_t batch) {
    store_failure = failure_of(error);
    store_failure->message = "a batch of " + count_of(batch, "order") +
                             " could not be written, none of it was: " + store_failure->message;
    not_written += batch;
    return false;
  }

  service::sync::card_batches::CardBatchWriter writer_;
};

JsonDocument optional_number(const std::optional<std::uint64_t>& value) {
  return value ? JsonDocument(*value) : JsonDocument();
}

JsonDocument document_about(const ImportRequest& request) {
  JsonDocument document = tool_support::json_document();
  document["file"] = request.store_file;
  document["orders_file"] = request.orders_file;
  return document;
}

int fail(const ImportRequest& request, std::ostream& out, std::ostream& err,
         const Failure& failure) {
  return tool_support::fail(out, err, request.json, document_about(request), failure);
}

Failure unreadable_input(const ImportRequest& request, std::string_view what,
                         const std::string& reason) {
  return Failure{"InputUnreadable", std::string(what) + " " + request.orders_file + ": " + reason,
                 std::nullopt, std::nullopt, tool_support::kExitFailed};
}

// Why the orders file cannot be read, in the system's words, before the stream hides them.
std::optional<std::string> why_unreadable(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return error.message();
  if (fs::is_directory(status)) return std::make_error_code(std::errc::is_a_directory).message();
  return std::nullopt;
}

// The orders: standard input for "-", else the named file.
struct OrdersInput {
  std::ifstream file;
  bool standard_input = false;
  std::uintmax_t size = 0;  // 0 when unknown
};

std::expected<OrdersInput, Failure> open_orders(const ImportRequest& request) {
  OrdersInput input;
  if (request.orders_file == kStandardInput) {
#ifdef _WIN32
    // Text mode would turn "\r\n" into "\n" and stop at a Ctrl-Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    input.standard_input = true;
    return input;
  }
  const fs::path path = path_from(request.orders_file);
  if (auto reason = why_unreadable(path)) {
    return std::unexpected(unreadable_input(request, "cannot open", *reason));
  }
  errno = 0;
  input.file.open(path, std::ios::binary);
  if (!input.file.is_open()) {
    const int code = errno;
    return std::unexpected(unreadable_input(
        request, "cannot open",
        code != 0 ? std::generic_category().message(code) : std::string("cannot be read")));
  }
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(path, size_error);
  if (!size_error) input.size = size;
  return input;
}

}  // namespace

int import_orders(const ImportRequest& request, std::ostream& out, std::ostream& err) {
  sq::OpenOptions options{.create_if_missing = false};
  if (request.busy_timeout) options.busy_timeout = *request.busy_timeout;
  auto store = sq::open_file(path_from(request.store_file), options);
  if (!store) {
    Failure failure = failure_of(store.error());
    explain_lock(failure, request.store_file, options.busy_timeout, true);
    explain_full_disk(failure, path_from(request.store_file));
    return fail(request, out, err, failure);
  }
  auto opened = open_orders(request);
  if (!opened) return fail(request, out, err, opened.error());
  std::istream& input = opened->standard_input ? std::cin : opened->file;

  // Ctrl-C from here on stops after the batches already written, with their summary.
  tool_support::StopRequest stop;
  tool_support::ProgressBar progress(err, request.progress && tool_support::is_terminal(2),
                                     opened->size);

  // A bulk file in any line order waits in a temporary file until it has been read; beside the
  // store it takes space on the disk that the import fills anyway.
  std::error_code absolute_error;  // then the system's temporary folder
  fs::path spill_folder = fs::absolute(path_from(request.store_file), absolute_error).parent_path();
  sj::OrderStreamReader reader(input, {.spill_folder = std::move(spill_folder)});
  Importer importer(*store);
  JsonDocument refusals = JsonDocument::array();
  bool stopped = false;
  bool interrupted = false;
  std::optional<std::string> stop_reason;
  while (auto item = reader.next()) {
    if (input.bad()) {
      progress.clear();
      importer.drop();
      return fail(request, out, err, unreadable_input(request, "cannot read", "read error"));
    }
    ++importer.counts().read;
    if (item->order) {
      if (!importer.add(std::move(*item->order))) {
        stopped = true;
        stop_reason = "a batch could not be written";
        break;
      }
    } else {
      const sj::ReadError& error = item->order.error();
      ++importer.counts().refused;
      progress.clear();
      err << "refused: " << service::one_line(error.message()) << '\n';
      refusals.push_back({{"line", optional_number(error.line)},
                          {"index", optional_number(error.index)},
                          {"offset", error.offset},
                          {"reason", error.message()}});
      if (request.strict) {
        stopped = true;
        stop_reason = "stopped at the first refused order (--strict)";
        importer.drop();
        break;
      }
    }
    if (stop.requested()) break;
    progress.update(reader.bytes_read(), count_of(importer.counts().read, "order"));
  }
  // A stop asked for while the last read blocked counts too: what was not written stays so.
  if (!stopped && stop.requested()) {
    stopped = true;
    interrupted = true;
    stop_reason = "interrupted";
    importer.drop();
  }
  if (!stopped && !importer.flush()) {
    stopped = true;
    stop_reason = "a batch could not be written";
  }
  progress.clear();
  if (importer.store_failure) {
    Failure& failure = *importer.store_failure;
    explain_lock(failure, request.store_file,
                 request.busy_timeout.value_or(sq::OpenOptions{}.busy_timeout), true);
    explain_full_disk(failure, path_from(request.store_file));
    tool_support::report(err, failure);
  }

  const service::sync::card_batches::BatchCounts& counts = importer.counts();
  if (request.json) {
    JsonDocument document = document_about(request);
    document["input"] =
        reader.format() == sj::StreamFormat::RestOrders ? "rest" : "bulk_json_lines";
    document["read"] = counts.read;
    document["added"] = counts.added;
    document["updated"] = counts.updated;
    document["unchanged"] = counts.unchanged;
    document["refused"] = counts.refused;
    document["not_written"] = importer.not_written;
    document["complete"] = !stopped;
    document["interrupted"] = interrupted;
    document["refusals"] = std::move(refusals);
    if (importer.store_failure)
      document["error"] = tool_support::error_json(*importer.store_failure);
    tool_support::write_json(out, document);
  } else {
    out << "read " << count_of(counts.read, "order") << ": " << counts.added << " added, "
        << counts.updated << " updated, " << counts.unchanged << " unchanged, " << counts.refused
        << " refused";
    if (stop_reason) {
      out << "; " << *stop_reason << ", " << importer.not_written << " read but not written";
    }
    out << '\n';
  }
  if (interrupted) return tool_support::kExitInterrupted;
  if (importer.store_failure) return tool_support::kExitFailed;
  return stopped || counts.refused != 0 ? tool_support::kExitFound : tool_support::kExitOk;
}

}  // namespace store_tool
