/*
 * Turns Shopify shipment data into the status texts shown for an order. For fulfillments, each
 * shipment_status is looked up in a table and ranked as a Progress, the highest rank is kept, and
 * that rank becomes the text, while product ids are gathered in the same pass. Tracking events
 * take a separate path that skips the ranking: the last event alone decides. The stream operators
 * print the types for diagnostics.
 */
#include "service/sync/shopify_projection.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <string_view>

#include "debug_format.hpp"
#include "service/diagnostics.hpp"

namespace service::sync::shopify_projection {
namespace {

// How far a fulfillment has come; the order's status is the furthest any fulfillment reached.
enum class Progress { None = 0, Packing = 1, Labelled = 2, InTransit = 3, Delivered = 4 };

struct KnownStatus {
  std::string_view text;
  Progress progress;
};

// Matching is exact and case-sensitive. The array size must follow the number of rows, since a
// larger size would leave blank rows ranked None.
constexpr std::array<KnownStatus, 9> kShipmentStatuses{{
    {"delivered", Progress::Delivered},
    {"in_transit", Progress::InTransit},
    {"out_for_delivery", Progress::InTransit},
    {"attempted_delivery", Progress::InTransit},
    {"ready_for_pickup", Progress::InTransit},
    {"failure", Progress::InTransit},
    {"label_printed", Progress::Labelled},
    {"label_purchased", Progress::Labelled},
    {"confirmed", Progress::Labelled},
}};

Progress progress_of(const std::optional<std::string>& shipment_status) {
  // A fulfillment without a status still counts as Packing, so the order moves past "Preparing" as
  // soon as one exists.
  if (!shipment_status) return Progress::Packing;
  auto known =
      std::ranges::find(kShipmentStatuses, std::string_view(*shipment_status), &KnownStatus::text);
  if (known != kShipmentStatuses.end()) return known->progress;
  // An unknown text ranks as Packing, so it cannot hide a further status: unknown plus "delivered"
  // still gives "Delivered".
  warn("[shipment_projection] Unrecognized shipment_status: " + *shipment_status);
  return Progress::Packing;
}

// Labelled and Packing share one text, so their difference in rank never shows. The views point at
// string literals and stay valid after the return.
std::string_view display_status(Progress progress) {
  switch (progress) {
    case Progress::Delivered: return "Delivered";
    case Progress::InTransit: return "In Transit";
    case Progress::Labelled:
    case Progress::Packing: return "Packing";
    case Progress::None: break;
  }
  return "Preparing";
}

}  // namespace

// Ids keep the order of the fulfillments and duplicates stay in. With no fulfillments, furthest
// remains None and the status is "Preparing".
ShipmentProjection derive_shipment_projection(std::span<const ShopifyFulfillment> fulfillments) {
  ShipmentProjection projection;
  Progress furthest = Progress::None;
  for (const ShopifyFulfillment& fulfillment : fulfillments) {
    projection.product_ids.insert(projection.product_ids.end(), fulfillment.product_ids.begin(),
                                  fulfillment.product_ids.end());
    // Every fulfillment is looked at, so each unknown text gets its own warning line.
    furthest = std::max(furthest, progress_of(fulfillment.shipment_status));
  }
  projection.shipment_status = std::string(display_status(furthest));
  return projection;
}

std::optional<std::string> normalize_tracking_state(std::span<const TrackingEvent> events) {
  if (events.empty()) return std::nullopt;
  // Events are not sorted here, so the caller's order decides which one is last.
  const std::string& state = events.back().state;
  if (state == "delivered") return "Delivered";
  if (state == "in_transit") return "In Transit";
  if (state == "label_created") return "Packing";
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, const ShopifyFulfillment& fulfillment) {
  detail::DebugStruct(out, "ShopifyFulfillment")
      .field("id", fulfillment.id)
      .field("status", fulfillment.status)
      .field("shipment_status", fulfillment.shipment_status)
      .field("product_ids", fulfillment.product_ids);
  return out;
}

std::ostream& operator<<(std::ostream& out, const TrackingEvent& event) {
  detail::DebugStruct(out, "TrackingEvent").field("id", event.id).field("state", event.state);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ShipmentProjection& projection) {
  detail::DebugStruct(out, "ShipmentProjection")
      .field("shipment_status", projection.shipment_status)
      .field("product_ids", projection.product_ids);
  return out;
}

}  // namespace service::sync::shopify_projection
