// The platform layer's file calls on real files in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "encrypted_file_store_support.hpp"
#include "platform/bytes.hpp"
#include "platform/files.hpp"

#ifndef _WIN32
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "other_user.hpp"
#endif

namespace service::platform {
namespace {

namespace fs = std::filesystem;
using security::encrypted_file_store::testing::read_bytes;
using security::encrypted_file_store::testing::ScratchFolder;
using security::encrypted_file_store::testing::write_bytes;

// Checks the platform calls by their effects: a test that works on files builds them in its own
// `ScratchFolder`, makes the call, then compares both the reported error and what is left on disk.
// `bytes_of` lends a string's bytes to the write calls without copying them, so the text must
// outlive the span, and `text_of` copies a read's bytes back into a string. The tests from the
// unreadable folder onwards need POSIX rights, owners, FIFOs and links, so they are built only off
// Windows. Where a second user is needed, files are handed over with `chown`, or a child process
// switches user and reports back by exit code or pipe.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string text_of(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(CreateNewFile, RefusesEveryExistingNameAndCreatesOnlyANewOne) {
  ScratchFolder folder;
  write_bytes(folder / "taken", "kept");
  EXPECT_EQ(create_new_file(folder / "taken"), std::errc::file_exists);
  EXPECT_EQ(read_bytes(folder / "taken"), "kept");
#ifndef _WIN32
  // A dangling link is a name too: creating through it would make a file where it points.
  fs::create_symlink(folder / "target", folder / "link");
  EXPECT_EQ(create_new_file(folder / "link"), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(folder / "target"));
#endif
  // The call returns an error code, which is false when there is no error, so EXPECT_FALSE here
  // means the file was created.
  EXPECT_FALSE(create_new_file(folder / "new"));
  EXPECT_TRUE(fs::is_regular_file(folder / "new"));
  EXPECT_EQ(fs::file_size(folder / "new"), 0u);
}

TEST(WriteDurably, ReplacesOrNeverReplacesAndLeavesNoTemporary) {
  ScratchFolder folder;
  const fs::path file = folder / "file";
  ASSERT_TRUE(write_durably(folder / "t1", file, bytes_of("one"), Placement::NoReplace));
  EXPECT_EQ(read_bytes(file), "one");

  // A refusal must leave `file` as it was and also clear away `t2`, which the listing at the end
  // checks.
  const Placed refused = write_durably(folder / "t2", file, bytes_of("two"), Placement::NoReplace);
  EXPECT_EQ(refused.error, std::errc::file_exists);
  EXPECT_FALSE(refused.in_place);
  EXPECT_EQ(read_bytes(file), "one");

  ASSERT_TRUE(write_durably(folder / "t3", file, bytes_of("three"), Placement::Replace));
  EXPECT_EQ(read_bytes(file), "three");

  // The temporary name itself is occupied here. Even Replace covers only the final name, so the
  // write must stop before it touches either file.
  write_bytes(folder / "t4", "someone else's");
  const Placed taken = write_durably(folder / "t4", file, bytes_of("four"), Placement::Replace);
  EXPECT_EQ(taken.error, std::errc::file_exists) << "a taken temporary name is never reused";
  EXPECT_EQ(read_bytes(folder / "t4"), "someone else's");
  EXPECT_EQ(read_bytes(file), "three");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::ranges::sort(names);
  // `t1` and `t3` were moved into place and `t2` was cleaned up after its refusal. `t4` stays
  // because the failed call did not create it.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "t4"}));
}

// Many writers place their own files under one name at once, while another creates it: one of
// them has the name, every other is told it exists, and the name holds the winner's bytes whole.
TEST(PlaceNew, ExactlyOneOfManyRacingPlacementsHasTheName) {
  // Both ways of placing without replacing must give the same guarantee, so the whole race runs
  // once for each, in a fresh folder.
  for (const NoReplaceWay way : {NoReplaceWay::Rename, NoReplaceWay::HardLink}) {
    ScratchFolder folder;
    const fs::path target = folder / "target";
    constexpr int kWriters = 8;
    for (int i = 0; i < kWriters; ++i) {
      // Every source file has different content, so the bytes found under the target name tell
      // which writer won.
      write_bytes(folder / ("from-" + std::to_string(i)), "writer " + std::to_string(i));
    }
    // The threads spin on this flag until all of them have been started; otherwise the first could
    // finish before the last exists and there would be no race.
    std::atomic<bool> go{false};
    std::atomic<int> placed{0};
    std::atomic<int> refused{0};
    std::atomic<bool> creator_won{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before those locals go away.
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        const Placed result = place_new(folder / ("from-" + std::to_string(i)), target, way);
        if (result) {
          ++placed;
        } else if (result.error == std::errc::file_exists) {
          // An error other than file_exists is counted nowhere, so it shows up below as a
          // `refused` total that is too small.
          ++refused;
        }
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (!create_new_file(target)) creator_won = true;
    });
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(placed + (creator_won ? 1 : 0), 1);
    // If a writer wins, `placed` is 1 and the other 7 are refused; if the creator wins, `placed`
    // is 0 and all 8 are refused. The creator's own refusal is not counted.
    EXPECT_EQ(refused, kWriters - placed);
    const std::string content = read_bytes(target);
    if (creator_won) {
      EXPECT_EQ(content, "");
    } else {
      EXPECT_TRUE(content.starts_with("writer ")) << content;
      // "writer " is 7 characters long, so "writer 3" yields "3" and the file looked for is
      // `from-3`. With the hard link way, this shows that the source name is removed after
      // linking.
      EXPECT_FALSE(fs::exists(folder / ("from-" + content.substr(7)))) << "its old name is gone";
    }
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f would lose digits if leading zeros were dropped, and 0xa5 and 0xff would show
  // upper-case letters.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes), "000fa5ff");
  EXPECT_EQ(hex({}), "");
  const std::string name = random_hex(8);
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 8 random bytes agree by chance once in 2^64, so equal names mean the source
  // repeats itself.
  EXPECT_NE(name, random_hex(8));
}

TEST(GuardedBytes, HoldsWhatIsWrittenAndMovesOwnership) {
  GuardedBytes key(32);
  ASSERT_FALSE(key.empty());
  fill_random(key.bytes());
  // The copy is taken before the move, as `key` no longer holds the bytes afterwards.
  const std::vector<unsigned char> copy(key.data(), key.data() + key.size());
  key.read_only();
  GuardedBytes moved = std::move(key);
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): the move empties it
  EXPECT_EQ(std::vector<unsigned char>(moved.data(), moved.data() + moved.size()), copy);
}

#ifndef _WIN32
// A folder that may be written and entered but not read: a file can be renamed into it, but the
// folder cannot be opened to make that rename durable. Root ignores the rights, so under root
// the write runs as another user in a child process.
TEST(WriteDurably, AFolderThatCannotBeFlushedIsReportedWithTheFileInPlace) {
  ScratchFolder folder;
  const fs::path inside = folder / "unreadable";
  fs::create_directory(inside);
  // The rights for others matter when the test runs as root: the child is then neither the owner
  // nor root, and gets write and enter but not read from them.
  fs::permissions(inside, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_write |
                              fs::perms::others_exec);
  // True only if the write reports failure, yet says the file is in place, and a direct flush of
  // the folder fails for the same reason.
  const auto reported = [&] {
    const Placed written =
        write_durably(inside / "tmp", inside / "file", bytes_of("data"), Placement::Replace);
    return !written && written.in_place && written.error == std::errc::permission_denied &&
           flush_folder(inside) == std::errc::permission_denied;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(reported());
  } else {
    // The group is changed first, because after `setuid` gives up root the process may no longer
    // change it. The result travels as the exit code, since a failed expectation in the child
    // would not be seen by this process.
    const pid_t child = test_process::spawn(
        [&] { return ::setgid(65534) == 0 && ::setuid(65534) == 0 && reported() ? 0 : 1; });
    EXPECT_EQ(test_process::wait_for(child), 0) << "a failed folder flush passed for durable";
  }
  fs::permissions(inside, fs::perms::owner_all);
  EXPECT_EQ(read_bytes(inside / "file"), "data");
}

// What a private read refuses, each within a moment (a FIFO is never waited on).
TEST(ReadPrivateFile, RefusesWhatIsNotTheCallersPrivateRegularFile) {
  ScratchFolder folder;
  const fs::path good = folder / "good";
  write_bytes(good, "secret");
  fs::permissions(good, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path open_file = folder / "open";
  write_bytes(open_file, "secret");
  fs::permissions(open_file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The link leads to a file that is itself acceptable, so only being a link can be the reason for
  // its refusal.
  fs::create_symlink(good, folder / "link");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  const fs::path shared = folder / "shared";
  fs::create_directory(shared);
  // Everyone may write here and there is no sticky bit, so another user could swap the file. The
  // file's own rights are owner-only, which leaves the folder as the sole reason to refuse.
  fs::permissions(shared, fs::perms::all);
  write_bytes(shared / "file", "secret");
  fs::permissions(shared / "file", fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    fs::path path;
    std::error_code expected;
  };
  const Case cases[] = {
      {open_file, FileError::ReadableByOthers},
      {folder / "link", FileError::SymbolicLink},
      {folder / "fifo", FileError::NotARegularFile},
      {folder / "folder", FileError::NotARegularFile},
      {shared / "file", FileError::UnsafeFolder},
      {folder / "missing", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& test : cases) {
    const auto started = std::chrono::steady_clock::now();
    FileFacts facts;
    auto read = read_private_file(test.path, PrivateRead{}, &facts);
    // An ordinary open of a FIFO for reading blocks until a writer comes, and none ever does here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(read) << test.path;
    EXPECT_EQ(read.error(), test.expected) << test.path << ": " << read.error().message();
  }
  FileFacts facts;
  EXPECT_FALSE(read_private_file(open_file, PrivateRead{}, &facts));
  // 0640 is the owner's read and write plus the group's read, as set above. The facts are filled
  // in even though the read is refused.
  EXPECT_EQ(facts.mode, 0640u) << "the caller can say which rights were too wide";

  // "secret" is 6 bytes, one more than the limit.
  EXPECT_EQ(read_private_file(good, PrivateRead{.max_bytes = 5}).error(), FileError::TooLarge);
  auto read = read_private_file(good, PrivateRead{});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(text_of(*read), "secret");
  // A sticky shared folder such as /tmp is safe: nobody else may rename the caller's files there.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(read_private_file(shared / "file", PrivateRead{}));
}

TEST(ReadPrivateFile, RefusesAnotherUsersFile) {
  SERVICE_NEED_OTHER_USER(other);
  ScratchFolder folder;
  const fs::path file = folder / "theirs";
  write_bytes(file, "their secret");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The rights are already owner-only, so the owner is all that is wrong with this file.
  ASSERT_EQ(::chown(file.c_str(), other->uid, other->gid), 0);
  EXPECT_EQ(read_private_file(file, PrivateRead{}).error(), FileError::OwnedByAnotherUser);
}

TEST(WriteDurably, AReplacedFileKeepsItsOwner) {
  SERVICE_NEED_OTHER_USER(other);
  ScratchFolder folder;
  const fs::path file = folder / "theirs";
  write_bytes(file, "old");
  ASSERT_EQ(::chown(file.c_str(), other->uid, other->gid), 0);
  // A new file renamed over the old one would bring the writer's owner with it, so the old owner
  // and group have to be carried over to the replacement.
  ASSERT_TRUE(write_durably(folder / "tmp", file, bytes_of("new"), Placement::Replace));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, other->uid);
  EXPECT_EQ(status.st_gid, other->gid);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(file), "new");
}

TEST(LockFile, RefusesAPlantedLinkOrFifoAndCreatesNothingAtTheTarget) {
  ScratchFolder folder;
  // The link dangles: an open that follows it and may create would make `victim`.
  fs::create_symlink(folder / "victim", folder / "link.lock");
  ASSERT_EQ(::mkfifo((folder / "fifo.lock").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(LockFile::take(folder / "link.lock", std::chrono::milliseconds(0)).error(),
            FileError::SymbolicLink);
  EXPECT_FALSE(fs::exists(folder / "victim"));
  EXPECT_EQ(LockFile::take(folder / "fifo.lock", std::chrono::milliseconds(0)).error(),
            FileError::NotARegularFile);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(LockFile, IsExclusiveUntilDroppedAndWaitsOnlyUntilItsTimeOut) {
  ScratchFolder folder;
  const fs::path lock = folder / "file.lock";
  {
    auto held = LockFile::take(lock, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error().message();
    // The second attempt comes from the same process while `held` is alive, so the lock must
    // exclude a second holder here too, not just other processes.
    EXPECT_EQ(LockFile::take(lock, std::chrono::milliseconds(20)).error(), std::errc::timed_out);
  }
  // `held` was dropped at the end of the block, so even a zero time-out is enough, although the
  // lock file already exists.
  EXPECT_TRUE(LockFile::take(lock, std::chrono::milliseconds(0)));
  EXPECT_TRUE(fs::is_regular_file(lock)) << "the lock file stays";
}

// Another user's lock file in a shared folder, held by that user, would stop every write of the
// caller: it is refused at once instead of waited on.
TEST(LockFile, RefusesAnotherUsersLockFileThatTheyHold) {
  SERVICE_NEED_OTHER_USER(other);
  ScratchFolder folder;
  // The sticky bit makes the shared folder itself acceptable, so that the lock file's owner
  // decides the outcome.
  fs::permissions(folder.path(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path lock = folder / "file.lock";
  // The holder sends one byte through this pipe once it has the lock, so the attempt below cannot
  // run too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = test_process::spawn([&] {
    if (!testing::become(*other)) return 2;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
    (void)!::write(ready[1], "x", 1);
    ::sleep(5);
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not take the lock";
  const auto started = std::chrono::steady_clock::now();
  auto taken = LockFile::take(lock, std::chrono::milliseconds(2000));
  // The time-out is 2 seconds and the holder sleeps for 5, so an attempt that waited for the lock
  // would go past this 1 second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ::kill(holder, SIGKILL);
  (void)test_process::wait_for(holder);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the holder is killed and the pipe closed, because a failed ASSERT leaves
  // the test at once and would skip that cleanup.
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), FileError::OwnedByAnotherUser);
}
#endif

}  // namespace
}  // namespace service::platform
