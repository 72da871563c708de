// Registration of the library's self-check cases. Each module defines its cases in its own
// `<module>_checks.cpp`:
//
//   SERVICE_CHECK(sync::shopify_projection, derive_no_fulfillments_returns_preparing) {
//     CHECK_EQ(derive_shipment_projection({}).shipment_status, ...);
//   }
//
// registers "sync::shopify_projection::tests::derive_no_fulfillments_returns_preparing" with its
// file and line, and runs the body with the library's warnings routed into the case's captured
// output.
#pragma once

#include <string_view>

#include "check_runner/check.hpp"
#include "check_runner/runner.hpp"
#include "service/diagnostics.hpp"

namespace service::checks {

template <void (*Body)()>
void with_captured_warnings() {
  ScopedWarningSink sink(+[](std::string_view line) { check_runner::write_stderr(line); });
  Body();
}

}  // namespace service::checks

#define SERVICE_CHECK(module_path, function)                    \
  static void function();                                       \
  static const ::check_runner::Registrar function##_registrar{  \
      {#module_path "::tests::" #function, __FILE__, __LINE__,  \
       &::service::checks::with_captured_warnings<&function>}}; \
  static void function()
