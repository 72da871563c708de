// The order stream: a window over the input that holds the line or list element being read and
// little more, so memory follows the largest order, not the file.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <istream>
#include <utility>
#include <vector>

#include "service/sync/shopify_json.hpp"
#include "sync/json_scan.hpp"
#include "sync/order_spill.hpp"
#include "sync/shopify_json_detail.hpp"

namespace service::sync::shopify_json {

using detail::Fault;
using json_dom::Value;

namespace {

constexpr std::size_t kChunk = 1 << 16;

// An order of a bulk file whose child lines may still come.
struct Pending {
  // Provided, so that emplacing one runs its members' initializers only: a defaulted
  // constructor would have every new order's few hundred bytes zeroed first.
  Pending() noexcept {}

  detail::AssembledOrder assembled;
  std::uint64_t line = 0;
  std::optional<ReadError> refusal;  // a child line that could not be added
};

// What tells a bulk line apart, from one pass over its members: its "__parentId" and its text
// "id" and "__typename" (empty when none), or why the line cannot say whose it is.
struct LineKeys {
  std::optional<std::string_view> parent;
  std::string_view id;
  std::string_view type_name;
  std::optional<std::string> unusable;  // not an object, or a __parentId that is no single text
};

LineKeys line_keys(Value root) {
  LineKeys keys;
  if (!root.is_object()) {
    keys.unusable = "expected a bulk line's object, found " + std::string(detail::type_name(root));
    return keys;
  }
  bool parent_seen = false;
  for (const json_dom::Member field : root.members()) {
    std::string_view value;
    if (detail::equals(field.key, "__parentId")) {
      if (parent_seen) {
        keys.unusable = "a second \"__parentId\" member";
      } else if (!field.value.get_string(value)) {
        keys.unusable = "__parentId: expected a global id, found " +
                        std::string(detail::type_name(field.value));
      } else {
        keys.parent = value;
      }
      parent_seen = true;
    } else if (detail::equals(field.key, "id")) {
      if (field.value.get_string(value)) keys.id = value;
    } else if (detail::equals(field.key, "__typename")) {
      if (field.value.get_string(value)) keys.type_name = value;
    }
  }
  return keys;
}

// A child line into `assembled`, whose parent `keys` names: a line item, a fulfillment or a
// fulfillment's line item; other kinds of line are skipped. UnknownParent when the parent is
// neither the order nor one of its fulfillments.
bool add_child(Value root, const LineKeys& keys, detail::AssembledOrder& assembled, Fault& fault) {
  const std::string_view parent = *keys.parent;
  // The node's type, from __typename or its global id ("gid://shopify/LineItem/1").
  const auto is = [&]<std::size_t N>(const char(&type)[N]) {
    return detail::equals(keys.type_name, type) || detail::is_global_id_of(keys.id, type);
  };
  Order& order = assembled.order;
  if (parent == order.id) {
    if (is("LineItem")) {
      // Read in place; a fault refuses the whole order, so a part-read item is never seen.
      // Orders mostly have a few items: room for some spares growing one at a time.
      if (order.line_items.empty()) order.line_items.reserve(4);
      return detail::graphql_line_item_into(root, order.line_items.emplace_back(), fault);
    }
    if (is("Fulfillment")) {
      assembled.item_numbers.emplace_back();
      return detail::graphql_fulfillment_into(root, order.fulfillments.emplace_back(), fault);
    }
    return true;
  }
  for (std::size_t f = 0; f < order.fulfillments.size(); ++f) {
    ShopifyFulfillment& fulfillment = order.fulfillments[f];
    if (fulfillment.id != parent) continue;
    if (!is("FulfillmentLineItem")) return true;
    std::optional<std::string> product;
    if (!detail::graphql_fulfillment_line_item_into(root, product, fault)) return false;
    if (product) {
      fulfillment.product_ids.push_back(std::move(*product));
      if (assembled.item_numbers.size() <= f) assembled.item_numbers.resize(f + 1);
      assembled.item_numbers[f].push_back(detail::id_number(keys.id));
    }
    return true;
  }
  fault = Fault{ReadErrorKind::UnknownParent,
                "__parentId \"" + std::string(parent) + "\" is neither " + order.id +
                    " nor one of its fulfillments",
                {}};
  return false;
}

// The ids of the fulfillments that an order node holds (a list, or a connection of `nodes` or
// `edges { node }`), as fulfillments of nothing else: the check pass reads no more of an order.
void fulfillment_ids(Value order, std::vector<ShopifyFulfillment>& out) {
  if (!order.is_object()) return;
  const auto add = [&](Value node) {
    if (!node.is_object()) return;
    for (const json_dom::Member field : node.members()) {
      std::string_view id;
      if (detail::equals(field.key, "id") && field.value.get_string(id)) {
        out.emplace_back().id.assign(id);
      }
    }
  };
  const auto each = [&](Value list, const auto& visit) {
    if (list.is_array()) {
      for (const Value element : list.elements()) visit(element);
    }
  };
  for (const json_dom::Member field : order.members()) {
    if (!detail::equals(field.key, "fulfillments")) continue;
    each(field.value, add);
    if (!field.value.is_object()) continue;
    for (const json_dom::Member connection : field.value.members()) {
      if (detail::equals(connection.key, "nodes")) each(connection.value, add);
      if (!detail::equals(connection.key, "edges")) continue;
      each(connection.value, [&](Value edge) {
        if (!edge.is_object()) return;
        for (const json_dom::Member part : edge.members()) {
          if (detail::equals(part.key, "node")) add(part.value);
        }
      });
    }
  }
}

// The children of an order that took lines from anywhere in the file, in the order Shopify
// created them (their ids' numbers), which is the order a grouped file lists them in; lines keep
// their places where numbers tie.
void sort_children(detail::AssembledOrder& assembled) {
  Order& order = assembled.order;
  std::stable_sort(order.line_items.begin(), order.line_items.end(),
                   [](const LineItem& a, const LineItem& b) {
                     return detail::id_number(a.id) < detail::id_number(b.id);
                   });
  assembled.item_numbers.resize(order.fulfillments.size());
  std::vector<std::size_t> by_id(order.fulfillments.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::stable_sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) {
    return detail::id_number(order.fulfillments[a].id) <
           detail::id_number(order.fulfillments[b].id);
  });
  std::vector<ShopifyFulfillment> fulfillments;
  fulfillments.reserve(by_id.size());
  for (const std::size_t from : by_id) {
    ShopifyFulfillment& fulfillment =
        fulfillments.emplace_back(std::move(order.fulfillments[from]));
    std::vector<std::uint64_t>& numbers = assembled.item_numbers[from];
    numbers.resize(fulfillment.product_ids.size(), UINT64_MAX);
    std::vector<std::size_t> items(numbers.size());
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
    std::stable_sort(items.begin(), items.end(),
                     [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
    std::vector<std::string> products;
    products.reserve(items.size());
    for (const std::size_t item : items)
      products.push_back(std::move(fulfillment.product_ids[item]));
    fulfillment.product_ids = std::move(products);
  }
  order.fulfillments = std::move(fulfillments);
}

// How a bulk file is being read: checked for lines apart from their orders (nothing kept),
// handed out as it is read, or read whole into the spill first.
enum class BulkMode { Check, Stream, Spill };

enum class RestPhase { Start, Members, AfterMember, Orders, AfterOrder, End };

}  // namespace

struct OrderStreamReader::State {
  State(std::istream& stream, std::filesystem::path folder)
      : input(stream), spill_folder(std::move(folder)), origin(stream.tellg()) {}

  std::istream& input;
  // The bytes read and not yet consumed are buffer[at, end); the parser's padding follows them
  // (buffer.size() >= end + SIMDJSON_PADDING), so a line is parsed where it lies, not copied.
  std::string buffer;
  std::size_t at = 0;      // next unread byte of buffer
  std::size_t end = 0;     // end of the bytes read
  std::uint64_t base = 0;  // stream offset of buffer[0]
  bool eof = false;
  bool started = false;
  bool finished = false;
  StreamFormat format = StreamFormat::RestOrders;
  detail::Parser parser;
  // Items ready to hand out, in order: a vector drained from its front and reused once empty,
  // as a deque would allocate a node for each item, an Item being larger than its nodes.
  struct Ready {
    std::vector<Item> items;
    std::size_t next = 0;

    [[nodiscard]] bool empty() const { return next == items.size(); }
    void push_back(Item item) { items.push_back(std::move(item)); }
    // An item made in its place from its order (or error) and fatal flag.
    template <class Made>
    void emplace_back(Made&& order, bool fatal) {
      items.emplace_back(std::forward<Made>(order), fatal);
    }
    // Moved once, straight into what next() returns.
    std::optional<Item> take_front() {
      std::optional<Item> item(std::in_place, std::move(items[next]));
      if (++next == items.size()) {
        items.clear();
        next = 0;
      }
      return item;
    }
  };
  Ready ready;

  // Bulk JSON Lines.
  std::filesystem::path spill_folder;
  std::optional<detail::OrderSpill> spill;
  std::streampos origin;  // where the input started, or -1 when it cannot seek
  bool planned = false;
  BulkMode mode = BulkMode::Spill;
  bool orphan_seen = false;
  std::uint64_t line = 0;
  std::optional<Pending> pending;
  std::optional<ReadError> broken_line;  // the first line that could not say whose it was

  // REST list.
  RestPhase phase = RestPhase::Start;
  std::uint64_t index = 0;

  std::string_view read_bytes() const { return std::string_view(buffer.data(), end); }

  // Reads another piece of input; false at its end.
  bool fill() {
    if (eof) return false;
    if (at > kChunk && at * 2 > end) {
      // The unread bytes move to the front; the buffer keeps its size, as growing it again would
      // fill the new room with zeros, which costs as much as the read itself.
      std::memmove(buffer.data(), buffer.data() + at, end - at);
      base += at;
      end -= at;
      at = 0;
    }
    if (buffer.size() < end + kChunk + simdjson::SIMDJSON_PADDING) {
      buffer.resize(end + kChunk + simdjson::SIMDJSON_PADDING);
    }
    input.read(buffer.data() + end, static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(input.gcount());
    end += got;
    if (got == 0) eof = true;
    return got != 0;
  }

  // The next byte that is not white space, read as needed; none at the end of the input.
  std::optional<char> peek() {
    while (true) {
      while (at < end && json_scan::is_space(buffer[at])) ++at;
      if (at < end) return buffer[at];
      if (!fill()) return std::nullopt;
    }
  }

  // The whole value starting at `at`, read as needed; advances past it. Each look for the end
  // starts again from the value's first byte, so the bytes held at least double between looks:
  // a value of n bytes costs O(n) looks in all, not O(n) for every chunk.
  std::string_view take_value() {
    while (true) {
      if (auto value_end = json_scan::value_end(read_bytes(), at, eof)) {
        const std::string_view value(buffer.data() + at, *value_end - at);
        at = *value_end;
        return value;
      }
      const std::size_t held = end - at;
      while (end - at < 2 * held && fill()) {
      }
    }
  }

  Item fatal(ReadErrorKind kind, std::string detail_text, std::uint64_t offset) {
    finished = true;
    return Item{std::unexpected(ReadError{
                    kind, std::move(detail_text), {}, offset, std::nullopt, std::nullopt}),
                true};
  }

  void detect() {
    started = true;
    while (end - at < 3 && fill()) {
    }
    at += detail::byte_order_mark_length(read_bytes().substr(at));
    const std::optional<char> first = peek();
    if (!first) {
      ready.push_back(fatal(ReadErrorKind::Empty, "no JSON value", base + at));
      return;
    }
    // A REST list opens with its "orders" key; a bulk file with an order's own fields.
    format = StreamFormat::BulkJsonLines;
    if (*first != '{') return;
    std::size_t key = at + 1;
    while (true) {
      while (key < end && json_scan::is_space(buffer[key])) ++key;
      if (key + 8 <= end || eof) break;
      fill();
    }
    if (read_bytes().substr(std::min(key, end), 8) == "\"orders\"") {
      format = StreamFormat::RestOrders;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Bulk JSON Lines
  //
  // Only the file's end shows that no more lines of an order will come. Every mode routes the
  // lines alike (see plan()): orders are put together in memory while their lines follow them;
  // a line that comes away from its order is what Check looks for, what Spill keeps as it is to
  // join its order once the file has been read, and what Stream (a file checked to have none)
  // refuses.

  ReadError line_error(ReadError error, std::uint64_t line_offset) {
    error.offset += line_offset;
    error.line = line;
    return error;
  }

  // A spill that fails ends the stream: orders may be missing lines that it held.
  bool spilled(const std::expected<void, std::string>& written) {
    if (written) return true;
    ready.push_back(fatal(ReadErrorKind::SpillFailed, written.error(), base + at));
    return false;
  }

  // A refusal at `line_number`; `id` is that of a refused order, which keys its lines.
  bool refuse(std::uint64_t line_number, ReadError error, std::optional<std::string_view> id) {
    switch (mode) {
      case BulkMode::Check: return true;
      case BulkMode::Stream:
        ready.emplace_back(std::unexpected(std::move(error)), false);
        return true;
      case BulkMode::Spill: return spilled(spill->add_refusal(line_number, error, id));
    }
    return true;
  }

  bool finish_pending() {
    if (!pending) return true;
    bool written = true;
    if (pending->refusal) {
      written = refuse(pending->line, std::move(*pending->refusal), pending->assembled.order.id);
    } else if (mode == BulkMode::Stream) {
      ready.emplace_back(std::move(pending->assembled.order), false);
    } else if (mode == BulkMode::Spill) {
      written = spilled(spill->add_order(pending->line, pending->assembled));
    }
    pending.reset();
    return written;
  }

  // A line that cannot say whose it is: not JSON, or JSON that is no bulk line. The order being
  // read is refused with it, as it may be one of its lines; in a file whose lines do not follow
  // their orders, it may be a line of any order, and every order is refused once the file shows
  // that it is such a file.
  bool unreadable(ReadError error) {
    if (!broken_line) broken_line = error;
    if (pending && !pending->refusal) {
      error.detail += "; order " + pending->assembled.order.id + " from line " +
                      std::to_string(pending->line) +
                      " is refused with it, as the line may be one of its own";
      pending->refusal = std::move(error);
      return true;
    }
    if (pending) return true;  // already refused: one refusal for both
    return refuse(line, std::move(error), std::nullopt);
  }

  // The order line just read into `pending` is refused. Where its id can be read, it stays the
  // order being read, so that the child lines after it go with it rather than looking for an
  // order elsewhere; the id keys those that came apart from it too. False when the spill failed.
  bool refuse_order_line(std::string_view id, ReadError error,
                         std::optional<Value> root = std::nullopt) {
    if (!detail::is_global_id_of(id, "Order")) {
      pending.reset();
      return refuse(line, std::move(error), std::nullopt);
    }
    Order& order = pending->assembled.order;
    order = Order{};
    order.id.assign(id);
    // Its fulfillments' ids too, so that their line items go with it as well.
    if (root) fulfillment_ids(*root, order.fulfillments);
    pending->assembled.item_numbers.clear();
    pending->refusal = std::move(error);
    return true;
  }

  enum class Step { Line, End, Failed };

  // Reads and routes one line (or skips a blank one).
  Step step() {
    {
      // One line, without its line end.
      std::size_t line_end = read_bytes().find('\n', at);
      while (line_end == std::string::npos) {
        const std::size_t searched = end - at;  // fill() may move the bytes, not `at` in them
        if (!fill()) break;
        line_end = read_bytes().find('\n', at + searched);
      }
      if (line_end == std::string::npos) {
        if (at == end) return Step::End;
        line_end = end;
      }
      ++line;
      const std::uint64_t line_offset = base + at;
      std::string_view text(buffer.data() + at, line_end - at);
      at = line_end < end ? line_end + 1 : line_end;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.find_first_not_of(" \t\r") == std::string_view::npos) return Step::Line;

      auto root = parser.parse_padded(text);
      if (!root) {
        ReadError error = line_error(root.error(), line_offset);
        // A number out of range (in a field such as legacyResourceId) leaves the line's shape
        // intact: an order line says that it is one, and is refused alone.
        if (error.kind == ReadErrorKind::NumberTooLarge) {
          if (auto id = order_line_id(text)) {
            if (!finish_pending()) return Step::Failed;
            pending.emplace();
            pending->line = line;
            pending->assembled.offset = line_offset;
            if (!refuse_order_line(*id, std::move(error))) return Step::Failed;
            return Step::Line;
          }
        }
        if (!unreadable(std::move(error))) return Step::Failed;
        return Step::Line;
      }
      const LineKeys keys = line_keys(*root);
      if (keys.unusable) {
        if (!unreadable(line_error(
                ReadError{
                    ReadErrorKind::WrongType, *keys.unusable, {}, 0, std::nullopt, std::nullopt},
                line_offset))) {
          return Step::Failed;
        }
        return Step::Line;
      }
      if (!keys.parent) {
        if (!finish_pending()) return Step::Failed;
        pending.emplace();
        pending->line = line;
        pending->assembled.offset = line_offset;
        if (mode == BulkMode::Check) {
          // What the check needs of an order: the ids its child lines may name.
          pending->assembled.order.id.assign(keys.id);
          fulfillment_ids(*root, pending->assembled.order.fulfillments);
          return Step::Line;
        }
        if (Fault fault; !detail::graphql_order_into(*root, pending->assembled.order, fault)) {
          if (!refuse_order_line(
                  keys.id, line_error(detail::to_read_error(text, fault), line_offset), *root)) {
            return Step::Failed;
          }
        }
        return Step::Line;
      }
      if (pending && belongs_to_pending(*keys.parent)) {
        if (pending->refusal) return Step::Line;  // refused already: its lines go with it
        if (mode == BulkMode::Check) {
          if (*keys.parent == pending->assembled.order.id &&
              (detail::equals(keys.type_name, "Fulfillment") ||
               detail::is_global_id_of(keys.id, "Fulfillment"))) {
            pending->assembled.order.fulfillments.emplace_back().id.assign(keys.id);
          }
          return Step::Line;
        }
        if (Fault fault; !add_child(*root, keys, pending->assembled, fault)) {
          ReadError error = line_error(detail::to_read_error(text, fault), line_offset);
          error.detail += " (a line of order " + pending->assembled.order.id + " from line " +
                          std::to_string(pending->line) + ")";
          pending->refusal = std::move(error);
        }
        return Step::Line;
      }
      return orphan(line_offset, keys, text) ? Step::Line : Step::Failed;
    }
  }

  // A child line whose order is not the one being read.
  bool orphan(std::uint64_t line_offset, const LineKeys& keys, std::string_view text) {
    switch (mode) {
      case BulkMode::Check: orphan_seen = true; return true;
      case BulkMode::Stream:
        // The file changed since it was checked: the line's order has been handed out.
        ready.emplace_back(
            std::unexpected(line_error(
                ReadError{ReadErrorKind::UnknownParent,
                          "__parentId \"" + std::string(*keys.parent) +
                              "\" is not the order being read, nor one of its fulfillments",
                          "__parentId", 0, std::nullopt, std::nullopt},
                line_offset)),
            false);
        return true;
      case BulkMode::Spill:
        return spilled(spill->add_orphan(line, line_offset, keys.id, *keys.parent, text));
    }
    return true;
  }

  // Back to the first line, for a second pass over a seekable input.
  bool rewind() {
    input.clear();
    input.seekg(origin);
    if (!input) return false;
    at = end = 0;
    base = 0;
    eof = false;
    line = 0;
    pending.reset();
    broken_line.reset();
    while (end < 3 && fill()) {
    }
    at = detail::byte_order_mark_length(read_bytes());
    return true;
  }

  // Decides how the file is read. A seekable input is read once to see whether every child line
  // follows its order, with nothing kept: then it is read again and handed out as it goes, a
  // parse cheaper than a spill. Any other input, and a file whose lines are apart, go through the
  // spill, read whole before the first order comes; false when that failed.
  bool plan() {
    if (origin != std::streampos(-1)) {
      mode = BulkMode::Check;
      while (!orphan_seen && step() == Step::Line) {
      }
      if (rewind()) {
        if (!orphan_seen) {
          mode = BulkMode::Stream;
          return true;
        }
      } else {
        // The input could not go back; what was read of it is lost to a second pass.
        ready.push_back(fatal(ReadErrorKind::SpillFailed,
                              "the input could not be read a second time", base + at));
        return false;
      }
    }
    mode = BulkMode::Spill;
    auto opened = detail::OrderSpill::open(spill_folder);
    if (!opened) {
      ready.push_back(fatal(ReadErrorKind::SpillFailed, opened.error(), base + at));
      return false;
    }
    spill.emplace(std::move(*opened));
    Step stepped = Step::Line;
    while ((stepped = step()) == Step::Line) {
    }
    if (stepped == Step::Failed || !finish_pending()) return false;
    if (spill->orphan_count() != 0 && !spilled(spill->resolve_orphans())) return false;
    return true;
  }

  // For a line that the parser refused: its id (empty when it has none that can be read as
  // written) when it is an object with no __parentId, an order line; nothing otherwise.
  static std::optional<std::string_view> order_line_id(std::string_view text) {
    const auto members = json_scan::members_ignoring_ranges(text, kMaxDepth);
    if (!members) return std::nullopt;
    std::string_view id;
    for (const json_scan::Member& member : *members) {
      // A key written with escapes may be any key: the line cannot say what it is.
      if (member.key.find('\\') != std::string_view::npos) return std::nullopt;
      if (member.key == "__parentId") return std::nullopt;
      if (member.key == "id" && member.value.size() >= 2 && member.value.front() == '"' &&
          member.value.find('\\') == std::string_view::npos) {
        id = member.value.substr(1, member.value.size() - 2);
      }
    }
    return id;
  }

  [[nodiscard]] bool belongs_to_pending(std::string_view parent) const {
    const Order& order = pending->assembled.order;
    if (parent == order.id) return true;
    return std::any_of(order.fulfillments.begin(), order.fulfillments.end(),
                       [&](const ShopifyFulfillment& f) { return f.id == parent; });
  }

  // The lines that came away from the order at `item.line`, added to it; its refusal when one
  // of them cannot be.
  std::expected<void, ReadError> join_orphans(detail::SpilledItem& item) {
    detail::AssembledOrder& assembled = *item.order;
    auto orphans = spill->orphans_of(item);
    if (!orphans) {
      return std::unexpected(ReadError{ReadErrorKind::SpillFailed,
                                       orphans.error(),
                                       {},
                                       assembled.offset,
                                       item.line,
                                       std::nullopt});
    }
    if (orphans->empty()) return {};
    for (const detail::Orphan& orphan : *orphans) {
      auto root = parser.parse(orphan.text);
      Fault fault;
      if (root) {
        const LineKeys keys = line_keys(*root);
        if (add_child(*root, keys, assembled, fault)) continue;
      }
      ReadError error = root ? detail::to_read_error(orphan.text, fault) : root.error();
      error.offset += orphan.offset;
      error.line = orphan.line;
      error.detail += " (a line of order " + assembled.order.id + " from line " +
                      std::to_string(item.line) + ")";
      return std::unexpected(std::move(error));
    }
    sort_children(assembled);
    return {};
  }

  void next_bulk() {
    if (!planned) {
      planned = true;
      if (!plan()) return;
    }
    if (mode == BulkMode::Stream) {
      while (ready.empty() && !finished) {
        const Step stepped = step();
        if (stepped == Step::Failed) return;
        if (stepped == Step::End) {
          finish_pending();
          finished = true;
        }
      }
      return;
    }
    while (ready.empty()) {
      auto item = spill->next_item();
      if (!item) {
        ready.push_back(fatal(ReadErrorKind::SpillFailed, item.error(), base + at));
        return;
      }
      if (!*item) {
        finished = true;
        spill.reset();
        return;
      }
      detail::SpilledItem& spilled_item = **item;
      if (spilled_item.refusal) {
        ready.emplace_back(std::unexpected(std::move(*spilled_item.refusal)), false);
        continue;
      }
      if (broken_line && spill->joined_count() != 0) {
        const detail::AssembledOrder& assembled = *spilled_item.order;
        ready.emplace_back(
            std::unexpected(ReadError{
                broken_line->kind,
                "order " + assembled.order.id + " is refused: line " +
                    std::to_string(broken_line->line.value_or(0)) +
                    " cannot be read, and as this file's child lines do not all follow their "
                    "orders, it may have been one of this order's lines",
                {},
                assembled.offset,
                spilled_item.line,
                std::nullopt}),
            false);
        continue;
      }
      if (auto joined = join_orphans(spilled_item); !joined) {
        ready.emplace_back(std::unexpected(std::move(joined.error())), false);
        continue;
      }
      ready.emplace_back(std::move(spilled_item.order->order), false);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // REST list

  Item expected_here(std::string_view what) {
    const std::optional<char> found = peek();
    const std::uint64_t offset = base + at;
    if (!found)
      return fatal(ReadErrorKind::Syntax,
                   "the document ends where " + std::string(what) + " must be", offset);
    return fatal(ReadErrorKind::Syntax, "expected " + std::string(what), offset);
  }

  void next_rest() {
    while (ready.empty() && !finished) {
      switch (phase) {
        case RestPhase::Start:
          if (peek() != '{') {
            ready.push_back(expected_here("'{'"));
            return;
          }
          ++at;
          phase = RestPhase::Members;
          if (peek() == '}') {
            ++at;
            phase = RestPhase::End;
          }
          break;
        case RestPhase::Members: {
          if (peek() != '"') {
            ready.push_back(expected_here("a key in double quotes"));
            return;
          }
          const std::string_view key = take_value();
          const bool orders = key == "\"orders\"";
          if (peek() != ':') {
            ready.push_back(expected_here("':'"));
            return;
          }
          ++at;
          if (!peek()) {
            ready.push_back(expected_here("a value"));
            return;
          }
          if (orders) {
            if (peek() != '[') {
              // null too: a list that is null says nothing about the orders, an empty one would.
              ready.push_back(
                  fatal(ReadErrorKind::WrongType, "expected an array of orders", base + at));
              return;
            } else {
              ++at;
              phase = RestPhase::Orders;
              if (peek() == ']') {
                ++at;
                phase = RestPhase::AfterMember;
              }
            }
          } else {
            // A member this reader does not use: skipped, but it must still be JSON.
            const std::uint64_t offset = base + at;
            if (auto failure = json_scan::find_failure(take_value(), kMaxDepth - 1)) {
              ready.push_back(
                  fatal(ReadErrorKind::Syntax, failure->detail, offset + failure->offset));
              return;
            }
            phase = RestPhase::AfterMember;
          }
          break;
        }
        case RestPhase::AfterMember:
          if (peek() == ',') {
            ++at;
            phase = RestPhase::Members;
          } else if (peek() == '}') {
            ++at;
            phase = RestPhase::End;
          } else {
            ready.push_back(expected_here("',' or '}'"));
            return;
          }
          break;
        case RestPhase::Orders: {
          if (!peek()) {
            ready.push_back(expected_here("an order"));
            return;
          }
          const std::uint64_t offset = base + at;
          const std::string_view text = take_value();
          std::expected<Order, ReadError> order = read_one(text);
          if (!order) {
            order.error().offset += offset;
            order.error().index = index;
          }
          ++index;
          ready.push_back(Item{std::move(order), false});
          phase = RestPhase::AfterOrder;
          break;
        }
        case RestPhase::AfterOrder:
          if (peek() == ',') {
            ++at;
            phase = RestPhase::Orders;
          } else if (peek() == ']') {
            ++at;
            phase = RestPhase::AfterMember;
          } else {
            ready.push_back(expected_here("',' or ']'"));
            return;
          }
          break;
        case RestPhase::End:
          if (peek()) {
            ready.push_back(
                fatal(ReadErrorKind::Syntax, "text after the end of the document", base + at));
          } else {
            finished = true;
          }
          return;
      }
    }
  }

  std::expected<Order, ReadError> read_one(std::string_view text) {
    auto root = parser.parse_padded(text);
    if (!root) return std::unexpected(root.error());
    Order order;
    if (Fault fault; !detail::rest_order_into(*root, order, fault)) {
      return std::unexpected(detail::to_read_error(text, fault));
    }
    return order;
  }
};

OrderStreamReader::OrderStreamReader(std::istream& input, StreamOptions options) {
  std::filesystem::path folder = std::move(options.spill_folder);
  if (folder.empty()) {
    std::error_code error;
    folder = std::filesystem::temp_directory_path(error);
    if (error) folder = ".";
  }
  state_ = std::make_unique<State>(input, std::move(folder));
}
OrderStreamReader::OrderStreamReader(OrderStreamReader&&) noexcept = default;
OrderStreamReader& OrderStreamReader::operator=(OrderStreamReader&&) noexcept = default;
OrderStreamReader::~OrderStreamReader() = default;

std::optional<OrderStreamReader::Item> OrderStreamReader::next() {
  State& state = *state_;
  if (!state.started) state.detect();
  if (state.ready.empty() && !state.finished) {
    if (state.format == StreamFormat::BulkJsonLines) {
      state.next_bulk();
    } else {
      state.next_rest();
    }
  }
  if (state.ready.empty()) return std::nullopt;
  return state.ready.take_front();
}

StreamFormat OrderStreamReader::format() const noexcept {
  return state_->format;
}

std::uint64_t OrderStreamReader::bytes_read() const noexcept {
  return state_->base + state_->at;
}

}  // namespace service::sync::shopify_json
