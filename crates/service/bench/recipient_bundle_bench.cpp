// load_recipient_bundle in repositories of 1,000 to 100,000 records beside an indexed twin: the
// same records kept in maps by recipient and by package, sorted as the bundle sorts them. Every
// recipient has three packages and six items (one of them removed), ten records in all; a
// bundle costs what one recipient has only if the repository finds them without a scan.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harness.hpp"
#include "service/db/repository.hpp"

namespace service::bench {
namespace {

using db::repository::CatalogItem;
using db::repository::Package;
using db::repository::Recipient;
using db::repository::RecipientBundle;
using db::repository::RecipientRepository;
using db::repository::ShopifyLinked;

constexpr std::size_t kRecordsPerRecipient = 10;
// The timing loops cycle through the bundles of this many recipients, spread over the
// repository, at every size: the records of other recipients are then all that grows.
constexpr std::size_t kProbes = 100;

std::string numbered(const char* format, std::size_t number, std::size_t part = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, number, part);
  return text;
}

struct Records {
  std::vector<Recipient> recipients;
  std::vector<Package> packages;
  std::vector<CatalogItem> items;  // as stored: version 1, the removed ones inactive
};

Records make_records(std::size_t record_count) {
  Records records;
  const std::size_t recipients = record_count / kRecordsPerRecipient;
  for (std::size_t r = 0; r < recipients; ++r) {
    Recipient recipient = Recipient::from_id(numbered("r-%06zu", r));
    recipient.name = numbered("Recipient %zu", r);
    recipient.flags = {"vip"};
    recipient.version = 1;
    records.recipients.push_back(std::move(recipient));
    for (std::size_t p = 0; p < 3; ++p) {
      Package package{.package_id = numbered("p-%06zu-%zu", r, p),
                      .recipient_id = records.recipients.back().recipient_id};
      if (p > 0) package.status = p == 1 ? "Delivered" : "In Transit";
      if (p == 2) package.latest_note = "Left at the front desk";
      package.version = 1;
      for (std::size_t i = 0; i < 2; ++i) {
        // Item ids have the length of the UUIDs that add_item draws.
        CatalogItem item{.item_id = numbered("4f1c2b3a-0000-4000-8000-%06zu%06zu", r, p * 2 + i),
                         .package_id = package.package_id,
                         .display_name = numbered("Headset model %zu", p * 2 + i),
                         .ownership_mode = ShopifyLinked{"gid://shopify/Product/1"},
                         .image_url = "https://img.example.com/headset.png",
                         .is_active = p * 2 + i != 5,
                         .version = 1};
        records.items.push_back(std::move(item));
      }
      records.packages.push_back(std::move(package));
    }
  }
  return records;
}

// The twin: a recipient's packages and a package's active items found by one lookup each.
class IndexedTwin {
 public:
  explicit IndexedTwin(const Records& records) {
    for (const Recipient& recipient : records.recipients) {
      recipients_.emplace(recipient.recipient_id, recipient);
    }
    for (const Package& package : records.packages) {
      packages_by_recipient_[package.recipient_id].push_back(package);
    }
    for (const CatalogItem& item : records.items) {
      if (item.is_active) active_items_by_package_[item.package_id].push_back(item);
    }
    for (auto& [id, packages] : packages_by_recipient_) {
      std::ranges::sort(packages, {}, &Package::package_id);
    }
    for (auto& [id, items] : active_items_by_package_) {
      std::ranges::sort(items, {}, &CatalogItem::item_id);
    }
  }

  std::optional<RecipientBundle> load_recipient_bundle(const std::string& recipient_id) const {
    auto recipient = recipients_.find(recipient_id);
    if (recipient == recipients_.end()) return std::nullopt;
    RecipientBundle bundle{recipient->second, {}, {}};
    if (auto packages = packages_by_recipient_.find(recipient_id);
        packages != packages_by_recipient_.end()) {
      bundle.packages = packages->second;
    }
    // Merged by id before the copy, as the items of several packages must be.
    std::vector<const CatalogItem*> items;
    for (const Package& package : bundle.packages) {
      if (auto found = active_items_by_package_.find(package.package_id);
          found != active_items_by_package_.end()) {
        for (const CatalogItem& item : found->second) items.push_back(&item);
      }
    }
    std::ranges::sort(items, {}, &CatalogItem::item_id);
    bundle.items.reserve(items.size());
    for (const CatalogItem* item : items) bundle.items.push_back(*item);
    return bundle;
  }

 private:
  std::unordered_map<std::string, Recipient> recipients_;
  std::unordered_map<std::string, std::vector<Package>> packages_by_recipient_;
  std::unordered_map<std::string, std::vector<CatalogItem>> active_items_by_package_;
};

struct Fixture {
  RecipientRepository repository;
  std::unique_ptr<IndexedTwin> twin;
  std::vector<std::string> probes;
  bool agree = true;
};

// Built once per size and shared by both variants; the first use compares their bundles for
// every probed recipient.
const Fixture& fixture(std::size_t record_count) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> built;
  auto& slot = built[record_count];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    Records records = make_records(record_count);
    slot->twin = std::make_unique<IndexedTwin>(records);
    const std::size_t step = std::max<std::size_t>(1, records.recipients.size() / kProbes);
    for (std::size_t r = 0; r < records.recipients.size(); r += step) {
      slot->probes.push_back(records.recipients[r].recipient_id);
    }
    for (Recipient& recipient : records.recipients) {
      static_cast<void>(slot->repository.upsert_recipient(std::move(recipient), 0));
    }
    for (Package& package : records.packages) {
      static_cast<void>(slot->repository.upsert_package(std::move(package), 0));
    }
    for (CatalogItem& item : records.items) {
      const bool removed = !item.is_active;
      const std::string id = item.item_id;
      static_cast<void>(slot->repository.upsert_item(std::move(item), 0));
      if (removed) static_cast<void>(slot->repository.deactivate_item(id));
    }
    for (const std::string& id : slot->probes) {
      if (slot->repository.load_recipient_bundle(id) != slot->twin->load_recipient_bundle(id)) {
        slot->agree = false;
      }
    }
  }
  return *slot;
}

template <class Load>
void load_bundles(benchmark::State& state, Load load) {
  const Fixture& data = fixture(static_cast<std::size_t>(state.range(0)));
  if (!twins_agree(state, data.agree, "bundles")) return;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(load(data, data.probes[next]));
    next = next + 1 == data.probes.size() ? 0 : next + 1;
  }
}

void bundle_lib(benchmark::State& state) {
  load_bundles(state, [](const Fixture& data, const std::string& id) {
    return data.repository.load_recipient_bundle(id);
  });
}

void bundle_indexed(benchmark::State& state) {
  load_bundles(state, [](const Fixture& data, const std::string& id) {
    return data.twin->load_recipient_bundle(id);
  });
}

// Argument: the number of records in the repository (recipients, packages and items).
BENCHMARK(bundle_lib)
    ->Name("load_recipient_bundle/lib")
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);
BENCHMARK(bundle_indexed)
    ->Name("load_recipient_bundle/indexed")
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);

}  // namespace
}  // namespace service::bench
