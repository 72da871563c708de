// What every Shopify reader promises on any input, checked by the fuzz targets: a record or an
// error, never both, never a crash; an error located inside the input; a parse error only where
// the byte scanner finds one too (the two agree on what JSON is); global ids for every id; and
// the same answer for the same bytes.
#pragma once

#include <string_view>

#include "service/sync/shopify_json.hpp"

namespace shopify_json_fuzz {

void check_error(std::string_view input, const service::sync::shopify_json::ReadError& error);
void check_order(const service::sync::shopify_json::Order& order);
void check_fulfillment(const service::sync::shopify_json::ShopifyFulfillment& fulfillment);
// A successful read: the input must be JSON for the scanner too.
void check_sound(std::string_view input);

}  // namespace shopify_json_fuzz
