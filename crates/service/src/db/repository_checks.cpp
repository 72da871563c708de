/*
 * Checks that load_all_recipient_ids returns the key of each stored recipient, and an empty list
 * for a new repository.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "check_support.hpp"
#include "service/db/repository.hpp"

namespace service::db::repository {

SERVICE_CHECK(db::repository, load_all_recipient_ids_returns_all_keys) {
  RecipientRepository repository;
  for (const char* id : {"r1", "r2", "r3"}) {
    // A new id starts at version 1.
    CHECK_EQ(check_runner::unwrap(repository.upsert_recipient(Recipient::from_id(id), 0)),
             std::int64_t{1});
  }
  std::vector<std::string> ids = repository.load_all_recipient_ids();
  // The ids arrive in the map's own order, so they are sorted before comparing.
  std::ranges::sort(ids);
  CHECK_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));
}

SERVICE_CHECK(db::repository, load_all_recipient_ids_returns_empty_when_no_recipients) {
  RecipientRepository repository;
  CHECK(repository.load_all_recipient_ids().empty());
}

}  // namespace service::db::repository
