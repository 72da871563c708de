#include "sync/order_spill.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "random.hpp"

namespace service::sync::shopify_json::detail {
namespace {

constexpr std::string_view kSpillPrefix = "service-order-spill-";
constexpr std::string_view kSpillSuffix = ".sqlite";

// ------------------------------------------------------------------------------------------
// Records as bytes: lengths and numbers as 8 little-endian bytes, an optional text as a flag
// byte and the text. Only this process reads them back, from a file only it has open.

class Writer {
 public:
  void number(std::uint64_t value) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    out_.append(bytes.data(), bytes.size());
  }
  void text(std::string_view value) {
    number(value.size());
    out_.append(value);
  }
  void optional_text(const std::optional<std::string>& value) {
    out_.push_back(value ? '\1' : '\0');
    if (value) text(*value);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool number(std::uint64_t& value) {
    if (in_.size() - at_ < 8) return false;
    value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    }
    at_ += 8;
    return true;
  }
  bool text(std::string& value) {
    std::uint64_t size = 0;
    if (!number(size) || in_.size() - at_ < size) return false;
    value.assign(in_.substr(at_, static_cast<std::size_t>(size)));
    at_ += static_cast<std::size_t>(size);
    return true;
  }
  bool optional_text(std::optional<std::string>& value) {
    if (at_ >= in_.size()) return false;
    const bool present = in_[at_++] != '\0';
    if (!present) {
      value.reset();
      return true;
    }
    std::string read;
    if (!text(read)) return false;
    value = std::move(read);
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

std::string encode(const AssembledOrder& assembled) {
  const Order& order = assembled.order;
  Writer out;
  out.text(order.id);
  out.number(assembled.offset);
  out.number(order.numeric_id);
  out.optional_text(order.name);
  out.optional_text(order.email);
  out.optional_text(order.customer_id);
  out.optional_text(order.customer_name);
  out.optional_text(order.updated_at);
  out.optional_text(order.cancelled_at);
  out.number(order.line_items.size());
  for (const LineItem& item : order.line_items) {
    out.text(item.id);
    out.optional_text(item.product_id);
    out.text(item.title);
    out.number(static_cast<std::uint64_t>(item.quantity));
  }
  out.number(order.fulfillments.size());
  for (std::size_t f = 0; f < order.fulfillments.size(); ++f) {
    const ShopifyFulfillment& fulfillment = order.fulfillments[f];
    out.text(fulfillment.id);
    out.text(fulfillment.status);
    out.optional_text(fulfillment.shipment_status);
    out.number(fulfillment.product_ids.size());
    for (std::size_t p = 0; p < fulfillment.product_ids.size(); ++p) {
      out.text(fulfillment.product_ids[p]);
      const bool known = f < assembled.item_numbers.size() && p < assembled.item_numbers[f].size();
      out.number(known ? assembled.item_numbers[f][p] : UINT64_MAX);
    }
  }
  return std::move(out.bytes());
}

bool decode(std::string_view bytes, AssembledOrder& assembled) {
  Order& order = assembled.order;
  Reader in(bytes);
  std::uint64_t count = 0;
  if (!in.text(order.id) || !in.number(assembled.offset) || !in.number(order.numeric_id) ||
      !in.optional_text(order.name) || !in.optional_text(order.email) ||
      !in.optional_text(order.customer_id) || !in.optional_text(order.customer_name) ||
      !in.optional_text(order.updated_at) || !in.optional_text(order.cancelled_at) ||
      !in.number(count)) {
    return false;
  }
  order.line_items.resize(static_cast<std::size_t>(count));
  for (LineItem& item : order.line_items) {
    std::uint64_t quantity = 0;
    if (!in.text(item.id) || !in.optional_text(item.product_id) || !in.text(item.title) ||
        !in.number(quantity)) {
      return false;
    }
    item.quantity = static_cast<std::int64_t>(quantity);
  }
  if (!in.number(count)) return false;
  order.fulfillments.resize(static_cast<std::size_t>(count));
  assembled.item_numbers.assign(static_cast<std::size_t>(count), {});
  for (std::size_t f = 0; f < order.fulfillments.size(); ++f) {
    ShopifyFulfillment& fulfillment = order.fulfillments[f];
    if (!in.text(fulfillment.id) || !in.text(fulfillment.status) ||
        !in.optional_text(fulfillment.shipment_status) || !in.number(count)) {
      return false;
    }
    fulfillment.product_ids.resize(static_cast<std::size_t>(count));
    assembled.item_numbers[f].resize(static_cast<std::size_t>(count));
    for (std::size_t p = 0; p < fulfillment.product_ids.size(); ++p) {
      if (!in.text(fulfillment.product_ids[p]) || !in.number(assembled.item_numbers[f][p])) {
        return false;
      }
    }
  }
  return in.done();
}

std::string encode(const ReadError& error) {
  Writer out;
  out.number(static_cast<std::uint64_t>(error.kind));
  out.text(error.detail);
  out.text(error.path);
  out.number(error.offset);
  out.number(error.line ? *error.line + 1 : 0);
  out.number(error.index ? *error.index + 1 : 0);
  return std::move(out.bytes());
}

bool decode(std::string_view bytes, ReadError& error) {
  Reader in(bytes);
  std::uint64_t kind = 0;
  std::uint64_t line = 0;
  std::uint64_t index = 0;
  if (!in.number(kind) || !in.text(error.detail) || !in.text(error.path) ||
      !in.number(error.offset) || !in.number(line) || !in.number(index) || !in.done()) {
    return false;
  }
  error.kind = static_cast<ReadErrorKind>(kind);
  if (line != 0) error.line = line - 1;
  if (index != 0) error.index = index - 1;
  return true;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string_view column_bytes(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

constexpr std::string_view kSchema =
    "PRAGMA journal_mode = OFF;"
    "PRAGMA synchronous = OFF;"
    "PRAGMA locking_mode = EXCLUSIVE;"
    // The cache is what the spill keeps in memory whatever the file's size: 4 MiB keeps an import
    // of 100,000 shuffled orders within a few percent of one of 10,000; a larger one buys little
    // speed for memory that grows with the file up to its size.
    "PRAGMA page_size = 16384;"
    "PRAGMA cache_size = -4096;"
    "PRAGMA temp_store = FILE;"
    // kind 0 an order, 1 a refusal; an order's or refused order's id keys its child lines.
    // key: the order's number, the order the items are handed out in (0 for a line refused on
    // its own), so that a store receives a shuffled file's orders in the order of their ids.
    "CREATE TABLE items (line INTEGER PRIMARY KEY, kind INTEGER NOT NULL, id TEXT,"
    " key INTEGER NOT NULL, body BLOB);"
    // An order's fulfillments, whose lines may have come apart from it too.
    "CREATE TABLE fulfillments (id TEXT NOT NULL, root INTEGER NOT NULL, key INTEGER NOT NULL);"
    // A line apart from its order, with what finds the order; one row, as it is written once
    // and read once, in the sort that puts it beside its order.
    "CREATE TABLE orphans (line INTEGER PRIMARY KEY, id TEXT NOT NULL, parent TEXT NOT NULL,"
    " offset INTEGER NOT NULL, body BLOB NOT NULL);"
    "BEGIN;";

}  // namespace

std::int64_t order_key(std::string_view order_id) noexcept {
  const std::uint64_t number = id_number(order_id);
  // SQLite's integers are signed: the numbers above 2^63 sort after the others only as the
  // same bits, which both sides of the merge compare alike.
  return number == UINT64_MAX ? 0 : static_cast<std::int64_t>(number);
}

std::uint64_t id_number(std::string_view global_id) noexcept {
  const std::size_t slash = global_id.rfind('/');
  if (slash == std::string_view::npos) return UINT64_MAX;
  std::uint64_t number = 0;
  const char* const first = global_id.data() + slash + 1;
  const char* const last = global_id.data() + global_id.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc{} || end != last || first == last) return UINT64_MAX;
  return number;
}

struct OrderSpill::Connection {
  sqlite3* db = nullptr;
  std::filesystem::path path;  // empty once removed
  StatementHandle insert_item;
  StatementHandle insert_orphan;
  StatementHandle insert_fulfillment;
  StatementHandle select_items;
  StatementHandle select_orphans;

  ~Connection() {
    insert_item.reset();
    insert_orphan.reset();
    insert_fulfillment.reset();
    select_items.reset();
    select_orphans.reset();
    if (db != nullptr) sqlite3_close_v2(db);
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }

  std::string failure(std::string_view what) const {
    return "the spill file for an ungrouped bulk file could not " + std::string(what) + ": " +
           (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  }

  std::expected<sqlite3_stmt*, std::string> prepare(StatementHandle& handle, std::string_view sql) {
    if (handle) {
      sqlite3_reset(handle.get());
      sqlite3_clear_bindings(handle.get());
      return handle.get();
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(failure("be read"));
    }
    handle.reset(statement);
    return statement;
  }

  std::expected<void, std::string> execute(std::string_view sql) {
    const std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failure("be written"));
    }
    return {};
  }
};

OrderSpill::OrderSpill(std::unique_ptr<Connection> connection) noexcept
    : connection_(std::move(connection)) {}
OrderSpill::OrderSpill(OrderSpill&&) noexcept = default;
OrderSpill& OrderSpill::operator=(OrderSpill&&) noexcept = default;
OrderSpill::~OrderSpill() = default;

std::expected<OrderSpill, std::string> OrderSpill::open(const std::filesystem::path& folder) {
  // A spill that a killed process left: removable where no process has it open any more.
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with(kSpillPrefix) && name.ends_with(kSpillSuffix)) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }

  auto connection = std::make_unique<Connection>();
  std::array<std::byte, 8> random{};
  service::detail::fill_random(random);
  std::string name(kSpillPrefix);
  for (const std::byte b : random) {
    constexpr std::string_view kHex = "0123456789abcdef";
    name.push_back(kHex[static_cast<unsigned>(b) >> 4]);
    name.push_back(kHex[static_cast<unsigned>(b) & 0xF]);
  }
  name.append(kSpillSuffix);
  connection->path = folder / name;
  // SQLite takes UTF-8 paths on every system.
  const std::u8string path_utf8 = connection->path.u8string();
  const std::string path_text(reinterpret_cast<const char*>(path_utf8.data()), path_utf8.size());
  const int opened = sqlite3_open_v2(
      path_text.c_str(), &connection->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (opened != SQLITE_OK) {
    std::string message = connection->failure("be created in " + folder.string());
    return std::unexpected(std::move(message));
  }
  if (auto made = connection->execute(kSchema); !made) return std::unexpected(made.error());
#if !defined(_WIN32)
  // With no journal nothing opens the file by its name again: it can go from its folder now.
  if (std::filesystem::remove(connection->path, error)) connection->path.clear();
#endif
  return OrderSpill(std::move(connection));
}

std::expected<void, std::string> OrderSpill::add_item(std::uint64_t line, int kind,
                                                      std::optional<std::string_view> id,
                                                      std::string_view body) {
  auto statement =
      connection_->prepare(connection_->insert_item,
                           "INSERT INTO items (line, kind, id, body, key) VALUES (?, ?, ?, ?, ?)");
  if (!statement) return std::unexpected(statement.error());
  sqlite3_bind_int64(*statement, 1, static_cast<sqlite3_int64>(line));
  sqlite3_bind_int(*statement, 2, kind);
  if (id) sqlite3_bind_text(*statement, 3, id->data(), static_cast<int>(id->size()), SQLITE_STATIC);
  sqlite3_bind_blob(*statement, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  sqlite3_bind_int64(*statement, 5, id ? order_key(*id) : 0);
  if (sqlite3_step(*statement) != SQLITE_DONE) {
    return std::unexpected(connection_->failure("be written"));
  }
  return {};
}

std::expected<void, std::string> OrderSpill::add_order(std::uint64_t line,
                                                       const AssembledOrder& order) {
  for (const ShopifyFulfillment& fulfillment : order.order.fulfillments) {
    auto statement =
        connection_->prepare(connection_->insert_fulfillment,
                             "INSERT INTO fulfillments (id, root, key) VALUES (?, ?, ?)");
    if (!statement) return std::unexpected(statement.error());
    sqlite3_bind_text(*statement, 1, fulfillment.id.data(), static_cast<int>(fulfillment.id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(*statement, 2, static_cast<sqlite3_int64>(line));
    sqlite3_bind_int64(*statement, 3, order_key(order.order.id));
    if (sqlite3_step(*statement) != SQLITE_DONE) {
      return std::unexpected(connection_->failure("be written"));
    }
  }
  return add_item(line, 0, order.order.id, encode(order));
}

std::expected<void, std::string> OrderSpill::add_refusal(std::uint64_t line,
                                                         const ReadError& refusal,
                                                         std::optional<std::string_view> id) {
  return add_item(line, 1, id, encode(refusal));
}

std::expected<void, std::string> OrderSpill::add_orphan(std::uint64_t line, std::uint64_t offset,
                                                        std::string_view id,
                                                        std::string_view parent,
                                                        std::string_view text) {
  auto statement = connection_->prepare(
      connection_->insert_orphan,
      "INSERT INTO orphans (line, id, parent, offset, body) VALUES (?, ?, ?, ?, ?)");
  if (!statement) return std::unexpected(statement.error());
  sqlite3_bind_int64(*statement, 1, static_cast<sqlite3_int64>(line));
  sqlite3_bind_text(*statement, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(*statement, 3, parent.data(), static_cast<int>(parent.size()), SQLITE_STATIC);
  sqlite3_bind_int64(*statement, 4, static_cast<sqlite3_int64>(offset));
  sqlite3_bind_blob(*statement, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(*statement) != SQLITE_DONE) {
    return std::unexpected(connection_->failure("be written"));
  }
  ++orphans_;
  return {};
}

std::expected<void, std::string> OrderSpill::resolve_orphans() {
  Connection& c = *connection_;
  // Every order's id and its fulfillments' ids, each with the line of its order; a refused
  // order's id too, marked, so that its lines go with it rather than being refused again. The
  // first line of an id wins; the rows come in the index's own order, so that building it
  // appends to its pages rather than visiting them at random.
  if (auto made =
          c.execute("CREATE TABLE nodes (id TEXT PRIMARY KEY, root INTEGER, depth INTEGER NOT NULL,"
                    " refused INTEGER NOT NULL, key INTEGER NOT NULL) WITHOUT ROWID;"
                    "INSERT OR IGNORE INTO nodes SELECT id, line, 0, kind, key FROM items"
                    " WHERE id IS NOT NULL ORDER BY id, line;");
      !made) {
    return made;
  }
  if (auto made =
          c.execute("INSERT OR IGNORE INTO nodes SELECT id, root, 1, 0, key FROM fulfillments"
                    " ORDER BY id, rowid;");
      !made) {
    return made;
  }
  // A fulfillment apart from its order joins it too, so that its own line items, which may
  // come before either, find the order through it. Orders nest no deeper than that.
  if (auto made = c.execute(
          "INSERT OR IGNORE INTO nodes SELECT o.id, n.root, 1, n.refused, n.key FROM orphans AS o"
          " JOIN nodes AS n ON n.id = o.parent"
          " WHERE n.depth = 0 AND o.id LIKE 'gid://shopify/Fulfillment/%' ORDER BY o.id;");
      !made) {
    return made;
  }
  // The lines of each order together, in the order they join it, read in one pass beside the
  // items rather than looked up order by order; the lines that reach no order come first (their
  // root is NULL). The sort's result is read as it comes: written to a table first, every line's
  // text would be written and read back once more.
  constexpr std::string_view kJoined =
      "SELECT n.key, n.root, n.depth + 1, o.line, o.offset, o.body, n.refused,"
      // The parent's id only where it names no order: the sort need not carry it otherwise.
      " CASE WHEN n.root IS NULL THEN o.parent END"
      " FROM orphans AS o LEFT JOIN nodes AS n ON n.id = o.parent"
      " ORDER BY n.key, n.root, n.depth, o.line";
  sqlite3_stmt* reading = nullptr;
  if (sqlite3_prepare_v2(c.db, kJoined.data(), static_cast<int>(kJoined.size()), &reading,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(c.failure("be read"));
  }
  c.select_orphans.reset(reading);
  // Lines that reached no order are refused where they are, each on its own.
  std::vector<std::pair<std::uint64_t, ReadError>> refusals;
  std::uint64_t unresolved = 0;
  while ((joined_row_ = sqlite3_step(reading)) == SQLITE_ROW &&
         sqlite3_column_type(reading, 1) == SQLITE_NULL) {
    ++unresolved;
    const auto line = static_cast<std::uint64_t>(sqlite3_column_int64(reading, 3));
    const std::string_view parent = column_bytes(reading, 7);
    ReadError error{ReadErrorKind::UnknownParent,
                    "__parentId \"" + std::string(parent) +
                        "\" is neither an order of this file nor one of its fulfillments",
                    "__parentId",
                    static_cast<std::uint64_t>(sqlite3_column_int64(reading, 4)),
                    line,
                    std::nullopt};
    refusals.emplace_back(line, std::move(error));
    // Written in batches so that a file of nothing but such lines stays in bounded memory.
    if (refusals.size() == 1024) {
      for (const auto& [at, refusal] : refusals) {
        if (auto added = add_refusal(at, refusal, std::nullopt); !added) return added;
      }
      refusals.clear();
    }
  }
  if (joined_row_ != SQLITE_ROW && joined_row_ != SQLITE_DONE) {
    return std::unexpected(c.failure("be read"));
  }
  for (const auto& [at, refusal] : refusals) {
    if (auto added = add_refusal(at, refusal, std::nullopt); !added) return added;
  }
  joined_ = orphans_ - unresolved;
  return {};
}

std::expected<std::optional<SpilledItem>, std::string> OrderSpill::next_item() {
  Connection& c = *connection_;
  if (!c.select_items) {
    sqlite3_stmt* statement = nullptr;
    constexpr std::string_view kSql = "SELECT line, kind, body, key FROM items ORDER BY key, line";
    if (sqlite3_prepare_v2(c.db, kSql.data(), static_cast<int>(kSql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(c.failure("be read"));
    }
    c.select_items.reset(statement);
  }
  const int stepped = sqlite3_step(c.select_items.get());
  if (stepped == SQLITE_DONE) return std::nullopt;
  if (stepped != SQLITE_ROW) return std::unexpected(c.failure("be read"));
  SpilledItem item;
  item.line = static_cast<std::uint64_t>(sqlite3_column_int64(c.select_items.get(), 0));
  item.key = sqlite3_column_int64(c.select_items.get(), 3);
  const std::string_view body = column_bytes(c.select_items.get(), 2);
  if (sqlite3_column_int(c.select_items.get(), 1) == 0) {
    AssembledOrder order;
    if (!decode(body, order)) return std::unexpected(c.failure("be read back"));
    item.order = std::move(order);
  } else {
    ReadError refusal;
    if (!decode(body, refusal)) return std::unexpected(c.failure("be read back"));
    item.refusal = std::move(refusal);
  }
  return item;
}

std::expected<std::vector<Orphan>, std::string> OrderSpill::orphans_of(const SpilledItem& item) {
  std::vector<Orphan> found;
  if (orphans_ == 0) return found;
  Connection& c = *connection_;
  // Left by resolve_orphans on the first line that reached an order.
  sqlite3_stmt* statement = c.select_orphans.get();
  if (statement == nullptr) return found;
  // Items and joined lines come in the same order, by key and then line: one pass over each.
  // NULL keys and roots (lines refused on their own) read as 0, before every item.
  const auto here = [&] {
    return std::pair<std::int64_t, std::uint64_t>(
        sqlite3_column_int64(statement, 0),
        static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1)));
  };
  const std::pair<std::int64_t, std::uint64_t> wanted(item.key, item.line);
  while (joined_row_ == SQLITE_ROW && here() <= wanted) {
    if (here() == wanted && sqlite3_column_int(statement, 6) == 0) {
      Orphan& orphan = found.emplace_back();
      orphan.depth = sqlite3_column_int(statement, 2);
      orphan.line = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 3));
      orphan.offset = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 4));
      orphan.text.assign(column_bytes(statement, 5));
    }
    joined_row_ = sqlite3_step(statement);
  }
  if (joined_row_ != SQLITE_ROW && joined_row_ != SQLITE_DONE) {
    return std::unexpected(c.failure("be read"));
  }
  return found;
}

}  // namespace service::sync::shopify_json::detail
