// The records' debug forms and the errors' messages.
#include <ostream>
#include <string>

#include "debug_format.hpp"
#include "service/sync/shopify_json.hpp"

namespace service::sync::shopify_json {

std::ostream& operator<<(std::ostream& out, const LineItem& item) {
  service::detail::DebugStruct(out, "LineItem")
      .field("id", item.id)
      .field("product_id", item.product_id)
      .field("title", item.title)
      .field("quantity", item.quantity);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Order& order) {
  service::detail::DebugStruct(out, "Order")
      .field("id", order.id)
      .field("numeric_id", order.numeric_id)
      .field("name", order.name)
      .field("email", order.email)
      .field("customer_id", order.customer_id)
      .field("customer_name", order.customer_name)
      .field("line_items", order.line_items)
      .field("fulfillments", order.fulfillments)
      .field("updated_at", order.updated_at)
      .field("cancelled_at", order.cancelled_at);
  return out;
}

std::ostream& operator<<(std::ostream& out, ReadErrorKind kind) {
  // There is no default case, so compilers that check switches over enums can warn when a new kind
  // has no name here.
  switch (kind) {
    case ReadErrorKind::Empty: return out << "Empty";
    case ReadErrorKind::Syntax: return out << "Syntax";
    case ReadErrorKind::InvalidUtf8: return out << "InvalidUtf8";
    case ReadErrorKind::TooDeep: return out << "TooDeep";
    case ReadErrorKind::NumberTooLarge: return out << "NumberTooLarge";
    case ReadErrorKind::WrongType: return out << "WrongType";
    case ReadErrorKind::MissingField: return out << "MissingField";
    case ReadErrorKind::UnknownParent: return out << "UnknownParent";
    case ReadErrorKind::SpillFailed: return out << "SpillFailed";
  }
  // Reached only by a value outside the named kinds, which prints as its number, for example
  // "ReadErrorKind(42)".
  return out << "ReadErrorKind(" << static_cast<int>(kind) << ")";
}

std::string ReadError::message() const {
  std::string text;
  if (line) text += "line " + std::to_string(*line) + ", ";
  if (index) text += "order " + std::to_string(*index) + ", ";
  text += "byte " + std::to_string(offset) + ": ";
  if (!path.empty()) text += path + ": ";
  return text + detail;
}

// Unlike message(), this shows the kind, and passes on the line, index and path even when they are
// unset or empty.
std::ostream& operator<<(std::ostream& out, const ReadError& error) {
  service::detail::DebugStruct(out, "ReadError")
      .field("kind", error.kind)
      .field("detail", error.detail)
      .field("path", error.path)
      .field("offset", error.offset)
      .field("line", error.line)
      .field("index", error.index);
  return out;
}

// Anything other than RestOrders prints as BulkJsonLines, so a third format would need its own
// case here.
std::ostream& operator<<(std::ostream& out, StreamFormat format) {
  return out << (format == StreamFormat::RestOrders ? "RestOrders" : "BulkJsonLines");
}

}  // namespace service::sync::shopify_json
