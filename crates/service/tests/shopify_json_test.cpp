// The Shopify readers on payloads written after the field shapes of Shopify's REST and GraphQL
// Admin API reference, the order stream on whole files, and the card mapping.
#include "service/sync/shopify_json.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/diagnostics.hpp"
#include "service/sync/shopify_json_card.hpp"

namespace {

using namespace service::sync::shopify_json;
using service::db::sqlite::CardRow;
using service::db::sqlite::NoteRow;

// One order as the orders/updated webhook sends it (REST's shape, bare). Ids above 2^53 (the
// order's, and 2^53 + 1 for a product) would be rounded by a double; the global ids escape their
// slashes as Shopify's encoder does; the tracking number holds a newline and non-ASCII letters;
// fields the reader does not use, of every shape, sit between the ones it does.
const std::string kRestOrder = R"({
  "id": 820982911946154508,
  "admin_graphql_api_id": "gid:\/\/shopify\/Order\/820982911946154508",
  "name": "#1001",
  "email": "jon@example.com",
  "created_at": "2026-03-01T10:00:00-05:00",
  "updated_at": "2026-03-02T11:30:00-05:00",
  "cancelled_at": null,
  "total_price": "598.94",
  "test": false,
  "note_attributes": [],
  "customer": {
    "id": 207119551,
    "admin_graphql_api_id": "gid:\/\/shopify\/Customer\/207119551",
    "email": "jon@example.com",
    "first_name": "Jon",
    "last_name": "Snø",
    "default_address": {"city": "Ottawa", "country_code": "CA"}
  },
  "line_items": [
    {"id": 466157049, "admin_graphql_api_id": "gid:\/\/shopify\/LineItem\/466157049",
     "product_id": 632910392, "variant_id": 39072856, "title": "Headset", "quantity": 1,
     "price": "199.00", "properties": []},
    {"id": 518995019, "product_id": 9007199254740993, "title": "Controller — serial",
     "quantity": 2, "properties": {}, "tax_lines": [{"rate": 0.13, "price": "26.00"}]},
    {"id": 703073504, "product_id": null, "title": "Custom engraving", "quantity": 1}
  ],
  "fulfillments": [
    {"id": 255858046, "admin_graphql_api_id": "gid:\/\/shopify\/Fulfillment\/255858046",
     "order_id": 820982911946154508, "status": "success", "shipment_status": null,
     "tracking_company": "UPS", "tracking_number": "1Z 2345\nÅsa-ü",
     "tracking_numbers": ["1Z 2345\nÅsa-ü"], "tracking_urls": [],
     "line_items": [{"id": 466157049, "product_id": 632910392, "title": "Headset", "quantity": 1}]},
    {"id": 1022782888, "status": "success", "shipment_status": "in_transit",
     "tracking_number": null,
     "line_items": [
       {"id": 518995019, "product_id": 9007199254740993, "title": "Controller — serial", "quantity": 2},
       {"id": 703073504, "product_id": null, "title": "Custom engraving", "quantity": 1}]},
    {"id": 1022782889, "status": "cancelled", "shipment_status": null, "line_items": []}
  ],
  "a_field_of_a_later_version": {"nested": [1, 2.5, {"deeper": null}]}
})";

// The same order as a GraphQL Admin API response.
const std::string kGraphqlResponse = R"({"data": {"order": {
  "id": "gid:\/\/shopify\/Order\/820982911946154508",
  "legacyResourceId": "820982911946154508",
  "name": "#1001",
  "email": "jon@example.com",
  "updatedAt": "2026-03-02T11:30:00-05:00",
  "cancelledAt": null,
  "displayFulfillmentStatus": "PARTIALLY_FULFILLED",
  "customer": {"id": "gid://shopify/Customer/207119551", "firstName": "Jon", "lastName": "Snø"},
  "lineItems": {"nodes": [
    {"id": "gid://shopify/LineItem/466157049", "title": "Headset", "quantity": 1,
     "product": {"id": "gid://shopify/Product/632910392"}},
    {"id": "gid://shopify/LineItem/518995019", "title": "Controller — serial", "quantity": 2,
     "product": {"id": "gid://shopify/Product/9007199254740993"}},
    {"id": "gid://shopify/LineItem/703073504", "title": "Custom engraving", "quantity": 1,
     "product": null}]},
  "fulfillments": [
    {"id": "gid://shopify/Fulfillment/255858046", "status": "SUCCESS", "displayStatus": "FULFILLED",
     "trackingInfo": [{"company": "UPS", "number": "1Z 2345\nÅsa-ü", "url": null}],
     "fulfillmentLineItems": {"edges": [{"node": {"id": "gid://shopify/FulfillmentLineItem/1",
       "quantity": 1, "lineItem": {"id": "gid://shopify/LineItem/466157049",
       "product": {"id": "gid://shopify/Product/632910392"}}}}]}},
    {"id": "gid://shopify/Fulfillment/1022782888", "status": "SUCCESS",
     "displayStatus": "IN_TRANSIT", "trackingInfo": [],
     "fulfillmentLineItems": {"nodes": [
       {"lineItem": {"product": {"id": "gid://shopify/Product/9007199254740993"}}},
       {"lineItem": {"product": null}}]}},
    {"id": "gid://shopify/Fulfillment/1022782889", "status": "CANCELLED",
     "displayStatus": "CANCELED", "fulfillmentLineItems": {"nodes": []}}
  ]}},
  "extensions": {"cost": {"requestedQueryCost": 12, "actualQueryCost": 9}}})";

// The same order from a bulk query: the order node, then its connections' nodes as lines of their
// own that point to their parent.
const std::string kBulkLines =
    R"({"id":"gid:\/\/shopify\/Order\/820982911946154508","name":"#1001","email":"jon@example.com","updatedAt":"2026-03-02T11:30:00-05:00","cancelledAt":null,"customer":{"id":"gid:\/\/shopify\/Customer\/207119551","firstName":"Jon","lastName":"Snø"},"fulfillments":[{"id":"gid:\/\/shopify\/Fulfillment\/255858046","status":"SUCCESS","displayStatus":"FULFILLED","trackingInfo":[{"number":"1Z 2345\nÅsa-ü"}]},{"id":"gid:\/\/shopify\/Fulfillment\/1022782888","status":"SUCCESS","displayStatus":"IN_TRANSIT"},{"id":"gid:\/\/shopify\/Fulfillment\/1022782889","status":"CANCELLED","displayStatus":"CANCELED"}]}
{"id":"gid:\/\/shopify\/LineItem\/466157049","title":"Headset","quantity":1,"product":{"id":"gid:\/\/shopify\/Product\/632910392"},"__parentId":"gid:\/\/shopify\/Order\/820982911946154508"}
{"id":"gid:\/\/shopify\/LineItem\/518995019","title":"Controller — serial","quantity":2,"product":{"id":"gid:\/\/shopify\/Product\/9007199254740993"},"__parentId":"gid:\/\/shopify\/Order\/820982911946154508"}
{"id":"gid:\/\/shopify\/LineItem\/703073504","title":"Custom engraving","quantity":1,"product":null,"__parentId":"gid:\/\/shopify\/Order\/820982911946154508"}
{"id":"gid:\/\/shopify\/FulfillmentLineItem\/1","lineItem":{"product":{"id":"gid:\/\/shopify\/Product\/632910392"}},"__parentId":"gid:\/\/shopify\/Fulfillment\/255858046"}
{"id":"gid:\/\/shopify\/FulfillmentLineItem\/2","lineItem":{"product":{"id":"gid:\/\/shopify\/Product\/9007199254740993"}},"__parentId":"gid:\/\/shopify\/Fulfillment\/1022782888"}
{"id":"gid:\/\/shopify\/FulfillmentLineItem\/3","lineItem":{"product":null},"__parentId":"gid:\/\/shopify\/Fulfillment\/1022782888"}
)";

// The record to expect when the input gives nothing but an id: every other field keeps its
// default.
Order bare_order(std::uint64_t numeric_id) {
  Order order;
  order.id = "gid://shopify/Order/" + std::to_string(numeric_id);
  order.numeric_id = numeric_id;
  return order;
}

// The one record that the webhook, REST, GraphQL and bulk texts above must all give. The second
// fulfillment has two line items but one product id, because the engraving's product is null. A
// null or FULFILLED delivery status becomes no shipment status, and the customer's name is joined
// from its two parts.
Order expected_order() {
  return Order{
      .id = "gid://shopify/Order/820982911946154508",
      .numeric_id = 820982911946154508ULL,
      .name = "#1001",
      .email = "jon@example.com",
      .customer_id = "gid://shopify/Customer/207119551",
      .customer_name = "Jon Snø",
      .line_items = {{"gid://shopify/LineItem/466157049", "gid://shopify/Product/632910392",
                      "Headset", 1},
                     {"gid://shopify/LineItem/518995019", "gid://shopify/Product/9007199254740993",
                      "Controller — serial", 2},
                     {"gid://shopify/LineItem/703073504", std::nullopt, "Custom engraving", 1}},
      .fulfillments = {{"gid://shopify/Fulfillment/255858046",
                        "success",
                        std::nullopt,
                        {"gid://shopify/Product/632910392"}},
                       {"gid://shopify/Fulfillment/1022782888",
                        "success",
                        "in_transit",
                        {"gid://shopify/Product/9007199254740993"}},
                       {"gid://shopify/Fulfillment/1022782889", "cancelled", std::nullopt, {}}},
      .updated_at = "2026-03-02T11:30:00-05:00",
      .cancelled_at = std::nullopt,
  };
}

// Reads a whole text with the reader's default options. The items are moved out, so they may be
// used after the reader and its input are gone.
std::vector<OrderStreamReader::Item> read_stream(const std::string& text) {
  std::istringstream input(text);
  OrderStreamReader reader(input);
  std::vector<OrderStreamReader::Item> items;
  while (auto item = reader.next()) items.push_back(std::move(*item));
  return items;
}

TEST(ShopifyJsonOrder, EveryApiGivesTheSameRecord) {
  const Order expected = expected_order();
  // The result is compared with a plain Order, so a refusal counts as unequal and needs no check
  // of its own.
  EXPECT_EQ(read_order(kRestOrder), expected) << "webhook, bare";
  EXPECT_EQ(read_order(R"({"order": )" + kRestOrder + "}"), expected) << "REST, wrapped";
  auto listed = read_orders(R"({"orders": [)" + kRestOrder + "," + kRestOrder + "]}");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The same order listed twice comes back twice: the list reader does not merge equal ids.
  EXPECT_EQ(*listed, (std::vector<Order>{expected, expected}));
  EXPECT_EQ(read_graphql_order(kGraphqlResponse), expected) << "GraphQL";

  auto bulk = read_stream(kBulkLines);
  // Seven lines, the order and its six children, make one item.
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].order, expected) << "bulk lines";
}

TEST(ShopifyJsonOrder, IdsAbove2To53AreExact) {
  // The order id is 2^53 + 1, which a double would round to 9007199254740992. The line item's id
  // is 2^64 - 1, the largest an unsigned 64-bit integer holds, and the product's is 2^63 - 1.
  auto order = read_order(R"({"id": 9007199254740993, "line_items": [{"id": 18446744073709551615,
      "product_id": 9223372036854775807}]})");
  ASSERT_TRUE(order.has_value()) << order.error();
  EXPECT_EQ(order->numeric_id, 9007199254740993ULL);
  // The JSON carries no admin_graphql_api_id, so the global id is built from the number.
  EXPECT_EQ(order->id, "gid://shopify/Order/9007199254740993");
  EXPECT_EQ(order->line_items.at(0).id, "gid://shopify/LineItem/18446744073709551615");
  EXPECT_EQ(order->line_items.at(0).product_id, "gid://shopify/Product/9223372036854775807");
}

TEST(ShopifyJsonOrder, OrderWithoutFulfillmentsOrCustomer) {
  // A customer sent as [] (an empty object from some encoders) and no fulfillments key at all.
  auto order = read_order(
      R"({"order": {"id": 450789469, "name": "#1002", "email": null, "customer": [],
          "line_items": [], "cancelled_at": "2026-03-05T09:00:00Z"}})");
  ASSERT_TRUE(order.has_value()) << order.error();
  // Starting from the bare order also checks that the null email and the [] customer leave their
  // fields empty.
  Order expected = bare_order(450789469);
  expected.name = "#1002";
  expected.cancelled_at = "2026-03-05T09:00:00Z";
  EXPECT_EQ(*order, expected);
}

// Each case is read in both spellings and must give the same name. The displayName "J. S." is
// there to show that it loses to a first or last name.
TEST(ShopifyJsonOrder, CustomerNameFromTheNamePartsThereAre) {
  struct Case {
    // Placed after an "id" member and a comma, so it must hold at least one member for the JSON to
    // be valid.
    std::string_view rest_customer;     // members of a REST customer
    std::string_view graphql_customer;  // the same in GraphQL's spelling, with a displayName
    // Empty when neither part gives a name, which differs from an empty string.
    std::optional<std::string> name;
  };
  const std::vector<Case> cases{
      {R"("first_name": "Jon", "last_name": "Snø")",
       R"("firstName": "Jon", "lastName": "Snø", "displayName": "J. S.")", "Jon Snø"},
      {R"("first_name": "Jon", "last_name": null)",
       R"("firstName": "Jon", "lastName": null, "displayName": "J. S.")", "Jon"},
      {R"("last_name": "Snø")", R"("lastName": "Snø", "displayName": "J. S.")", "Snø"},
      // A number is kept as its JSON text; an object is no name.
      {R"("first_name": 7, "last_name": {"x": 1})", R"("firstName": 7, "lastName": {"x": 1})", "7"},
      // A name part given twice: the last one counts.
      {R"("first_name": 1, "first_name": "Ada", "last_name": "Lovelace")",
       R"("firstName": 1, "firstName": "Ada", "lastName": "Lovelace")", "Ada Lovelace"},
      {R"("first_name": null)", R"("firstName": null)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto rest =
        read_order(R"({"id": 1, "customer": {"id": 2, )" + std::string(c.rest_customer) + "}}");
    ASSERT_TRUE(rest.has_value()) << rest.error();
    EXPECT_EQ(rest->customer_name, c.name) << c.rest_customer;
    auto graphql = read_graphql_order(
        R"({"id": "gid://shopify/Order/1", "customer": {"id": "gid://shopify/Customer/2", )" +
        std::string(c.graphql_customer) + "}}");
    ASSERT_TRUE(graphql.has_value()) << graphql.error();
    EXPECT_EQ(graphql->customer_name, c.name) << c.graphql_customer;
  }
  // Without a first or last name, GraphQL's displayName is the name.
  auto display = read_graphql_order(
      R"({"id": "gid://shopify/Order/1", "customer": {"displayName": "Jon Snø"}})");
  ASSERT_TRUE(display.has_value()) << display.error();
  // The fallback applies only here, where the customer has no name parts at all.
  EXPECT_EQ(display->customer_name, "Jon Snø");
}

TEST(ShopifyJsonFulfillment, WrappedBareAndListed) {
  // In a raw string the \n stays a backslash and an n, so the reader meets a JSON escape and not a
  // bare newline, which JSON forbids inside a string.
  const std::string bare = R"({"id": 1022782890, "order_id": 450789469, "status": "success",
      "shipment_status": "carrier_picked_up", "tracking_number": "X\n1",
      "line_items": [{"id": 1, "product_id": 632910392}, {"id": 2, "product_id": null}]})";
  // Line item 2 has a null product and adds nothing to the product ids.
  const ShopifyFulfillment expected{"gid://shopify/Fulfillment/1022782890",
                                    "success",
                                    "carrier_picked_up",
                                    {"gid://shopify/Product/632910392"}};
  EXPECT_EQ(read_fulfillment(bare), expected);
  EXPECT_EQ(read_fulfillment(R"({"fulfillment": )" + bare + "}"), expected);
  // Has no line_items member at all, which reads as no products and is not refused.
  const std::string cancelled = R"({"id": 7, "status": "cancelled", "shipment_status": null})";
  EXPECT_EQ(read_fulfillments(R"({"fulfillments": [)" + bare + "," + cancelled + "]}"),
            (std::vector<ShopifyFulfillment>{
                expected, {"gid://shopify/Fulfillment/7", "cancelled", std::nullopt, {}}}));
  // An empty list is a result with no elements, not an error.
  EXPECT_EQ(read_fulfillments(R"({"fulfillments": []})"), std::vector<ShopifyFulfillment>{});
}

TEST(ShopifyJsonFulfillment, EventsAsTrackingEvents) {
  const std::string event = R"({"id": 944956395, "fulfillment_id": 255858046,
      "status": "in_transit", "message": "Left the depot", "happened_at": "2026-03-02T08:00:00Z",
      "admin_graphql_api_id": "gid:\/\/shopify\/FulfillmentEvent\/944956395"})";
  // The first event brings its global id along. The second one further down has only a number, and
  // its id is built from that in the same form.
  const TrackingEvent expected{"gid://shopify/FulfillmentEvent/944956395", "in_transit"};
  // A single event, bare or wrapped, also comes back as a list of one, so callers handle one
  // shape.
  EXPECT_EQ(read_fulfillment_events(event), std::vector<TrackingEvent>{expected});
  EXPECT_EQ(read_fulfillment_events(R"({"fulfillment_event": )" + event + "}"),
            std::vector<TrackingEvent>{expected});
  EXPECT_EQ(read_fulfillment_events(R"({"fulfillment_events": [)" + event +
                                    R"(, {"id": 944956396, "status": "delivered"}]})"),
            (std::vector<TrackingEvent>{
                expected, {"gid://shopify/FulfillmentEvent/944956396", "delivered"}}));
}

// GraphQL's upper-case values are lowered to REST's spelling. Values that say nothing about where
// the parcel is, such as FULFILLED or SUBMITTED, become no status, while an unknown value is
// passed on in lower case and not refused.
TEST(ShopifyJsonGraphql, EnumValuesTakeRestSpelling) {
  struct Case {
    // Carries its own quotes, so that a case can also be a bare null.
    std::string_view display_status;  // JSON text
    std::optional<std::string> shipment_status;
  };
  const std::vector<Case> cases{
      {R"("IN_TRANSIT")", "in_transit"},
      {R"("OUT_FOR_DELIVERY")", "out_for_delivery"},
      {R"("CARRIER_PICKED_UP")", "carrier_picked_up"},
      {R"("A_VALUE_OF_A_LATER_VERSION")", "a_value_of_a_later_version"},
      {R"("FULFILLED")", std::nullopt},
      {R"("MARKED_AS_FULFILLED")", std::nullopt},
      {R"("CANCELED")", std::nullopt},
      {R"("SUBMITTED")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string json = R"({"id": "gid://shopify/Order/1", "fulfillments": [
        {"id": "gid://shopify/Fulfillment/2", "status": "SUCCESS", "displayStatus": )" +
                             std::string(c.display_status) + "}]}";
    auto order = read_graphql_order(json);
    ASSERT_TRUE(order.has_value()) << order.error();
    // Needed before fulfillments[0] is used below.
    ASSERT_EQ(order->fulfillments.size(), 1u);
    EXPECT_EQ(order->fulfillments[0].status, "success");
    EXPECT_EQ(order->fulfillments[0].shipment_status, c.shipment_status) << c.display_status;
  }
}

// Each case pins the kind, the byte offset counted from 0, and the path of the fault. The path
// names a field when a value is wrong or missing; when the text itself cannot be parsed, or a
// number does not fit, it is empty.
TEST(ShopifyJsonErrors, MalformedInputIsALocatedError) {
  // Opens two objects. With 62 arrays that makes 64 levels, so the 63rd bracket, at index 62 after
  // this prefix, is the first one too deep.
  const std::string deep_prefix = R"({"order": {"id": 1, "x": )";
  struct Case {
    std::string name;
    std::string json;
    ReadErrorKind kind;
    // For a wrong value this is its first byte: in {"id": -3} the minus sign is byte 7. Input that
    // ends too early is reported at its size, one past the last byte.
    std::size_t offset;
    std::string path;
  };
  // Cut inside a string, so the fault is only known at the end of the text.
  const std::string truncated = R"({"order": {"id": 1, "name": "#10)";
  // An ordinary literal, because \xff must become one real byte; a raw string would keep the four
  // characters. A hex escape takes in all hex digits that follow, and here the escaped quote ends
  // it.
  const std::string bad_utf8 = "{\"order\": {\"id\": 1, \"name\": \"#10\xff\"}}";
  const std::vector<Case> cases{
      {"empty", "", ReadErrorKind::Empty, 0, ""},
      {"white space only", " \n\t", ReadErrorKind::Empty, 0, ""},
      {"truncated", truncated, ReadErrorKind::Syntax, truncated.size(), ""},
      {"missing comma", R"({"order": {"id": 1 "name": "x"}})", ReadErrorKind::Syntax, 19, ""},
      {"string for a number", R"({"order": {"id": "1001"}})", ReadErrorKind::WrongType, 17,
       "order.id"},
      {"id beyond 64 bits", R"({"order": {"id": 18446744073709551616}})",
       ReadErrorKind::NumberTooLarge, 17, ""},
      {"negative id", R"({"id": -3})", ReadErrorKind::WrongType, 7, "id"},
      {"invalid UTF-8", bad_utf8, ReadErrorKind::InvalidUtf8, bad_utf8.find('\xff'), ""},
      {"lone surrogate escape", R"({"id": 1, "name": "#1\udc00"})", ReadErrorKind::Syntax, 21, ""},
      {"deep nesting", deep_prefix + std::string(100, '[') + std::string(100, ']') + "}}",
       ReadErrorKind::TooDeep, deep_prefix.size() + 62, ""},
      {"object for a list", R"({"id": 1, "line_items": {"id": 2}})", ReadErrorKind::WrongType, 24,
       "line_items"},
      {"text for a product id",
       R"({"id": 1, "line_items": [{"id": 2}, {"id": 3, "product_id": "9"}]})",
       ReadErrorKind::WrongType, 60, "line_items[1].product_id"},
      {"no id", R"({"order": {"name": "#1"}})", ReadErrorKind::MissingField, 10, "order"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, as the assertions themselves do not say which
    // case they belong to.
    SCOPED_TRACE(c.name);
    auto order = read_order(c.json);
    // Streams the order that was read by mistake, which exists only when this check fails.
    ASSERT_FALSE(order.has_value()) << *order;
    EXPECT_EQ(order.error().kind, c.kind) << order.error();
    EXPECT_EQ(order.error().offset, c.offset) << order.error();
    EXPECT_EQ(order.error().path, c.path) << order.error();
  }
}

TEST(ShopifyJsonErrors, EveryReaderLocatesItsFaults) {
  auto fulfillment = read_fulfillment(R"({"fulfillment": {"id": 1, "line_items": 5}})");
  ASSERT_FALSE(fulfillment.has_value());
  // Pins the whole wording: offset, path, what was needed and what was found. Byte 40 is the 5
  // itself. Rewording the message means changing this line too.
  EXPECT_EQ(fulfillment.error().message(),
            "byte 40: fulfillment.line_items: expected an array, found a number");

  auto events = read_fulfillment_events(R"({"fulfillment_events": [{"id": 1}, {"id": true}]})");
  ASSERT_FALSE(events.has_value());
  // List positions in a path count from 0, so [1] is the second event. The first one is valid, yet
  // the list as a whole is refused.
  EXPECT_EQ(events.error().path, "fulfillment_events[1].id");
  EXPECT_EQ(events.error().offset, 42u);

  auto graphql = read_graphql_order(R"({"data": {"order": {"id": "gid://shopify/Product/1"}}})");
  ASSERT_FALSE(graphql.has_value());
  // A well-formed id of another kind of record is refused by its prefix, so a product cannot pass
  // for an order.
  EXPECT_EQ(graphql.error().kind, ReadErrorKind::WrongType);
  EXPECT_EQ(graphql.error().path, "data.order.id");
  // Byte 26 is the opening quote of the id's value.
  EXPECT_EQ(graphql.error().offset, 26u);

  auto list = read_orders(R"({"orderz": []})");
  ASSERT_FALSE(list.has_value());
  // A list under another key is an error; reading it as no orders would hide a wrong document.
  EXPECT_EQ(list.error().kind, ReadErrorKind::MissingField);
}

// Line 4 is cut short: it cannot say whose line it was.
const std::string kBulkWithACutLine = R"({"id":"gid://shopify/Order/1","name":"#1"}
{"id":"gid://shopify/Order/2","name":"#2"}
{"id":"gid://shopify/LineItem/20","title":"Cable","quantity":1,"__parentId":"gid://shopify/Order/2"}
{"id":"gid://shopify/Order/3","name":
{"id":"gid://shopify/LineItem/30","title":"Lost","quantity":1,"__parentId":"gid://shopify/Order/3"}

{"id":"gid://shopify/Order/4","name":"#4"}
)";

TEST(ShopifyJsonStream, BulkLinesWithABadLineInTheMiddle) {
  const std::string& text = kBulkWithACutLine;
  auto items = read_stream(text);
  ASSERT_EQ(items.size(), 4u);
  // The child of the unreadable order 3 has no order in the file: refused on its own, and such
  // refusals come before the orders.
  ASSERT_FALSE(items[0].order.has_value());
  EXPECT_EQ(items[0].order.error().kind, ReadErrorKind::UnknownParent);
  EXPECT_EQ(items[0].order.error().line, 5u);
  EXPECT_NE(items[0].order.error().message().find("gid://shopify/Order/3"), std::string::npos)
      << items[0].order.error().message();
  ASSERT_TRUE(items[1].order.has_value()) << items[1].order.error();
  EXPECT_EQ(items[1].order->name, "#1");
  // Every order's lines follow it, so the cut line can only be one of order 2's, which is
  // refused with it.
  ASSERT_FALSE(items[2].order.has_value());
  EXPECT_EQ(items[2].order.error().kind, ReadErrorKind::Syntax);
  EXPECT_EQ(items[2].order.error().line, 4u);
  EXPECT_EQ(items[2].order.error().offset, text.find("\n{\"id\":\"gid://shopify/LineItem/30"));
  EXPECT_NE(items[2].order.error().message().find("gid://shopify/Order/2"), std::string::npos)
      << items[2].order.error().message();
  // The damage stays within one line, so the stream goes on to order 4.
  EXPECT_FALSE(items[2].fatal);
  ASSERT_TRUE(items[3].order.has_value()) << items[3].order.error();
  EXPECT_EQ(items[3].order->name, "#4");
}

TEST(ShopifyJsonStream, ABadLineInAnUngroupedFileRefusesEveryOrderItMayBelongTo) {
  // Order 1's line item comes last: the cut line may be anyone's.
  const std::string text =
      kBulkWithACutLine +
      R"({"id":"gid://shopify/LineItem/1","title":"Late","quantity":1,"__parentId":"gid://shopify/Order/1"})"
      "\n";
  auto items = read_stream(text);
  ASSERT_EQ(items.size(), 4u);
  ASSERT_FALSE(items[0].order.has_value());
  EXPECT_EQ(items[0].order.error().kind, ReadErrorKind::UnknownParent);
  // Items 1 and 3 are orders 1 and 4. Both are sound on their own lines, but the cut line could
  // have been a child of either, and handing them out might drop that child unnoticed.
  for (std::size_t i : {1u, 3u}) {
    ASSERT_FALSE(items[i].order.has_value()) << i;
    EXPECT_EQ(items[i].order.error().kind, ReadErrorKind::Syntax);
    EXPECT_NE(items[i].order.error().message().find("line 4 cannot be read"), std::string::npos)
        << items[i].order.error().message();
  }
  EXPECT_EQ(items[1].order.error().line, 1u);
  EXPECT_EQ(items[3].order.error().line, 7u);
  ASSERT_FALSE(items[2].order.has_value());
  // Order 2, the last order read before the cut, is reported at the cut line itself.
  EXPECT_EQ(items[2].order.error().line, 4u);
}

TEST(ShopifyJsonStream, BulkChildWithAWrongTypeRefusesItsOrder) {
  // The lines end in \r\n, which must neither break the parsing nor shift the offsets.
  auto items = read_stream(
      "{\"id\":\"gid://shopify/Order/1\"}\r\n"
      "{\"id\":\"gid://shopify/LineItem/2\",\"quantity\":\"two\",\"__parentId\":\"gid://shopify/"
      "Order/1\"}\r\n"
      "{\"id\":\"gid://shopify/Order/3\"}\r\n");
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0].order.has_value());
  EXPECT_EQ(items[0].order.error().kind, ReadErrorKind::WrongType);
  EXPECT_EQ(items[0].order.error().line, 2u);
  EXPECT_EQ(items[0].order.error().path, "quantity");
  EXPECT_EQ(items[0].order.error().offset, 32u + 44u);
  // The next order is read whole, with nothing left over from the refused one.
  EXPECT_EQ(items[1].order, bare_order(3));
}

// The reader holds a window of the input that it reads 64 KiB at a time and moves down as it
// goes: lines and list elements that end just before, on and after a read's end, and ones longer
// than a whole read, must come out whole in both formats.
TEST(ShopifyJsonStream, OrdersAcrossAndLongerThanTheReadWindow) {
  // 65,536 is exactly one read, 65,400 falls just short of it, and 150,000 is longer than two. The
  // short names between them shift where the next record starts within a read.
  const std::size_t kNameLengths[] = {1, 65'400, 65'536, 150'000, 3, 70'000, 10};
  // The same orders are written twice, as bulk lines and as one REST list, so both formats can be
  // held to the same checks.
  std::string bulk;
  std::string rest = R"({"orders": [)";
  for (std::size_t i = 0; i < std::size(kNameLengths); ++i) {
    const std::string id = std::to_string(i + 1);
    const std::string name(kNameLengths[i], 'n');
    bulk += R"({"id":"gid://shopify/Order/)" + id + R"(","name":")" + name + "\"}\n";
    bulk += R"({"id":"gid://shopify/LineItem/)" + id + R"(","title":"T)" + id +
            R"(","quantity":1,"__parentId":"gid://shopify/Order/)" + id + "\"}\n";
    // A comma goes before each element but the first; a leading one would be a syntax error.
    if (i != 0) rest += ",";
    rest += R"({"id":)" + id + R"(,"name":")" + name + R"(","line_items":[{"id":)" + id +
            R"(,"title":"T)" + id + R"(","quantity":1}]})";
  }
  rest += "]}";
  for (const std::string* text : {&bulk, &rest}) {
    std::istringstream input(*text);
    OrderStreamReader reader(input);
    std::vector<OrderStreamReader::Item> items;
    while (auto item = reader.next()) items.push_back(std::move(*item));
    // Holds for any trailing bytes as well: the reader has taken in the text up to its end, not
    // just up to the last order.
    EXPECT_EQ(reader.bytes_read(), text->size());
    ASSERT_EQ(items.size(), std::size(kNameLengths)) << reader.format();
    for (std::size_t i = 0; i < items.size(); ++i) {
      ASSERT_TRUE(items[i].order.has_value())
          << reader.format() << " " << i << ": " << items[i].order.error().message();
      EXPECT_EQ(items[i].order->numeric_id, i + 1) << reader.format();
      // Compares the whole name, so a byte lost or repeated while the window moves shows as a
      // wrong length.
      EXPECT_EQ(items[i].order->name, std::string(kNameLengths[i], 'n')) << reader.format();
      ASSERT_EQ(items[i].order->line_items.size(), 1u) << reader.format() << " " << i;
      // The title carries the order's number, so a line item given to the neighbouring order is
      // noticed.
      EXPECT_EQ(items[i].order->line_items[0].title, "T" + std::to_string(i + 1));
    }
  }
}

TEST(ShopifyJsonStream, RestListOneOrderAtATime) {
  // A complete JSON object with a wrong type inside, in contrast to the broken texts of
  // BrokenStructureEndsTheStream.
  const std::string bad = R"({"id": "1002"})";
  // The first order spans many lines and a member follows the list, so elements must be found by
  // JSON structure and not by line breaks.
  const std::string text = R"({"orders": [)" + kRestOrder + ",\n" + bad + ",\n" +
                           R"({"id": 1003, "name": "#1003"}], "next": null})";
  std::istringstream input(text);
  OrderStreamReader reader(input);
  auto first = reader.next();
  EXPECT_EQ(reader.format(), StreamFormat::RestOrders);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->order, expected_order());
  auto second = reader.next();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->order.has_value());
  // The position in the list, counted from 0. The path below is relative to the element, so it is
  // "id" and not "orders[1].id".
  EXPECT_EQ(second->order.error().index, 1u);
  EXPECT_EQ(second->order.error().path, "id");
  // The offset counts from the start of the whole text: where the element starts, plus 7 bytes to
  // the quote of "1002".
  EXPECT_EQ(second->order.error().offset, text.find(bad) + 7);
  // The bad element is closed properly, so the reader knows where the next one begins.
  EXPECT_FALSE(second->fatal);
  auto third = reader.next();
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(third->order.has_value());
  EXPECT_EQ(third->order->name, "#1003");
  // The "next" member after the list is read without giving an item, and the byte count then
  // covers it too.
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.bytes_read(), text.size());
}

// Orders read before the break are still handed out, and the fatal item comes last. A caller
// therefore cannot tell that a file is whole until it has read to the end: in the last case the
// fault lies behind the list, after order 1 was delivered.
TEST(ShopifyJsonStream, BrokenStructureEndsTheStream) {
  struct Case {
    std::string text;
    std::size_t items;  // before the fatal one
    ReadErrorKind kind;
  };
  const std::vector<Case> cases{
      {"", 0, ReadErrorKind::Empty},
      {R"({"orders": [{"id": 1}, {"id": 2})", 2, ReadErrorKind::Syntax},
      {R"({"orders": {"id": 1}})", 0, ReadErrorKind::WrongType},
      {R"({"orders": []} {"orders": []})", 0, ReadErrorKind::Syntax},
      {R"({"orders": [{"id": 1}], "next": [1,,2]})", 1, ReadErrorKind::Syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto items = read_stream(c.text);
    // The sound orders plus one fatal item; the reader gives nothing after that.
    ASSERT_EQ(items.size(), c.items + 1);
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_TRUE(items[i].order.has_value());
    ASSERT_FALSE(items.back().order.has_value());
    EXPECT_TRUE(items.back().fatal);
    EXPECT_EQ(items.back().order.error().kind, c.kind);
  }
}

TEST(ShopifyJsonCard, OnlyTheOrdersFieldsChange) {
  // Every field listed gets a value of its own that differs from what the order would bring, so a
  // change to any of them shows.
  const CardRow before{
      .card_id = "C-7",
      .recipient_id = "R-1",
      .recipient_name = "Ada",
      .shopify_order_id = "gid://shopify/Order/1",
      .shopify_order_name = "#1",
      .shopify_customer_id = "gid://shopify/Customer/1",
      .email = "old@example.com",
      .shipment_status = "Delivered",
      .shipment_status_date = "2026-01-01",
      .partial_data = true,
      .is_unassigned = true,
      .unassigned_customer_name = "Someone",
      .last_updated_at = 1700000000,
      .product_names = {"Old"},
      .product_refs_json = R"(["p"])",
      .notes = {NoteRow{"2026-01-02", "kept", "octocat"}},
      .github_issue_number = 42,
  };
  CardRow card = before;
  fill_card_from_order(expected_order(), card);
  // Starts as a copy and changes only the six fields an order fills. Comparing whole rows then
  // proves that the recipient, the date, the notes and the issue number were left alone.
  CardRow expected = before;
  expected.shopify_order_id = "gid://shopify/Order/820982911946154508";
  expected.shopify_order_name = "#1001";
  expected.shopify_customer_id = "gid://shopify/Customer/207119551";
  expected.email = "jon@example.com";
  // Of the three fulfillments only the second has a shipment status, in_transit, and that decides
  // the card's.
  expected.shipment_status = "In Transit";
  // The titles of all line items in their order, including the engraving that has no product.
  expected.product_names = {"Headset", "Controller — serial", "Custom engraving"};
  EXPECT_EQ(card, expected);

  // Absent order fields clear the card's, rather than leaving another order's values behind.
  fill_card_from_order(bare_order(2), card);
  EXPECT_EQ(card.shopify_order_name, std::nullopt);
  EXPECT_EQ(card.email, std::nullopt);
  // Without fulfillments the status goes back to the first stage and does not stay at "In
  // Transit".
  EXPECT_EQ(card.shipment_status, "Preparing");
  EXPECT_TRUE(card.product_names.empty());
  EXPECT_EQ(card.notes, before.notes);
}

// The list is a static because the sink in the test below is a plain function pointer, which
// cannot carry a reference to a local. It is shared by all cases, so each one clears it first.
std::vector<std::string>& captured_warnings() {
  static std::vector<std::string> lines;
  return lines;
}

// No fulfillment at all gives "Preparing", while one without a shipment status already gives
// "Packing". With several, the furthest one counts wherever it stands in the list: "delivered"
// between two others still gives "Delivered". A value the table does not know falls back to
// "Packing" and warns once.
TEST(ShopifyJsonCard, StatusFromJsonFollowsTheProjectionTable) {
  struct Case {
    // Values are separated by a comma and a space, the exact text the loop below splits on.
    std::string shipment_statuses;  // the fulfillments' shipment_status values, as JSON
    std::string display;
    std::size_t warnings;
  };
  const std::vector<Case> cases{
      {"", "Preparing", 0},
      {"null", "Packing", 0},
      {R"("confirmed")", "Packing", 0},
      {R"("label_printed", null)", "Packing", 0},
      {R"(null, "in_transit")", "In Transit", 0},
      {R"("failure")", "In Transit", 0},
      {R"("out_for_delivery", "delivered", "in_transit")", "Delivered", 0},
      {R"("carrier_picked_up")", "Packing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shipment_statuses);
    std::string fulfillments;
    std::string_view rest = c.shipment_statuses;
    // Turns the list into fulfillment objects with ids from 1. An empty list skips the loop and
    // leaves "fulfillments": [].
    for (int id = 1; !rest.empty(); ++id) {
      // For null, "in_transit" the separator is at 4: the first value is the 4 characters before
      // it and the rest starts at 6.
      const auto comma = rest.find(", ");
      // The std::string makes this a string concatenation; two character pointers cannot be added.
      fulfillments += (fulfillments.empty() ? "" : ",") + std::string(R"({"id": )") +
                      std::to_string(id) + R"(, "status": "success", "shipment_status": )" +
                      std::string(rest.substr(0, comma)) + "}";
      // After the last value there is no separator, and an empty rest ends the loop. In that case
      // substr(0, npos) above has taken all that was left.
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
    }
    auto order = read_order(R"({"id": 5, "fulfillments": [)" + fulfillments + "]}");
    ASSERT_TRUE(order.has_value()) << order.error();
    // Warnings of the case before would otherwise be counted again.
    captured_warnings().clear();
    CardRow card;
    card.card_id = "C-1";
    {
      // Takes the warnings only within this block. The plus turns the lambda, which captures
      // nothing, into a function pointer.
      service::ScopedWarningSink sink(
          +[](std::string_view line) { captured_warnings().emplace_back(line); });
      fill_card_from_order(*order, card);
    }
    EXPECT_EQ(card.shipment_status, c.display);
    // Checks both ways: an unknown status must warn, and the known ones must stay silent.
    EXPECT_EQ(captured_warnings().size(), c.warnings);
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile ids and documents: refused, never read as another record

TEST(ShopifyJsonIds, AnOrderIdIsItsPrefixAndDigitsAndNothingElse) {
  // Each of these once read as order 1 (or 7), merging two orders on one card.
  const std::vector<std::string> ids{
      R"(gid://shopify/Order/1/2)", R"(gid://shopify/Order/1?x=1)", R"(gid://shopify/Order/1x)",
      R"(gid://shopify/Order/1 )",  R"(gid://shopify/Order/1\n)",   R"(gid://shopify/Order/0007)",
      R"(gid://shopify/Order/0)",   R"(gid://shopify/Order/)",      R"(gid://shopify/Order/-1)",
  };
  // The ids are pasted into JSON as they stand, so the \n in one of them is a JSON escape and the
  // id ends in a real newline once decoded. The others add a path, a query, a letter, a space,
  // leading zeros or a sign, or have no digits at all.
  for (const std::string& id : ids) {
    const auto order = read_graphql_order(R"({"id":")" + id + R"(","name":"#1"})");
    ASSERT_FALSE(order.has_value()) << id << " read as " << order->id;
    EXPECT_EQ(order.error().kind, ReadErrorKind::WrongType) << id;
    // The fault is put on the id itself, so nothing of the order is kept under a shortened id.
    EXPECT_EQ(order.error().path, "id") << id;
  }
  // The ids of a line item, a product and a customer take no text after their digits either.
  const std::vector<std::pair<std::string, std::string>> nested{
      {R"({"id":"gid://shopify/Order/1","lineItems":[{"id":"gid://shopify/LineItem/2/3"}]})",
       "lineItems[0].id"},
      {R"({"id":"gid://shopify/Order/1","lineItems":[{"id":"gid://shopify/LineItem/2",)"
       R"("product":{"id":"gid://shopify/Product/9 "}}]})",
       "lineItems[0].product.id"},
      {R"({"id":"gid://shopify/Order/1","customer":{"id":"gid://shopify/Customer/5?x"}})",
       "customer.id"},
  };
  // The path leads to the nested record at fault, and the whole order is refused for it, not just
  // that record.
  for (const auto& [json, path] : nested) {
    const auto order = read_graphql_order(json);
    ASSERT_FALSE(order.has_value()) << json;
    EXPECT_EQ(order.error().kind, ReadErrorKind::WrongType) << json;
    EXPECT_EQ(order.error().path, path) << json;
  }
  // The counterpart: the largest 64-bit id is still taken, so the rule is about the form of the id
  // and not its size.
  ASSERT_TRUE(read_graphql_order(R"({"id":"gid://shopify/Order/18446744073709551615"})"));
}

TEST(ShopifyJsonIds, ARestOrderZeroIsNoOrder) {
  const auto order = read_order(R"({"id": 0, "name": "#1"})");
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().kind, ReadErrorKind::WrongType);
  EXPECT_EQ(order.error().path, "id");
  // Shows that the refusal is for zero and not for small ids.
  EXPECT_EQ(read_order(R"({"id": 7})")->id, "gid://shopify/Order/7");
}

// With two ids there is no telling which record is meant, so neither is picked. That differs from
// a customer's name part given twice, where the last one counts.
TEST(ShopifyJsonIds, ASecondIdMemberIsRefused) {
  struct Case {
    std::string json;
    std::string path;
  };
  const std::vector<Case> cases{
      {R"({"id": 1, "name": "#1", "id": 2})", "id"},
      {R"({"id": 1, "line_items": [{"id": 5, "id": 6}]})", "line_items[0].id"},
  };
  // The rule holds for the order and for the records nested in it, even when everything else is
  // valid.
  for (const Case& c : cases) {
    const auto order = read_order(c.json);
    ASSERT_FALSE(order.has_value()) << c.json;
    EXPECT_EQ(order.error().kind, ReadErrorKind::WrongType) << c.json;
    EXPECT_EQ(order.error().path, c.path) << c.json;
  }
  // The same rule for global ids, each of which would be accepted alone.
  const auto graphql =
      read_graphql_order(R"({"id":"gid://shopify/Order/1","id":"gid://shopify/Order/2"})");
  ASSERT_FALSE(graphql.has_value());
  EXPECT_EQ(graphql.error().path, "id");
}

TEST(ShopifyJsonDocuments, ANullOrderListIsNoEmptyList) {
  const auto orders = read_orders(R"({"orders": null})");
  ASSERT_FALSE(orders.has_value());
  // Taking null for an empty list would make a failed answer look like a shop without orders.
  EXPECT_EQ(orders.error().kind, ReadErrorKind::WrongType);
  EXPECT_EQ(orders.error().path, "orders");
  EXPECT_TRUE(read_orders(R"({"orders": []})").has_value());

  const auto items = read_stream(R"({"orders": null})");
  // In a stream there is no next element to go on to, so the single refusal is fatal.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].order.has_value());
  EXPECT_EQ(items[0].order.error().kind, ReadErrorKind::WrongType);
  EXPECT_TRUE(items[0].fatal);
}

TEST(ShopifyJsonDocuments, AByteOrderMarkAtTheStartIsSkipped) {
  // The UTF-8 encoding of the mark, three bytes that some programs write at the start of a text
  // file.
  const std::string bom = "\xEF\xBB\xBF";
  const auto order = read_order(bom + R"({"id": 7, "name": "#7"})");
  ASSERT_TRUE(order.has_value()) << order.error();
  EXPECT_EQ(order->name, "#7");
  // Offsets still count from the first byte given.
  const auto refused = read_order(bom + R"({"id": "7"})");
  ASSERT_FALSE(refused.has_value());
  // 3 bytes of mark plus 7 to the value make 10, so an offset can be used directly on the file as
  // it was given.
  EXPECT_EQ(refused.error().offset, bom.size() + 7);

  // One bulk file and one REST list: the mark must not get in the way of telling the two formats
  // apart either.
  for (const std::string& file : {bom + "{\"id\":\"gid://shopify/Order/1\",\"name\":\"#1\"}\n",
                                  bom + "{\"orders\": [{\"id\": 1, \"name\": \"#1\"}]}"}) {
    const auto items = read_stream(file);
    ASSERT_EQ(items.size(), 1u) << file;
    ASSERT_TRUE(items[0].order.has_value()) << items[0].order.error();
    EXPECT_EQ(items[0].order->name, "#1");
  }
  // Anywhere else it is no JSON, and the refusal says what it is.
  const auto inside = read_order(R"({"id": 7, "name": )" + bom + "}");
  ASSERT_FALSE(inside.has_value());
  EXPECT_NE(inside.error().detail.find("a byte order mark"), std::string::npos)
      << inside.error().detail;
}

// The oversized number is in legacyResourceId, which is not needed for the record, yet it refuses
// the order. The line's id can still be read, so the fault is tied to order 2.
TEST(ShopifyJsonStream, ANumberTooLargeInAnUnreadFieldRefusesOnlyItsOwnOrder) {
  const std::string text =
      R"({"id":"gid://shopify/Order/1","name":"#1"}
{"id":"gid://shopify/LineItem/10","title":"Cable","quantity":1,"__parentId":"gid://shopify/Order/1"}
{"id":"gid://shopify/Order/2","legacyResourceId":123456789012345678901234567890}
{"id":"gid://shopify/LineItem/20","title":"Lamp","quantity":1,"__parentId":"gid://shopify/Order/2"}
{"id":"gid://shopify/Order/3","name":"#3"}
)";
  const auto items = read_stream(text);
  // Three items for five lines: the lamp goes with its refused order and is not reported alone.
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0].order.has_value()) << items[0].order.error();
  ASSERT_EQ(items[0].order->line_items.size(), 1u);
  ASSERT_FALSE(items[1].order.has_value());
  EXPECT_EQ(items[1].order.error().kind, ReadErrorKind::NumberTooLarge);
  EXPECT_EQ(items[1].order.error().line, 3u);
  ASSERT_TRUE(items[2].order.has_value()) << items[2].order.error();
  EXPECT_EQ(items[2].order->name, "#3");
}

TEST(ShopifyJsonStream, ALineThatIsNoBulkObjectNeverLeavesAHalfOrder) {
  // Between order 1 and its line item. Each once had order 1 handed out without its item.
  const std::vector<std::string> lines{
      "[1]",
      "42",
      "null",
      "{}",
      R"({"id":"gid://shopify/LineItem/5","__parentId":null})",
      R"({"id":"gid://shopify/LineItem/5","__parentId":5})",
      R"({"id":"gid://shopify/Order/2","id":"gid://shopify/Order/3"})",
      R"({"id":"gid://shopify/LineItem/5","__parentId":"gid://shopify/Order/1","__parentId":"x"})",
  };
  // Each text is order 1, the odd line, then order 1's line item, so an order handed out too early
  // would lack that item.
  for (const std::string& line : lines) {
    const std::string text =
        "{\"id\":\"gid://shopify/Order/1\",\"name\":\"#1\"}\n" + line +
        "\n{\"id\":\"gid://shopify/LineItem/10\",\"title\":\"Cable\",\"quantity\":1,"
        "\"__parentId\":\"gid://shopify/Order/1\"}\n";
    const auto items = read_stream(text);
    // Which item is refused is left open, since the lines differ in how much they tell. What is
    // fixed is that something is refused and that order 1, if it comes out, is whole.
    bool refused = false;
    for (const auto& item : items) {
      if (!item.order) {
        refused = true;
        // Every refusal must say where it is, so that the odd line can be found in a large file.
        EXPECT_TRUE(item.order.error().line.has_value()) << line;
        continue;
      }
      if (item.order->id == "gid://shopify/Order/1") {
        EXPECT_EQ(item.order->line_items.size(), 1u) << line << ": a half order";
      }
    }
    // Skipping the line in silence fails too, even when order 1 is complete: the line may have
    // stood for data that is now lost.
    EXPECT_TRUE(refused) << line << ": nothing refused";
  }
}

}  // namespace
