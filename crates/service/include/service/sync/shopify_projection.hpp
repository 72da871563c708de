// A card's display shipment status and shipped product ids, derived from the fulfillments of its
// Shopify order, and the display status of a carrier's tracking events.
//
//   std::vector<ShopifyFulfillment> fulfillments{{"1", "success", "in_transit", {"p1"}}};
//   ShipmentProjection projection = derive_shipment_projection(fulfillments);
//   // projection.shipment_status == "In Transit", projection.product_ids == {"p1"}
//
// Both functions are pure; a shipment status text that the derivation does not know is reported
// as one "[shipment_projection] ..." warning line (service/diagnostics.hpp).
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace service::sync::shopify_projection {

// One fulfillment of a Shopify order, as read from Shopify.
struct ShopifyFulfillment {
  std::string id;
  std::string status;  // Shopify's own fulfillment status, such as "success"; not used here
  std::optional<std::string> shipment_status;  // such as "in_transit"
  std::vector<std::string> product_ids;

  bool operator==(const ShopifyFulfillment&) const = default;
};

// One carrier tracking event.
struct TrackingEvent {
  std::string id;
  std::string state;  // such as "label_created"

  bool operator==(const TrackingEvent&) const = default;
};

// What a card shows of its order.
struct ShipmentProjection {
  // "Preparing", "Packing", "In Transit" or "Delivered"; always present after a derivation.
  std::optional<std::string> shipment_status;
  // Product ids of all fulfillments, in order, duplicates kept.
  std::vector<std::string> product_ids;

  bool operator==(const ShipmentProjection&) const = default;
};

// The most advanced status that any fulfillment has reached ("Preparing" when there is none),
// and every fulfillment's product ids.
[[nodiscard]] ShipmentProjection derive_shipment_projection(
    std::span<const ShopifyFulfillment> fulfillments);

// The display status of the last event: "Delivered", "In Transit", "Packing" or "Unknown";
// absent when there are no events.
[[nodiscard]] std::optional<std::string> normalize_tracking_state(
    std::span<const TrackingEvent> events);

std::ostream& operator<<(std::ostream& out, const ShopifyFulfillment& fulfillment);
std::ostream& operator<<(std::ostream& out, const TrackingEvent& event);
std::ostream& operator<<(std::ostream& out, const ShipmentProjection& projection);

}  // namespace service::sync::shopify_projection
