// What every store asks of the text of a reference it is to keep a new secret under.
#pragma once

#include <optional>
#include <string_view>

namespace service::security {

// Why `reference` cannot name a new secret, or nothing when it can: it must be UTF-8 without a
// control character, so that a listing, a log line or a JSON document shows it as it was typed
// and a terminal never acts on it. Only writes ask: a reference kept by an older release stays
// readable and removable.
[[nodiscard]] std::optional<std::string_view> new_reference_problem(
    std::string_view reference) noexcept;

}  // namespace service::security
