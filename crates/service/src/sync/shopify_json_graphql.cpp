// The GraphQL Admin API's order nodes, and the nodes of a bulk query's lines.
#include "service/sync/shopify_json.hpp"
#include "sync/shopify_json_detail.hpp"
#include "sync/shopify_json_values.hpp"

namespace service::sync::shopify_json::detail {
namespace {

// ---------------------------------------------------------------------------------------------
// GraphQL

// A lineItem's `product { id }` into `id`; none for a custom or deleted product.
bool graphql_product_id(Value product, std::optional<std::string>& id, Fault& fault) {
  // Cleared before anything is read, so a repeated "product" key replaces the earlier result: an
  // object with an id followed by a null one ends with no product.
  id.reset();
  // Any value that is not an object counts as no product, not as a fault. Inside an object, an
  // "id" that is no Product global id does refuse the record, while a missing "id" just leaves
  // `id` empty.
  if (!product.is_object()) return true;
  return each_member(product, fault, [&](std::string_view key, Value field) {
    if (!equals(key, "id")) return true;
    std::string_view text;
    if (!global_id_text(field, "Product", text, fault)) return false;
    id.emplace(text);
    return true;
  });
}

// An order node's customer: its id, and the parts of its name, joined once the order is read.
bool graphql_customer(Value customer, Order& order, LooseView& first, LooseView& last,
                      LooseView& display_name, Fault& fault) {
  // Reset ahead of the object check, so that a null customer also drops an id set by an earlier
  // "customer" member.
  order.customer_id.reset();
  if (!customer.is_object()) return true;
  return each_member(customer, fault, [&](std::string_view key, Value value) {
    if (equals(key, "id")) {
      std::string_view id;
      if (!global_id_text(value, "Customer", id, fault)) return false;
      order.customer_id.emplace(id);
    } else if (equals(key, "firstName")) {
      // The name parts are only collected here, since the members may come in any order. Unlike
      // the id, they have no way to refuse the order.
      first.read(value);
    } else if (equals(key, "lastName")) {
      last.read(value);
    } else if (equals(key, "displayName")) {
      display_name.read(value);
    }
    return true;
  });
}

// An Order global id into the order's id and numeric id.
bool graphql_order_id(Value value, Order& order, Fault& fault) {
  std::string_view id;
  // The last argument has the number in the global id written to the order as well; the other
  // kinds of record read here leave it out.
  if (!global_id_text(value, "Order", id, fault, &order.numeric_id)) return false;
  order.id.assign(id);
  return true;
}

}  // namespace

// Reads a line item nested in an order node as well as one that stands on its own bulk line. It
// needs exactly one "id": a second is a fault, not an overwrite.
bool graphql_line_item_into(Value node, LineItem& item, Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("a line item object", node));
  bool has_id = false;
  const bool read = each_member(node, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      if (has_id) return second_id(fault);
      std::string_view id;
      if (!global_id_text(field, "LineItem", id, fault)) return false;
      item.id.assign(id);
      has_id = true;
    } else if (equals(key, "product")) {
      return graphql_product_id(field, item.product_id, fault);
    } else if (equals(key, "title")) {
      assign_loose_text(field, item.title);
    } else if (equals(key, "quantity")) {
      return quantity(field, item.quantity, fault);
    }
    return true;
  });
  // A member's own fault is returned as it is. Only then is a missing id reported, as the id may
  // be the last member of the object.
  if (!read) return false;
  if (!has_id) return fail(fault, missing("a line item without an id"));
  return true;
}

// Goes two levels down, to lineItem and then product. `product_id` is left as the caller passed it
// when either is missing, so callers hand in an empty optional.
bool graphql_fulfillment_line_item_into(Value node, std::optional<std::string>& product_id,
                                        Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("a fulfillment line item object", node));
  return each_member(node, fault, [&](std::string_view key, Value field) {
    if (!equals(key, "lineItem") || !field.is_object()) return true;
    return each_member(field, fault, [&](std::string_view item_key, Value item_field) {
      // A key other than "product" counts as read, so the loop goes on; only a faulty product
      // stops both loops.
      return !equals(item_key, "product") || graphql_product_id(item_field, product_id, fault);
    });
  });
}

// Serves nested fulfillments and bulk lines alike. On a bulk line the line items come as lines of
// their own, and add_child() appends their products to `product_ids` later.
bool graphql_fulfillment_into(Value node, ShopifyFulfillment& fulfillment, Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("a fulfillment object", node));
  bool has_id = false;
  const bool read = each_member(node, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      if (has_id) return second_id(fault);
      std::string_view id;
      if (!global_id_text(field, "Fulfillment", id, fault)) return false;
      fulfillment.id.assign(id);
      has_id = true;
    } else if (equals(key, "status")) {
      LooseView status;
      status.read(field);
      // Lowered so that "SUCCESS" is stored as "success". A status without text is stored as an
      // empty string, not as a fault.
      assign_lower_ascii(status.text.value_or(std::string_view()), fulfillment.status);
    } else if (equals(key, "displayStatus")) {
      assign_shipment_status(field, fulfillment.shipment_status);
    } else if (equals(key, "fulfillmentLineItems")) {
      fulfillment.product_ids.clear();
      return each_node(field, fault, [&](Value item) {
        // A fresh optional for each node, so that a node without a product cannot repeat the one
        // before it.
        std::optional<std::string> product;
        if (!graphql_fulfillment_line_item_into(item, product, fault)) return false;
        // Nodes without a product are left out, so `product_ids` can be shorter than the list and
        // its positions do not match the nodes'. A product that occurs twice is kept twice.
        if (product) fulfillment.product_ids.push_back(std::move(*product));
        return true;
      });
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing("a fulfillment without an id"));
  return true;
}

bool graphql_order_into(Value node, Order& order, Fault& fault) {
  if (!node.is_object()) return fail(fault, wrong_type("an order object", node));
  bool has_id = false;
  // Held outside the loop because the name is made from several customer members, and can be
  // settled only when all of them have been seen.
  LooseView first;
  LooseView last;
  LooseView display_name;
  const bool read = each_member(node, fault, [&](std::string_view key, Value field) {
    if (equals(key, "id")) {
      if (has_id) return second_id(fault);
      if (!graphql_order_id(field, order, fault)) return false;
      has_id = true;
    } else if (equals(key, "name")) {
      assign_loose_text(field, order.name);
    } else if (equals(key, "email")) {
      assign_loose_text(field, order.email);
    } else if (equals(key, "customer")) {
      return graphql_customer(field, order, first, last, display_name, fault);
    } else if (equals(key, "lineItems")) {
      order.line_items.clear();
      return each_node(field, fault, [&](Value item) {
        // The item is read in its place in the vector. The reference is used only until this item
        // is done, before another emplace_back() can move the elements. After a fault the
        // part-read item stays in `order`, so a caller must not use the order when this returns
        // false.
        return graphql_line_item_into(item, order.line_items.emplace_back(), fault);
      });
    } else if (equals(key, "fulfillments")) {
      order.fulfillments.clear();
      return each_node(field, fault, [&](Value item) {
        return graphql_fulfillment_into(item, order.fulfillments.emplace_back(), fault);
      });
    } else if (equals(key, "updatedAt")) {
      assign_loose_text(field, order.updated_at);
    } else if (equals(key, "cancelledAt")) {
      assign_loose_text(field, order.cancelled_at);
    }
    return true;
  });
  if (!read) return false;
  if (!has_id) return fail(fault, missing("an order without an id"));
  assign_joined_name(first.text, last.text, order.customer_name);
  // displayName is only a fallback: it is used when joining the first and last names gave no name,
  // and copied here because `order` outlives the parsed document.
  if (!order.customer_name && display_name.text) order.customer_name.emplace(*display_name.text);
  return true;
}

}  // namespace service::sync::shopify_json::detail
