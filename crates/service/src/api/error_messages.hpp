// The texts of the API's errors, built in one place so every operation words them alike:
// "item x not found", "package p version conflict: expected 1 got 2".
#pragma once

#include <string_view>

#include "service/api/api_error.hpp"
#include "service/db/repository.hpp"

namespace service::detail {

// NotFound "<what> <id> not found"; `what` is "item", "package" or "recipient".
[[nodiscard]] api::ApiError not_found_error(std::string_view what, std::string_view id);

// Conflict "<what> <id> version conflict: expected <e> got <a>", versions in decimal.
[[nodiscard]] api::ApiError conflict_error(std::string_view what, std::string_view id,
                                           const db::repository::VersionConflict& refused);

}  // namespace service::detail
