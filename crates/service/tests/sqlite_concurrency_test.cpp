// Several threads on one store at once. Run under ThreadSanitizer too (the tsan preset): the
// connection has no SQLite mutex, so the store's lock is all that keeps these threads apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_test_support.hpp"

namespace service::db::sqlite {
namespace {

// Puts threads to work on the store and checks that no thread sees another's write half done.
// Workers only count trouble in atomics; the main thread joins them first and then asserts on the
// counts and on what the store holds. The first test has writers of cards that also read, the
// second one writer and one reader of a single unit, the third a private in-memory store for each
// thread.
constexpr int thread_count = 4;
// Four threads with 25 cards each make 100 cards, each written in two generations, so the first
// test must end with 100 cards and not 200.
constexpr int cards_per_thread = 25;

// The card follows from the three arguments alone, so the test can rebuild what it expects from an
// id. card_of(2, 7, 1) has the id "T2-7", the recipient "generation 1", the names g1-n0 to g1-n2
// and the notes g1-a and g1-b.
CardRow card_of(int thread, int index, int generation) {
  CardRow card;
  card.card_id = "T" + std::to_string(thread) + "-" + std::to_string(index);
  card.recipient_name = "generation " + std::to_string(generation);
  // Each generation writes three names and two notes, so a reader that saw a write half done
  // would find another shape.
  for (int name = 0; name < 3; ++name) {
    card.product_names.push_back("g" + std::to_string(generation) + "-n" + std::to_string(name));
  }
  card.notes = {{"d", "g" + std::to_string(generation) + "-a", std::nullopt},
                {"d", "g" + std::to_string(generation) + "-b", std::nullopt}};
  return card;
}

bool is_whole(const CardRow& card) {
  if (card.product_names.size() != 3 || card.notes.size() != 2) return false;
  // "generation " is 11 characters long, so "generation 1" leaves "1", which the names and notes
  // must then carry too.
  const std::string generation = card.recipient_name.value_or("?").substr(11);
  for (const std::string& name : card.product_names) {
    if (!name.starts_with("g" + generation + "-")) return false;
  }
  for (const NoteRow& note : card.notes) {
    if (!note.content.starts_with("g" + generation + "-")) return false;
  }
  return true;
}

TEST(StoreConcurrency, ReadersOnlyEverSeeWholeCardWrites) {
  auto store = testing::open_store();
  std::atomic<int> torn_reads{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int thread = 0; thread < thread_count; ++thread) {
    // `thread` is captured by value because the loop goes on changing it. The rest can go by
    // reference, as the joins come before those variables go out of scope.
    threads.emplace_back([&, thread] {
      for (int generation = 0; generation < 2; ++generation) {
        for (int index = 0; index < cards_per_thread; ++index) {
          if (!store.upsert_card(card_of(thread, index, generation))) ++failures;
          // The id does not depend on the generation, so 0 serves here. Generation 1 queues the
          // same entity and edit type again, and the final count of 100 holds only if that
          // replaces the first edit.
          if (!store.queue_pending_edit("card", card_of(thread, index, 0).card_id, "SaveNote",
                                        std::to_string(generation))) {
            ++failures;
          }
          if (index % 5 == 0) {
            auto cards = store.read_all_cards();
            if (!cards) {
              ++failures;
              continue;
            }
            for (const CardRow& card : *cards) {
              if (!is_whole(card)) ++torn_reads;
            }
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  auto cards = store.read_all_cards();
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_EQ(cards->size(), std::size_t{thread_count * cards_per_thread});
  for (const CardRow& card : *cards) {
    // In "T2-7" the first stoi stops at the dash and gives 2, the second gives 7. Generation 1 is
    // expected because each thread writes its own cards in generation order.
    CardRow last = card_of(std::stoi(card.card_id.substr(1)),
                           std::stoi(card.card_id.substr(card.card_id.find('-') + 1)), 1);
    std::reverse(last.notes.begin(), last.notes.end());  // read newest first
    EXPECT_EQ(card, last);
  }
  EXPECT_EQ(*store.count_active_pending_edits(), thread_count * cards_per_thread);
}

TEST(StoreConcurrency, StateChangesAndReadsOfOneUnitNeverInterleave) {
  auto store = testing::open_store();
  ASSERT_TRUE(store.upsert_product({"P", "Product", {}, {}, {}}));
  CardRow card;
  card.card_id = "CARD-1";
  ASSERT_TRUE(store.upsert_card(card));
  ASSERT_TRUE(store.upsert_unit({"SN", "P", "Available", {}, {}, {}}));

  std::atomic<int> inconsistent{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // Even rounds assign the unit and odd ones release it, with state and card changed by one
      // call. A reader must therefore find "Assigned" with a card or "Available" without one.
      const bool assign = i % 2 == 0;
      if (!store.update_unit_state(
              "SN", assign ? "Assigned" : "Available",
              assign ? std::optional<std::string_view>("CARD-1") : std::nullopt,
              assign ? std::optional<std::string_view>("t") : std::nullopt)) {
        ++inconsistent;
      }
      if (!store.set_unit_issue_number("SN", i)) ++inconsistent;
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto unit = store.read_unit_by_id("SN");
      // A failed read and a missing unit both count, since the unit is stored before the threads
      // start and is not deleted.
      if (!unit || !*unit) {
        ++inconsistent;
        continue;
      }
      const bool assigned = (*unit)->state == "Assigned";
      if (assigned != (*unit)->assigned_card_id.has_value()) ++inconsistent;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

// Every self-check case opens its own store at the same time as the others.
TEST(StoreConcurrency, SeparateStoresOpenAndWorkInParallel) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < thread_count; ++thread) {
    threads.emplace_back([&, thread] {
      auto store = open_in_memory();
      if (!store) {
        ++failures;
        return;
      }
      const std::string id = "only-" + std::to_string(thread);
      if (!store->queue_pending_edit("card", id, "SaveNote", "{}")) ++failures;
      auto count = store->count_active_pending_edits();
      // Exactly one edit shows that the in-memory stores share no data: with a common database the
      // count could reach 4.
      if (!count || *count != 1) ++failures;
      auto mine = store->has_pending_edits_for_entity("card", id);
      if (!mine || !*mine) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace service::db::sqlite
