// A secrets file shared by processes: two writers at once both keep every value, and a writer
// killed at any moment leaves a file that opens and holds every value whose set had returned.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "encrypted_file_store_support.hpp"
#include "service/security/encrypted_file_store.hpp"

namespace service::security::encrypted_file_store {
namespace {

namespace fs = std::filesystem;
using service::test_process::spawn;
using service::test_process::wait_for;
using testing::cheap_options;
using testing::ScratchFolder;

std::string value_for(int index) {
  // NUL and high bytes in every value, so a byte lost on the way would show.
  return "value " + std::to_string(index) + std::string("\0\xff", 2) + std::to_string(index * 7);
}

TEST(FileStoreProcesses, TwoWritersAtOnceKeepAllFourHundredValues) {
  ScratchFolder folder;
  const fs::path file = folder / "shared.secrets";
  const KeySource key = KeySource::passphrase("shared passphrase");
  ASSERT_TRUE(EncryptedFileStore::create(file, key, cheap_options()));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (const char* writer : {"first", "second"}) {
    children.push_back(spawn([&, writer] {
      auto store = EncryptedFileStore::open(file, key, cheap_options());
      if (!store) return 2;
      char go = 0;
      if (read(ready[0], &go, 1) != 1) return 3;  // both start together
      for (int i = 0; i < 200; ++i) {
        auto set =
            store->set("encfile:" + std::string(writer) + "/" + std::to_string(i), value_for(i));
        if (!set) {
          std::cerr << to_string(set.error()) << '\n';
          return 1;
        }
      }
      return 0;
    }));
  }
  close(ready[0]);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(write(ready[1], "gg", 2), 2);
  close(ready[1]);
  for (const pid_t child : children) EXPECT_EQ(wait_for(child), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  auto store = EncryptedFileStore::open(file, key, cheap_options());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->list()->size(), 400u);
  for (const char* writer : {"first", "second"}) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(store->get("encfile:" + std::string(writer) + "/" + std::to_string(i)),
                value_for(i));
    }
  }
  EXPECT_EQ(store->summary()->generation, 401u);
  std::cout << "400 sets from two processes in " << took.count() << " ms\n";
}

TEST(FileStoreProcesses, AWriterKilledAtAnyMomentLosesNothingAcknowledged) {
  ScratchFolder folder;
  const fs::path file = folder / "crash.secrets";
  const KeySource key = KeySource::raw_key(std::vector<std::byte>(kKeyBytes, std::byte{0x5a}));
  ASSERT_TRUE(EncryptedFileStore::create(file, key, cheap_options()));

  std::mt19937 random(20261216);
  int acknowledged_total = 0;
  int next = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const int first = next;
    const pid_t child = spawn([&] {
      close(acks[0]);
      auto store = EncryptedFileStore::open(file, key, cheap_options());
      if (!store) return 2;
      const int opened = -1;
      if (write(acks[1], &opened, sizeof opened) != static_cast<ssize_t>(sizeof opened)) return 3;
      for (int i = first;; ++i) {
        if (!store->set("encfile:k" + std::to_string(i), value_for(i))) return 1;
        // Said only once set has returned: everything acknowledged must be in the file.
        if (write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) return 3;
      }
    });
    close(acks[1]);
    // Killed once the file is open, at any moment of the next few writes.
    int index = 0;
    ASSERT_EQ(read(acks[0], &index, sizeof index), static_cast<ssize_t>(sizeof index));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kill(child, SIGKILL);
    EXPECT_EQ(wait_for(child), 128 + SIGKILL) << "round " << round;
    int last = first - 1;
    while (read(acks[0], &index, sizeof index) == static_cast<ssize_t>(sizeof index)) last = index;
    close(acks[0]);

    auto store = EncryptedFileStore::open(file, key, cheap_options());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error();
    for (int i = 0; i <= last; ++i) {
      ASSERT_EQ(store->get("encfile:k" + std::to_string(i)), value_for(i))
          << "round " << round << ", entry " << i;
    }
    // A set that had not returned may or may not have reached the file; nothing beyond it did.
    EXPECT_LE(store->list()->size(), static_cast<std::size_t>(last + 2));
    acknowledged_total += last - first + 1;
    next = static_cast<int>(store->list()->size());
  }
  // A killed writer may leave its copy behind; the next write removes it, so at most the last
  // round's copy remains.
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().filename().string().starts_with("crash.secrets.tmp-")) ++copies;
  }
  EXPECT_LE(copies, 1);
  std::cout << kRounds << " kills, " << acknowledged_total << " acknowledged sets, all present\n";
  EXPECT_GT(acknowledged_total, 0);
}

}  // namespace
}  // namespace service::security::encrypted_file_store
