// The REST Admin API's records and its webhooks' payloads: numeric ids, made global ids here.
#include "service/sync/shopify_json.hpp"
#include "sync/shopify_json_detail.hpp"
#include "sync/shopify_json_values.hpp"

namespace service::sync::shopify_json::detail {
namespace {

// ---------------------------------------------------------------------------------------------
// REST

// A REST record: an object whose "id" member is its numeric id, which becomes the record's
// global id of `type`; `visit(key, value)` reads the other members. `what` names the record in
// faults ("a line item").
template <class Visit>
bool rest_record(Value value, std::string_view what, std::string_view type, std::string& global_id,
                 std::uint64_t& numeric_id, Fault& fault, Visit&& visit) {
  // `what` carries its article, as it is put into whole phrases: "a line item" becomes "a line
  // item object" here and "a line item without an id" below.
  if (!value.is_object()) return fail(fault, wrong_type(std::string(what) + " object", value));
  bool has_id = false;
  const bool read = each_member(value, fault, [&](std::string_view key, Value field) {
    // The id is handled here for every kind of record, so `visit` is never called with "id" and
    // need not deal with it.
    if (!equals(key, "id")) return visit(key, field);
    if (has_id) return second_id(fault);
    has_id = true;
    if (!rest_id(field, numeric_id, fault)) return false;
    // Shopify numbers orders from 1, and an order's id is its card's: an order 0 is no order.
    if (numeric_id == 0 && type == "Order") {
      return fail(fault, {ReadErrorKind::WrongType, "expected an order id, found 0", {}});
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing(std::string(what) + " without an id"));
  assign_global_id(global_id, type, numeric_id);
  return true;
}

// Used for an order's items and for a fulfillment's. The numeric id goes into a local, as only its
// global form is kept in the item.
bool rest_line_item_into(Value value, LineItem& item, Fault& fault) {
  std::uint64_t id = 0;
  return rest_record(value, "a line item", "LineItem", item.id, id, fault,
                     [&](std::string_view key, Value field) {
                       if (equals(key, "product_id")) {
                         // A null product_id means that the item has no product, and clears one
                         // set by an earlier member. Any other value must be readable as an id, or
                         // the item is refused.
                         if (field.is_null()) {
                           item.product_id.reset();
                           return true;
                         }
                         // Read into a local first, so that `item.product_id` is set only once the
                         // number is known to be good.
                         std::uint64_t product = 0;
                         if (!rest_id(field, product, fault)) return false;
                         assign_global_id(item.product_id.emplace(), "Product", product);
                       } else if (equals(key, "title")) {
                         assign_loose_text(field, item.title);
                       } else if (equals(key, "quantity")) {
                         return quantity(field, item.quantity, fault);
                       }
                       return true;
                     });
}

bool rest_customer(Value value, Order& order, Fault& fault) {
  // An empty customer sometimes comes as [] or is missing: no customer.
  if (!value.is_object()) return true;
  LooseView first;
  LooseView last;
  std::optional<std::uint64_t> id;
  const bool read = each_member(value, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      // A null id is accepted without touching `id`. Otherwise emplace() gives rest_id() a number
      // to write to; if that fails, `id` holds a value but is never used, as the function returns
      // before it is looked at.
      return field.is_null() || rest_id(field, id.emplace(), fault);
    } else if (equals(key, "first_name")) {
      first.read(field);
    } else if (equals(key, "last_name")) {
      last.read(field);
    }
    return true;
  });
  if (!read) return false;
  // The order is changed only from here on, after the whole customer was read, so a faulty
  // customer leaves its customer fields alone. A customer without an id still gives the order its
  // name.
  order.customer_id.reset();
  if (id) assign_global_id(order.customer_id.emplace(), "Customer", *id);
  assign_joined_name(first.text, last.text, order.customer_name);
  return true;
}

}  // namespace

bool rest_fulfillment_into(Value value, ShopifyFulfillment& fulfillment, Fault& fault) {
  std::uint64_t id = 0;
  return rest_record(value, "a fulfillment", "Fulfillment", fulfillment.id, id, fault,
                     [&](std::string_view key, Value field) {
                       if (equals(key, "status")) {
                         // Stored as sent, with no change of case. A status without text becomes
                         // an empty string, whereas a shipment status without text stays none.
                         fulfillment.status = loose_text(field).value_or("");
                       } else if (equals(key, "shipment_status")) {
                         fulfillment.shipment_status = loose_text(field);
                       } else if (equals(key, "line_items")) {
                         fulfillment.product_ids.clear();
                         return each_in_list(field, fault, [&](Value element) {
                           // The whole line item is read although only its product is kept, so an
                           // item with no id or a faulty quantity refuses the fulfillment too.
                           // Items without a product are skipped.
                           LineItem item;
                           if (!rest_line_item_into(element, item, fault)) return false;
                           if (item.product_id) {
                             fulfillment.product_ids.push_back(std::move(*item.product_id));
                           }
                           return true;
                         });
                       }
                       return true;
                     });
}

// Keeps the event's id and its status, which is stored as `state`; a status without text gives an
// empty state. The other members are passed over.
bool rest_event_into(Value value, TrackingEvent& event, Fault& fault) {
  std::uint64_t id = 0;
  return rest_record(value, "a fulfillment event", "FulfillmentEvent", event.id, id, fault,
                     [&](std::string_view key, Value field) {
                       if (equals(key, "status")) event.state = loose_text(field).value_or("");
                       return true;
                     });
}

bool rest_order_into(Value value, Order& order, Fault& fault) {
  // The order's own `numeric_id` is passed, not a local as in the other readers, so the order
  // keeps both forms of its id.
  return rest_record(
      value, "an order", "Order", order.id, order.numeric_id, fault,
      [&](std::string_view key, Value field) {
        if (equals(key, "name")) {
          // Assigned whole, so a member without text clears the field instead of refusing the
          // order. The same goes for the email and the two dates.
          order.name = loose_text(field);
        } else if (equals(key, "email")) {
          order.email = loose_text(field);
        } else if (equals(key, "customer")) {
          return rest_customer(field, order, fault);
        } else if (equals(key, "line_items")) {
          // A repeated list replaces the earlier one instead of adding to it; the fulfillments
          // below follow the same rule.
          order.line_items.clear();
          return each_in_list(field, fault, [&](Value element) {
            return rest_line_item_into(element, order.line_items.emplace_back(), fault);
          });
        } else if (equals(key, "fulfillments")) {
          order.fulfillments.clear();
          return each_in_list(field, fault, [&](Value element) {
            // A fault in a nested record stops every loop around it and refuses the whole order,
            // which then holds the part-read fulfillment.
            return rest_fulfillment_into(element, order.fulfillments.emplace_back(), fault);
          });
        } else if (equals(key, "updated_at")) {
          order.updated_at = loose_text(field);
        } else if (equals(key, "cancelled_at")) {
          order.cancelled_at = loose_text(field);
        }
        return true;
      });
}

}  // namespace service::sync::shopify_json::detail
