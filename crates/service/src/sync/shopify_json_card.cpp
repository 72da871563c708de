/*
 * Copies an order's ids, name, email and item titles onto a card and derives the shipment status
 * from its fulfillments; other fields are left as they were.
 */
#include "service/sync/shopify_json_card.hpp"

namespace service::sync::shopify_json {

void fill_card_from_order(const Order& order, db::sqlite::CardRow& card) {
  card.shopify_order_id = order.id;
  card.shopify_order_name = order.name;
  card.shopify_customer_id = order.customer_id;
  card.email = order.email;
  card.shipment_status =
      shopify_projection::derive_shipment_projection(order.fulfillments).shipment_status;
  // Cleared first, so refilling a card does not repeat titles.
  card.product_names.clear();
  card.product_names.reserve(order.line_items.size());
  for (const LineItem& item : order.line_items) card.product_names.push_back(item.title);
}

}  // namespace service::sync::shopify_json
