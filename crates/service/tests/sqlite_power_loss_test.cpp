// Power cuts: the store runs over a VFS that keeps what was written since each file's last
// sync; at a random write, sync or truncate the power goes, everything not yet synced is thrown
// away (sometimes with a torn part of the last write kept), and the file is opened again. Every
// card whose write returned success must be there, whole, in a sound file. The same play run
// with the connection's synchronous setting lowered loses acknowledged cards, which shows that
// the play can tell.
//
// SERVICE_TEST_SEED=<number> replays a run; the seed is printed with every failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recording_vfs.hpp"
#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

namespace fs = std::filesystem;
using testing::RecordingVfs;
using testing::TempDirectory;
using testing::test_seed;

CardRow numbered_card(std::string card_id) {
  CardRow card;
  card.recipient_name = "Recipient of " + card_id;
  card.email = card_id + "@example.com";
  card.product_names = {"Headset " + card_id, "Cable"};
  card.notes = {{"2026-01-02", "shipped " + card_id, std::nullopt},
                {"2026-01-01", "ordered " + card_id, std::nullopt}};
  card.card_id = std::move(card_id);
  return card;
}

CardRow as_written(CardRow card) {
  std::reverse(card.notes.begin(), card.notes.end());
  return card;
}

constexpr int cards_per_run = 24;

// Opens `file`, lowers its synchronous setting when asked, and writes cards until one fails:
// the ids whose write returned success, and how many changes the open itself made.
struct Run {
  std::vector<std::string> acknowledged;
  std::int64_t changes_after_open = 0;
};

Run write_cards(const fs::path& file, const RecordingVfs& vfs,
                const std::optional<std::string>& synchronous) {
  Run run;
  auto store = open_file(file);
  run.changes_after_open = vfs.changes();
  if (!store) return run;
  if (synchronous) testing::exec(*store, "PRAGMA synchronous = " + *synchronous);
  for (int index = 0; index < cards_per_run; ++index) {
    const std::string id = "card-" + std::to_string(100 + index);
    if (!store->upsert_card(as_written(numbered_card(id)))) break;
    run.acknowledged.push_back(id);
  }
  return run;
}

struct Outcome {
  std::size_t acknowledged = 0;
  std::vector<std::string> lost;
  std::string problem;  // a file that did not open, was not sound, or held a half-written card
};

// One power cut at the `cut`th change, then a reopen over the platform's own VFS.
Outcome cut_once(const fs::path& file, std::int64_t cut, std::size_t torn_bytes,
                 const std::optional<std::string>& synchronous) {
  Outcome outcome;
  std::vector<std::string> acknowledged;
  {
    RecordingVfs vfs;
    vfs.cut_at(cut);
    acknowledged = write_cards(file, vfs, synchronous).acknowledged;
    vfs.power_cut(torn_bytes);
  }
  outcome.acknowledged = acknowledged.size();
  auto store = open_file(file);
  if (!store) {
    outcome.problem = "the open failed: " + testing::describe(store.error());
    return outcome;
  }
  if (auto integrity = testing::query_text(*store, "PRAGMA integrity_check"); integrity != "ok") {
    outcome.problem = "integrity_check: " + integrity.value_or("NULL");
  }
  auto cards = store->read_all_cards();
  if (!cards) {
    outcome.problem = "read_all_cards: " + testing::describe(cards.error());
    return outcome;
  }
  std::set<std::string> present;
  for (const CardRow& card : *cards) {
    if (card != numbered_card(card.card_id)) outcome.problem = "half written: " + card.card_id;
    present.insert(card.card_id);
  }
  for (const std::string& id : acknowledged) {
    if (!present.contains(id)) outcome.lost.push_back(id);
  }
  return outcome;
}

// How many changes a whole run makes, and how many of them the open makes.
Run dry_run(const fs::path& file, std::int64_t& total) {
  RecordingVfs vfs;
  Run run = write_cards(file, vfs, std::nullopt);
  total = vfs.changes();
  return run;
}

struct Figures {
  int cuts = 0;
  int torn = 0;
  std::size_t acknowledged = 0;
  std::size_t lost = 0;
  std::vector<std::string> problems;
};

// `cuts` power cuts at random changes from `first` on (1 counts the open's changes too).
Figures play(int cuts, bool after_open_only, const std::optional<std::string>& synchronous,
             unsigned seed) {
  TempDirectory folder;
  std::int64_t total = 0;
  const Run full = dry_run(folder / "dry.db", total);
  EXPECT_EQ(full.acknowledged.size(), std::size_t{cards_per_run});
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> change(
      after_open_only ? full.changes_after_open + 1 : 1, total);
  std::uniform_int_distribution<int> sectors(0, 7);  // 0: no torn write
  Figures figures;
  for (int index = 0; index < cuts; ++index) {
    const std::int64_t cut = change(random);
    const std::size_t torn = static_cast<std::size_t>(sectors(random)) * 512;
    const fs::path file = folder / ("store-" + std::to_string(index) + ".db");
    Outcome outcome = cut_once(file, cut, torn, synchronous);
    ++figures.cuts;
    figures.torn += torn > 0 ? 1 : 0;
    figures.acknowledged += outcome.acknowledged;
    figures.lost += outcome.lost.size();
    if (!outcome.problem.empty()) {
      figures.problems.push_back("cut at change " + std::to_string(cut) + " of " +
                                 std::to_string(total) + ": " + outcome.problem);
    }
    if (!outcome.lost.empty() && !synchronous) {
      figures.problems.push_back("cut at change " + std::to_string(cut) + ": lost " +
                                 outcome.lost.front() + " and " +
                                 std::to_string(outcome.lost.size() - 1) + " more");
    }
  }
  return figures;
}

TEST(PowerLoss, EveryAcknowledgedCardSurvivesInASoundFile) {
  const unsigned seed = test_seed();
  const Figures figures = play(150, false, std::nullopt, seed);
  for (const std::string& problem : figures.problems) ADD_FAILURE() << problem << "; seed " << seed;
  EXPECT_EQ(figures.lost, 0u) << "seed " << seed;
  EXPECT_GT(figures.acknowledged, 0u);
  std::cout << "[ figures  ] " << figures.cuts << " power cuts (" << figures.torn
            << " with a torn last write), " << figures.acknowledged << " acknowledged cards, "
            << figures.lost << " lost; seed " << seed << "\n";
}

// The play must be able to fail: with the log synced less often than every commit, a cut after
// the open loses cards whose write had returned success.
TEST(PowerLoss, ALowerSynchronousSettingLosesAcknowledgedCards) {
  const unsigned seed = test_seed();
  for (const std::string setting : {"OFF", "NORMAL"}) {
    const Figures figures = play(20, true, setting, seed);
    EXPECT_GT(figures.lost, 0u) << "synchronous = " << setting << "; seed " << seed;
    std::cout << "[ figures  ] synchronous = " << setting << ": " << figures.cuts << " power cuts, "
              << figures.acknowledged << " acknowledged cards, " << figures.lost << " lost\n";
  }
}

}  // namespace
}  // namespace service::db::sqlite
