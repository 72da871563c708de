// The order stream: a window over the input that holds the line or list element being read and
// little more, so memory follows the largest order, not the file.
#include <cstring>
#include <istream>
#include <utility>
#include <vector>

#include "service/sync/shopify_json.hpp"
#include "sync/json_scan.hpp"
#include "sync/shopify_json_detail.hpp"

namespace service::sync::shopify_json {

using detail::Fault;
using json_tape::Value;

namespace {

constexpr std::size_t kChunk = 1 << 16;

// An order of a bulk file whose child lines may still come.
struct Pending {
  // Provided, so that emplacing one runs its members' initializers only: a defaulted
  // constructor would have every new order's few hundred bytes zeroed first.
  Pending() noexcept {}

  Order order;
  std::uint64_t line = 0;
  std::uint64_t offset = 0;
  std::optional<ReadError> refusal;  // a child line that could not be added
};

// What tells a bulk line apart, from one pass over its members: its first "__parentId" (when a
// text), its last text "id" and "__typename", the last two empty when none.
struct LineKeys {
  std::optional<std::string_view> parent;
  std::string_view id;
  std::string_view type_name;
};

enum class RestPhase { Start, Members, AfterMember, Orders, AfterOrder, End };

}  // namespace

struct OrderStreamReader::State {
  explicit State(std::istream& stream) : input(stream) {}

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
  std::uint64_t line = 0;
  std::optional<Pending> pending;
  bool lost_parent = false;  // child lines after an unreadable line have no order to join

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

  // The whole value starting at `at`, read as needed; advances past it.
  std::string_view take_value() {
    while (true) {
      if (auto value_end = json_scan::value_end(read_bytes(), at, eof)) {
        const std::string_view value(buffer.data() + at, *value_end - at);
        at = *value_end;
        return value;
      }
      fill();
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

  void emit_pending() {
    if (!pending) return;
    // Moved once, into its place in the queue: an order is a few hundred bytes of strings.
    if (pending->refusal) {
      ready.emplace_back(std::unexpected(std::move(*pending->refusal)), false);
    } else {
      ready.emplace_back(std::move(pending->order), false);
    }
    pending.reset();
  }

  ReadError line_error(ReadError error, std::uint64_t line_offset) {
    error.offset += line_offset;
    error.line = line;
    return error;
  }

  // A child line for the pending order, whose parent `keys` names: a line item, a fulfillment
  // or a fulfillment's line item. Its keys come by reference, as a call with them spread over
  // six arguments would pass some on the stack for every line.
  bool add_child(Value root, const LineKeys& keys, Fault& fault) {
    const std::string_view parent = *keys.parent;
    // The node's type, from __typename or its global id ("gid://shopify/LineItem/1").
    const auto is = [&]<std::size_t N>(const char(&type)[N]) {
      return detail::equals(keys.type_name, type) || detail::is_global_id_of(keys.id, type);
    };
    Order& order = pending->order;
    if (parent == order.id) {
      if (is("LineItem")) {
        // Read in place; a fault refuses the whole order, so a part-read item is never seen.
        // Orders mostly have a few items: room for some spares growing one at a time.
        if (order.line_items.empty()) order.line_items.reserve(4);
        return detail::graphql_line_item_into(root, order.line_items.emplace_back(), fault);
      }
      if (is("Fulfillment")) {
        return detail::graphql_fulfillment_into(root, order.fulfillments.emplace_back(), fault);
      }
      return true;
    }
    for (ShopifyFulfillment& fulfillment : order.fulfillments) {
      if (fulfillment.id != parent) continue;
      if (!is("FulfillmentLineItem")) return true;
      std::optional<std::string> product;
      if (!detail::graphql_fulfillment_line_item_into(root, product, fault)) return false;
      if (product) fulfillment.product_ids.push_back(std::move(*product));
      return true;
    }
    // An ungrouped bulk export may write a child after other orders; holding every order back
    // until the end would make memory follow the file, so such a file is refused, saying why.
    fault = Fault{ReadErrorKind::UnknownParent,
                  "__parentId \"" + std::string(parent) + "\" is not the order being read, " +
                      order.id +
                      ", nor one of its fulfillments; child lines must follow their order with "
                      "no other order between them, as a bulk query grouped by parent writes "
                      "them (groupObjects: true)",
                  {}};
    return false;
  }

  // Reads lines until an item is ready or the input ends.
  void next_bulk() {
    while (ready.empty()) {
      // One line, without its line end.
      std::size_t line_end = read_bytes().find('\n', at);
      while (line_end == std::string::npos) {
        const std::size_t searched = end - at;  // fill() may move the bytes, not `at` in them
        if (!fill()) break;
        line_end = read_bytes().find('\n', at + searched);
      }
      if (line_end == std::string::npos) {
        if (at == end) {
          emit_pending();
          finished = true;
          return;
        }
        line_end = end;
      }
      ++line;
      const std::uint64_t line_offset = base + at;
      std::string_view text(buffer.data() + at, line_end - at);
      at = line_end < end ? line_end + 1 : line_end;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;

      auto root = parser.parse_padded(text);
      if (!root) {
        unreadable(line_error(root.error(), line_offset));
        continue;
      }
      LineKeys keys;
      if (root->is_object()) {
        bool parent_seen = false;
        for (const json_tape::Member field : root->members()) {
          std::string_view value;
          if (detail::equals(field.key, "__parentId")) {
            if (!parent_seen && field.value.get_string(value)) keys.parent = value;
            parent_seen = true;
          } else if (detail::equals(field.key, "id")) {
            if (field.value.get_string(value)) keys.id = value;
          } else if (detail::equals(field.key, "__typename")) {
            if (field.value.get_string(value)) keys.type_name = value;
          }
        }
      }
      if (!keys.parent) {
        emit_pending();
        lost_parent = false;
        pending.emplace();
        if (Fault fault; !detail::graphql_order_into(*root, pending->order, fault)) {
          pending.reset();
          // Its child lines will find no order: they go with it.
          lost_parent = true;
          ready.push_back(Item{
              std::unexpected(line_error(detail::to_read_error(text, fault), line_offset)), false});
          continue;
        }
        pending->line = line;
        pending->offset = line_offset;
        continue;
      }
      if (!pending) {
        if (lost_parent) continue;
        ready.push_back(Item{
            std::unexpected(line_error(
                ReadError{ReadErrorKind::UnknownParent,
                          "__parentId \"" + std::string(*keys.parent) + "\" comes before any order",
                          {},
                          0,
                          std::nullopt,
                          std::nullopt},
                line_offset)),
            false});
        continue;
      }
      if (pending->refusal) continue;
      if (Fault fault; !add_child(*root, keys, fault)) {
        ReadError error = line_error(detail::to_read_error(text, fault), line_offset);
        if (fault.kind == ReadErrorKind::UnknownParent) {
          ready.push_back(Item{std::unexpected(std::move(error)), false});
        } else {
          error.detail += " (a line of order " + pending->order.id + " from line " +
                          std::to_string(pending->line) + ")";
          pending->refusal = std::move(error);
        }
      }
    }
  }

  // A line that is not JSON: it may have belonged to the order being read, which is refused with
  // it; one refusal either way.
  void unreadable(ReadError error) {
    if (pending && !pending->refusal) {
      error.detail += "; order " + pending->order.id + " from line " +
                      std::to_string(pending->line) +
                      " is refused with it, as the line may be one of its own";
      pending->refusal = std::move(error);
      emit_pending();
    } else if (pending) {
      emit_pending();
    } else {
      ready.push_back(Item{std::unexpected(std::move(error)), false});
    }
    lost_parent = true;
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
            if (peek() == 'n') {
              take_value();  // null: no orders
              phase = RestPhase::AfterMember;
            } else if (peek() != '[') {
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

OrderStreamReader::OrderStreamReader(std::istream& input)
    : state_(std::make_unique<State>(input)) {}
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
