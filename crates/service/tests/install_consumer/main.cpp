#include <cstring>
#include <iostream>
#include <service/sync/shopify_projection.hpp>
#include <service/version.hpp>
#include <vector>

int main() {
  using namespace service::sync::shopify_projection;
  std::vector<ShopifyFulfillment> fulfillments{{"1", "success", "in_transit", {"p1"}}};
  std::cout << derive_shipment_projection(fulfillments) << '\n';
  // The headers and the library it links must be of one release.
  std::cout << "version " << SERVICE_VERSION_STRING << ' ' << service::library_version() << '\n';
  return std::strcmp(SERVICE_VERSION_STRING, service::library_version()) == 0 ? 0 : 1;
}
