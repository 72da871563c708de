// The records the store's benchmarks write: cards shaped like real ones (a few product names,
// up to two notes, one recipient name in five outside ASCII), products and their units.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "service/db/sqlite.hpp"

namespace service::bench {

inline std::string card_id(std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "CARD-%06zu", i);
  return text;
}

// Card `i`; `edition` 1 gives the same card with its names in another order and one note
// replaced, as a later sync would.
inline db::sqlite::CardRow make_card(std::size_t i, int edition = 0) {
  const std::string n = std::to_string(i);
  const char* statuses[] = {"Preparing", "Packing", "In Transit", "Delivered"};
  const char* names[] = {"Headset", "Controller (left)", "Controller (right)"};
  db::sqlite::CardRow card;
  card.card_id = card_id(i);
  card.recipient_name = i % 5 == 0 ? "Zoë Ångström-Øster " + n : "Recipient Number " + n;
  card.shopify_order_id = "gid://shopify/Order/" + std::to_string(5000000 + i);
  card.shopify_order_name = std::string("#").append(std::to_string(1000 + i));
  if (i % 4 != 0) card.shopify_customer_id = "gid://shopify/Customer/" + std::to_string(7000 + i);
  card.email = "recipient" + n + "@example.com";
  card.shipment_status = statuses[i % 4];
  if (i % 4 != 0) card.shipment_status_date = "2026-04-07T10:15:00Z";
  card.partial_data = i % 7 == 0;
  card.is_unassigned = i % 11 == 0;
  if (card.is_unassigned) card.unassigned_customer_name = "Walk-in customer " + n;
  card.last_updated_at = 1775520000 + static_cast<std::int64_t>(i);
  for (std::size_t k = 0; k <= i % 3; ++k) {
    card.product_names.push_back(names[(k + static_cast<std::size_t>(edition)) % 3]);
  }
  card.product_refs_json = "[{\"product_id\":\"PROD-HS\",\"serial_id\":\"SN-" + n + "\"}]";
  if (i % 3 != 0) {
    card.notes.push_back({"2026-04-01", "Label printed, waiting for the courier", std::nullopt});
  }
  if (i % 3 == 2) {
    card.notes.push_back({"2026-04-03",
                          edition == 0 ? "Left at the front desk, signed by the recipient"
                                       : "Returned to the depot: nobody at home",
                          std::nullopt});
  }
  return card;
}

inline db::sqlite::ProductRow make_product(std::size_t i) {
  return db::sqlite::ProductRow{
      .product_id = "PROD-" + std::to_string(i),
      .name = i % 2 == 0 ? "Headset " + std::to_string(i) : "Controller " + std::to_string(i),
      .image_url = "https://img.example.com/products/" + std::to_string(i) + ".png",
      .shopify_product_url = i % 3 == 0
                                 ? std::nullopt
                                 : std::optional<std::string>("https://shop.example.com/products/" +
                                                              std::to_string(i)),
      .github_issue_number = i % 2 == 0
                                 ? std::optional<std::int64_t>(static_cast<std::int64_t>(100 + i))
                                 : std::nullopt,
  };
}

// Unit `u` of product `product`, assigned to a card for every other unit.
inline db::sqlite::UnitRow make_unit(std::size_t product, std::size_t u) {
  db::sqlite::UnitRow unit{.serial_id = "SN-" + std::to_string(product) + "-" + std::to_string(u),
                           .product_id = "PROD-" + std::to_string(product),
                           .state = "Available",
                           .assigned_card_id = std::nullopt,
                           .assigned_at = std::nullopt,
                           .github_issue_number = std::nullopt};
  if (u % 2 == 1) {
    unit.state = "Assigned";
    unit.assigned_card_id = card_id(u);
    unit.assigned_at = "2026-04-07T00:00:00Z";
  }
  return unit;
}

}  // namespace service::bench
