/*
 * Checks the status texts and product ids derived from small lists of fulfillments, and one
 * tracking state mapping. The helpers build a fulfillment from just the values that matter to a
 * case and reduce the projection to its status. Expected texts are wrapped in an optional to match
 * the type that is compared.
 */
#include <optional>
#include <string>
#include <vector>

#include "check_support.hpp"
#include "service/sync/shopify_projection.hpp"

namespace service::sync::shopify_projection {
namespace {

// Every fulfillment of these cases has the id "1" and the Shopify status "success".
ShopifyFulfillment fulfillment(std::optional<std::string> shipment_status,
                               std::vector<std::string> product_ids = {}) {
  return {"1", "success", std::move(shipment_status), std::move(product_ids)};
}

// Drops the product ids, so checks that use it say nothing about them.
std::optional<std::string> status_of(const std::vector<ShopifyFulfillment>& fulfillments) {
  return derive_shipment_projection(fulfillments).shipment_status;
}

using Text = std::optional<std::string>;

}  // namespace

SERVICE_CHECK(sync::shopify_projection, derive_no_fulfillments_returns_preparing) {
  // The empty braces become an empty span, so the loop never runs and the initial None is what
  // gets displayed.
  ShipmentProjection projection = derive_shipment_projection({});
  CHECK_EQ(projection.shipment_status, Text("Preparing"));
  CHECK(projection.product_ids.empty());
}

SERVICE_CHECK(sync::shopify_projection, derive_label_printed_returns_packing) {
  // The temporary vector lives until the end of this statement, which covers the whole call that
  // reads it through a span.
  ShipmentProjection projection =
      derive_shipment_projection(std::vector{fulfillment("label_printed", {"p1"})});
  CHECK_EQ(projection.shipment_status, Text("Packing"));
  CHECK_EQ(projection.product_ids, std::vector<std::string>{"p1"});
}

SERVICE_CHECK(sync::shopify_projection, derive_in_transit_returns_in_transit) {
  CHECK_EQ(status_of({fulfillment("in_transit")}), Text("In Transit"));
}

SERVICE_CHECK(sync::shopify_projection, derive_delivered_returns_delivered) {
  CHECK_EQ(status_of({fulfillment("delivered")}), Text("Delivered"));
}

// Absent is not the same as no fulfillment at all: this gives "Packing", an empty list
// "Preparing".
SERVICE_CHECK(sync::shopify_projection, derive_fulfillments_no_shipment_status_returns_packing) {
  CHECK_EQ(status_of({fulfillment(std::nullopt)}), Text("Packing"));
}

SERVICE_CHECK(sync::shopify_projection, derive_out_for_delivery_returns_in_transit) {
  CHECK_EQ(status_of({fulfillment("out_for_delivery")}), Text("In Transit"));
}

SERVICE_CHECK(sync::shopify_projection, derive_most_advanced_status_wins_across_fulfillments) {
  // The furthest status comes second here, so taking the first fulfillment's status would fail.
  CHECK_EQ(status_of({fulfillment("label_printed"), fulfillment("delivered")}), Text("Delivered"));
}

SERVICE_CHECK(sync::shopify_projection, derive_collects_product_ids_from_all_fulfillments) {
  ShipmentProjection projection = derive_shipment_projection(
      std::vector{fulfillment(std::nullopt, {"p1", "p2"}), fulfillment(std::nullopt, {"p3"})});
  // The order is compared too: ids follow their fulfillments, then their place within each one.
  CHECK_EQ(projection.product_ids, (std::vector<std::string>{"p1", "p2", "p3"}));
}

SERVICE_CHECK(sync::shopify_projection, normalize_tracking_state_maps_label_created_to_packing) {
  CHECK_EQ(normalize_tracking_state(std::vector<TrackingEvent>{{"1", "label_created"}}),
           Text("Packing"));
}

}  // namespace service::sync::shopify_projection
