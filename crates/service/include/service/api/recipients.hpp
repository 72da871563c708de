// The recipient snapshot of the service API: a self-contained display summary of one recipient,
// built from copies of the repository's records.
//
//   auto snapshot = recipient_snapshot(repository, "r1");
//   if (snapshot) show(snapshot->display_name, snapshot->last_received_items);
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/api_error.hpp"
#include "service/db/repository.hpp"
#include "service/db/sqlite.hpp"

namespace service::api::recipients {

// What a recipient's page shows. The primary package is the first package (by package id) that
// has a status, else the first package; the summary fields describe it.
struct RecipientSnapshot {
  std::string recipient_id{};
  std::string display_name{};  // the name, or the recipient id when there is none
  std::optional<std::string> name{};
  std::optional<std::string> profile_text_4{};
  std::optional<std::string> profile_text_2{};
  std::optional<std::string> profile_text_3{};
  std::optional<std::string> reserved_text_1{};  // always absent
  std::optional<std::string> primary_status{};
  std::optional<std::string> reserved_text_2{};  // always absent
  std::vector<db::sqlite::NoteRow> notes{};      // the first package note found, if any
  std::vector<std::string> product_names{};      // the same as all_item_names
  bool is_stale = false;                         // a flag is exactly "stale"
  bool tagged_flag = false;
  std::optional<std::string> tagged_text{};
  bool has_flags = false;
  std::uint64_t package_count = 0;
  std::uint64_t item_count = 0;  // active items only
  std::vector<std::string> flags{};
  std::vector<std::string> all_item_names{};  // active items of all the recipient's packages
  // Packages carry no date: this is the primary package's id, present exactly when that package
  // has a status.
  std::optional<std::string> last_shipment_date{};
  std::vector<std::string> last_received_items{};  // active items of the primary package
  std::optional<std::string> last_status_update{};

  bool operator==(const RecipientSnapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RecipientSnapshot& snapshot);

// The snapshot of the recipient, or NotFound "recipient <id> not found". Reads only.
[[nodiscard]] std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const db::repository::RecipientRepository& repository, std::string_view recipient_id);

}  // namespace service::api::recipients
