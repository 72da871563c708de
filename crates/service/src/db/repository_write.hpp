// The repository's versioned write: the version rule its three collections share, and the write
// into a map of plain records. Kept apart so that the overflow guard can be tested on a map that
// already holds the largest version.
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

// The version that a versioned write gives its record: 1 when the key is not stored yet
// (`stored_version` null), whatever `expected_version` says; the stored version plus one when
// `expected_version` equals it; otherwise the conflict. A stored version at INT64_MAX throws
// std::overflow_error, before the caller changes anything.
inline std::expected<std::int64_t, db::repository::VersionConflict> next_version(
    const std::int64_t* stored_version, std::int64_t expected_version) {
  if (stored_version == nullptr) return 1;
  const std::int64_t actual = *stored_version;
  if (expected_version != actual) {
    return std::unexpected(db::repository::VersionConflict{expected_version, actual});
  }
  if (actual == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error("repository version overflow: stored version " +
                              std::to_string(actual) + " cannot grow");
  }
  return actual + 1;
}

// Files `record` under a copy of its key field `id`, with the version that next_version gives
// it, or leaves the map as it was.
template <class Map, class Record>
std::expected<std::int64_t, db::repository::VersionConflict> versioned_write(
    Map& map, Record record, std::string Record::*id, std::int64_t expected_version) {
  auto stored = map.find(std::string_view(record.*id));
  auto version =
      next_version(stored == map.end() ? nullptr : &stored->second.version, expected_version);
  if (!version) return version;
  record.version = *version;
  if (stored == map.end()) {
    std::string key = record.*id;
    map.emplace(std::move(key), std::move(record));
  } else {
    stored->second = std::move(record);
  }
  return version;
}

}  // namespace service::detail
