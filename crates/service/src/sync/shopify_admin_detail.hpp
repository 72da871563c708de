// What the Admin API client's sources share: JSON texts built and read.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::sync::shopify_admin::detail {

// `text` as a JSON string literal, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

// The string, number or count at a JSON pointer ("/data/orders/pageInfo/endCursor"); nullopt
// when it is absent, null or of another type. Numbers and counts may also arrive as strings, as
// GraphQL's 64-bit scalars do.
[[nodiscard]] std::optional<std::string> text_at(simdjson::dom::element element,
                                                 std::string_view pointer);
[[nodiscard]] std::optional<double> number_at(simdjson::dom::element element,
                                              std::string_view pointer);
[[nodiscard]] std::optional<std::uint64_t> count_at(simdjson::dom::element element,
                                                    std::string_view pointer);

// Whether `text` may stand in a search query as a time stamp: digits and the punctuation of
// ISO 8601 only, so that no text read back from the store can change the query.
[[nodiscard]] bool is_timestamp(std::string_view text);

}  // namespace service::sync::shopify_admin::detail
