/*
 * Holds the checks the fuzz targets share, using the byte scanner as a second opinion on the
 * parser. A refused document goes to check_error, which either matches the scanner's offset or,
 * for errors of content, calls check_sound. Records that were read go through check_order, which
 * hands its fulfillments to check_fulfillment.
 */
#include "shopify_json_fuzz.hpp"

#include "fuzz_check.hpp"
#include "sync/json_scan.hpp"
#include "unicode.hpp"

namespace shopify_json_fuzz {

using namespace service::sync::shopify_json;

void check_error(std::string_view input, const ReadError& error) {
  FUZZ_CHECK(error.offset <= input.size());
  FUZZ_CHECK(!error.detail.empty());
  switch (error.kind) {
    case ReadErrorKind::Empty:
    case ReadErrorKind::Syntax:
    case ReadErrorKind::InvalidUtf8:
    case ReadErrorKind::TooDeep:
    case ReadErrorKind::NumberTooLarge: {
      // The parser refused the document; the scanner must say where.
      const auto failure = service::sync::json_scan::find_failure(input, kMaxDepth);
      FUZZ_CHECK(failure.has_value());
      FUZZ_CHECK(failure->offset == error.offset);
      break;
    }
    // These errors concern what the document says, so it must still be well-formed JSON.
    case ReadErrorKind::WrongType:
    case ReadErrorKind::MissingField:
    case ReadErrorKind::UnknownParent: check_sound(input); break;
  }
}

void check_sound(std::string_view input) {
  FUZZ_CHECK(!service::sync::json_scan::find_failure(input, kMaxDepth).has_value());
  FUZZ_CHECK(service::detail::is_valid_utf8(input));
}

void check_fulfillment(const ShopifyFulfillment& fulfillment) {
  FUZZ_CHECK(fulfillment.id.starts_with("gid://shopify/Fulfillment/"));
  for (const auto& product : fulfillment.product_ids) {
    FUZZ_CHECK(product.starts_with("gid://shopify/Product/"));
  }
}

void check_order(const Order& order) {
  // The second form admits ids with leading zeros: to_string turns 7 into "7", which cannot match
  // an id ending in "007".
  FUZZ_CHECK(order.id == "gid://shopify/Order/" + std::to_string(order.numeric_id) ||
             order.id.starts_with("gid://shopify/Order/0"));
  for (const LineItem& item : order.line_items) {
    FUZZ_CHECK(item.id.starts_with("gid://shopify/LineItem/"));
    FUZZ_CHECK(!item.product_id || item.product_id->starts_with("gid://shopify/Product/"));
  }
  for (const auto& fulfillment : order.fulfillments) check_fulfillment(fulfillment);
}

}  // namespace shopify_json_fuzz
