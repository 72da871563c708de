// The repository's versioned write, shared by its three collections and kept apart so that its
// overflow guard can be tested on a map that already holds the largest version.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "service/db/repository.hpp"

namespace service::detail {

// Files `record` under a copy of its key field `id`. A new key is created with version 1 whatever
// `expected_version` says; a stored record is replaced, with its version plus one, only when
// `expected_version` equals that version. A stored version at INT64_MAX throws
// std::overflow_error before anything changes.
template <class Map, class Record>
std::expected<std::int64_t, db::repository::VersionConflict> versioned_write(
    Map& map, Record record, std::string Record::*id, std::int64_t expected_version) {
  auto stored = map.find(std::string_view(record.*id));
  if (stored == map.end()) {
    record.version = 1;
    std::string key = record.*id;
    map.emplace(std::move(key), std::move(record));
    return 1;
  }
  std::int64_t actual = stored->second.version;
  if (expected_version != actual) {
    return std::unexpected(db::repository::VersionConflict{expected_version, actual});
  }
  if (actual == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error("repository version overflow: stored version " +
                              std::to_string(actual) + " cannot grow");
  }
  record.version = actual + 1;
  stored->second = std::move(record);
  return actual + 1;
}

}  // namespace service::detail
