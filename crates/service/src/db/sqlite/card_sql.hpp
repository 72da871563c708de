// The statement that writes a card's own row, shared with the benchmarks' raw twin of the card
// write so that the twin runs exactly what the store runs.
#pragma once

#include <string_view>

namespace service::db::sqlite::detail {

inline constexpr std::string_view upsert_card_sql =
    "INSERT INTO cards (card_id, recipient_id, shopify_order_id, shopify_order_name, "
    "shopify_customer_id, recipient_name, email, shipment_status, shipment_status_date, "
    "partial_data, is_unassigned, unassigned_customer_name, last_updated_at, product_refs_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(card_id) DO UPDATE SET "
    "recipient_id = excluded.recipient_id, "
    "shopify_order_id = excluded.shopify_order_id, "
    "shopify_order_name = excluded.shopify_order_name, "
    "shopify_customer_id = excluded.shopify_customer_id, "
    "recipient_name = excluded.recipient_name, "
    "email = excluded.email, "
    "shipment_status = excluded.shipment_status, "
    "shipment_status_date = excluded.shipment_status_date, "
    "partial_data = excluded.partial_data, "
    "is_unassigned = excluded.is_unassigned, "
    "unassigned_customer_name = excluded.unassigned_customer_name, "
    "last_updated_at = excluded.last_updated_at, "
    "product_refs_json = excluded.product_refs_json";

}  // namespace service::db::sqlite::detail
