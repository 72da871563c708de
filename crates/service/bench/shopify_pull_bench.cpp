// A full pull of a shop's orders from a fake shop on a loopback HTTPS server:
// - shopify_pull: pull_orders of 100,000 orders into a new file store ("lib": the bulk operation,
//   the download of its file to disk and the import) beside service-store's import-orders of the
//   same file from disk ("import_orders"). Real time: commits wait for the disk.
// - shopify_pull_peak: the built service-sync pulling 10,000 and 100,000 orders, as a child
//   process, with its peak resident memory as the counter peak_MiB (flat: the file is streamed).
// The orders are generated here, never committed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_peak.hpp"
#include "fake_shop.hpp"
#include "harness.hpp"
#include "https_test_server.hpp"
#include "import_stores.hpp"
#include "service/db/sqlite.hpp"
#include "service/security/encrypted_file_store.hpp"
#include "service/sync/shopify_admin.hpp"
#include "sqlite_test_support.hpp"

namespace service::bench {
namespace {

namespace fs = std::filesystem;
namespace admin = sync::shopify_admin;
using db::sqlite::CardRow;
using Folder = db::sqlite::testing::TempDirectory;

constexpr std::size_t kPullOrders = 100'000;

// A shop of `count` orders whose bulk operation completes at the first poll, so that the figure
// is the pull's own work and no poll interval.
struct Shop {
  explicit Shop(std::size_t count) : shop(server) {
    auto orders = test::make_orders(count);
    file = test::bulk_file(orders, test::BulkLayout::Ungrouped);
    shop.set_orders(std::move(orders));
    shop.serve_bulk_file(file);
    shop.set_bulk_life({"COMPLETED"});
    server.start();
    std::ofstream(orders_file, std::ios::binary) << file;
  }

  test::HttpsTestServer server;
  test::FakeShop shop;
  Folder folder;
  std::string file;
  fs::path orders_file = folder / "orders.jsonl";
};

Shop& shop_of(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Shop>> shops;
  auto& made = shops[count];
  if (!made) made = std::make_unique<Shop>(count);
  return *made;
}

void run_pull(Shop& shop, const fs::path& file) {
  auto store = db::sqlite::open_file(file);
  if (!store) fail("open_file");
  auto client = admin::AdminClient::open(
      {.shop = "bench-shop", .api_base = shop.server.base_url(), .ca_file = shop.server.ca_file()},
      admin::AccessToken{"shpat_static"}, net::http::Timing::system());
  if (!client) fail(client.error().message);
  auto pulled =
      admin::pull_orders(*client, *store, {.full = true, .download_folder = file.parent_path()});
  if (!pulled) fail("pull_orders: " + pulled.error().message);
}

void shopify_pull_lib(benchmark::State& state) {
  Shop& shop = shop_of(kPullOrders);
  Folder folder;
  int counter = 0;
  time_in_new_stores(state, folder, counter, [&](const fs::path& file) { run_pull(shop, file); });
}

void shopify_pull_import_orders(benchmark::State& state) {
  Shop& shop = shop_of(kPullOrders);
  Folder folder;
  int counter = 0;
  const fs::path by_pull = new_store(folder, counter);
  run_pull(shop, by_pull);
  const fs::path by_import = new_store(folder, counter);
  run_import(by_import, shop.orders_file);
  if (!twins_agree(state, cards_of(by_pull) == cards_of(by_import), "the stored cards")) return;
  time_in_new_stores(state, folder, counter,
                     [&](const fs::path& file) { run_import(file, shop.orders_file); });
}

BENCHMARK(shopify_pull_lib)->Name("shopify_pull/lib")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shopify_pull_import_orders)
    ->Name("shopify_pull/import_orders")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#ifdef SERVICE_SYNC_PATH
// Runs service-sync shopify pull with its token in a secrets file; false when it did not
// succeed. `peak` as wait_reporting_peak reads it.
bool run_sync_tool(Shop& shop, const fs::path& store, long& peak) {
  static const Folder secrets_folder;
  static const fs::path key = secrets_folder / "secrets.key";
  static const fs::path secrets = secrets_folder / "secrets.sfile";
  if (!fs::exists(secrets)) {
    namespace efs = security::encrypted_file_store;
    if (!efs::create_key_file(key)) fail("create_key_file");
    auto file = efs::EncryptedFileStore::create(secrets, efs::KeySource::key_file(key));
    if (!file || !file->set("encfile:shopify/token", "shpat_static")) fail("secrets file");
  }
  // The system's secret store is out of reach, so the secrets file answers.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/service-bench-bus", 1);
  return run_reporting_peak(
      {SERVICE_SYNC_PATH, "shopify", "pull", store.string(), "--shop", "bench-shop", "--full",
       "--api-base", shop.server.base_url(), "--ca-file", shop.server.ca_file().string(),
       "--secrets", secrets.string(), "--key-file", key.string()},
      peak);
}

void shopify_pull_peak(benchmark::State& state) {
  Shop& shop = shop_of(static_cast<std::size_t>(state.range(0)));
  Folder folder;
  peak_in_new_stores(
      state, folder, "service-sync shopify pull did not succeed",
      [&](const fs::path& file, long& peak) { return run_sync_tool(shop, file, peak); });
}

BENCHMARK(shopify_pull_peak)
    ->Name("shopify_pull_peak/lib")
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace service::bench
