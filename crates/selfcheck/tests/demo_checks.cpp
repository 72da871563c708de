// A small case table with known failures, so the runner's report, capture and exit status can be
// checked on a real executable. demo_single_thread.expected holds this table's whole report,
// source positions included: regenerate it when this file changes.
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "check_support.hpp"
#include "service/sync/shopify_projection.hpp"

namespace demo {

SERVICE_CHECK(demo, passes) {
  CHECK(1 + 1 == 2);
}

SERVICE_CHECK(demo, passes_with_output) {
  check_runner::write_stdout("output of a passing case\n");
  CHECK(true);
}

SERVICE_CHECK(demo, fails_equality_after_a_warning) {
  using service::sync::shopify_projection::ShopifyFulfillment;
  auto projection = service::sync::shopify_projection::derive_shipment_projection(
      std::vector<ShopifyFulfillment>{{"1", "success", "teleported", {}}});
  CHECK_EQ(projection.product_ids.size() + 4, std::size_t{5}, "my message");
}

SERVICE_CHECK(demo, fails_condition) {
  int count = 1;
  CHECK(count > 2);
}

SERVICE_CHECK(demo, fails_required_step) {
  std::expected<int, std::string> result = std::unexpected(std::string("no such row"));
  (void)check_runner::expect_ok(std::move(result), "read");
}

SERVICE_CHECK(demo, throws) {
  throw std::runtime_error("boom");
}

}  // namespace demo
