// The persistent store: an SQLite database with the versioned schema, kept in a file or in
// memory, and the typed reads and writes of cards, notes, products, serial units and pending
// edits.
//
//   auto store = service::db::sqlite::open_file("/var/lib/service/store.db");
//   if (!store) return report(store.error().message());
//   if (auto written = store->upsert_product({"PROD-1", "Headset", {}, {}, {}}); !written) ...
//   auto products = store->read_all_products();  // std::expected<std::vector<ProductRow>, ...>
//
// Every operation takes the store's lock for its whole run, so one store may be shared by
// reference between threads. Failures are values: `StoreError` from an operation, `OpenError`
// from opening.
//
// The declarations live in the headers included below, by subject; this one includes them all.
#pragma once

#include "service/db/sqlite/errors.hpp"   // StoreError, MigrationError, OpenError
#include "service/db/sqlite/file.hpp"     // open_file, inspect_file, check_file, backup_file
#include "service/db/sqlite/records.hpp"  // CardRow, NoteRow, ProductRow, UnitRow
#include "service/db/sqlite/store.hpp"    // SqliteStore, open_in_memory
