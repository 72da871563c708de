/*
 * Builds one successful, in-transit fulfillment, derives the shipment projection from it and
 * prints the result.
 */
#include <iostream>
#include <service/sync/shopify_projection.hpp>
#include <vector>

int main() {
  using namespace service::sync::shopify_projection;
  std::vector<ShopifyFulfillment> fulfillments{{"1", "success", "in_transit", {"p1"}}};
  std::cout << derive_shipment_projection(fulfillments) << '\n';
}
