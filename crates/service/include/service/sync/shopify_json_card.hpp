// A card's Shopify fields filled from an order: the one place where the Shopify readers meet the
// store's records, so that a program that only reads Shopify's JSON includes no store API.
//
//   service::db::sqlite::CardRow card = existing_card;
//   service::sync::shopify_json::fill_card_from_order(order, card);
//   store.upsert_card(card);
#pragma once

#include "service/db/sqlite.hpp"
#include "service/sync/shopify_json.hpp"

namespace service::sync::shopify_json {

// The card fields that an order owns, set on `card` from `order`; every other field of the card
// (card id, recipient, notes, issue number, dates, flags, product refs) is left as it was:
//
//   shopify_order_id     order.id ("gid://shopify/Order/N")
//   shopify_order_name   order.name
//   shopify_customer_id  order.customer_id
//   email                order.email
//   shipment_status      derive_shipment_projection(order.fulfillments).shipment_status
//                        ("Preparing", "Packing", "In Transit" or "Delivered")
//   product_names        the line items' titles, in order
void fill_card_from_order(const Order& order, db::sqlite::CardRow& card);

}  // namespace service::sync::shopify_json
