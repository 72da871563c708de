// The secrets file against someone who kept an old key, and against another local user: a rekey
// that revokes, a rollback laundered at the same generation, a header that asks for hours of
// Argon2id, and the files around the cryptography (lock file, key file, the file itself, its
// folder) planted, linked, given away or made FIFOs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encrypted_file_store_support.hpp"
#include "service/security/encrypted_file_store.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "other_user.hpp"
#endif

namespace service::security::encrypted_file_store {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using testing::cheap_options;
using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;
using Kind = SecretStoreErrorKind;
using Clock = std::chrono::steady_clock;

// The file format, read from its documented layout with libsodium alone, as someone holding an
// old copy and its key would.
constexpr std::size_t kSlot0 = 22;
constexpr std::size_t kSlotBytes = 108;

std::uint64_t le(const std::string& bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

const unsigned char* at(const std::string& bytes, std::size_t offset) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
}

// The data key that the first slot (a passphrase slot) of `file` wraps, unwrapped with
// `passphrase`; nullopt when it does not open.
std::optional<std::array<unsigned char, 32>> unwrap_first_slot(const std::string& file,
                                                               std::string_view passphrase) {
  const std::uint64_t operations = le(file, kSlot0 + 4, 8);
  const std::uint64_t memory = le(file, kSlot0 + 12, 8);
  std::array<unsigned char, 32> kek{};
  if (crypto_pwhash(kek.data(), kek.size(), passphrase.data(), passphrase.size(),
                    at(file, kSlot0 + 20), operations, static_cast<std::size_t>(memory),
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  std::string ad = file.substr(0, 10) + file.substr(kSlot0, 36);
  std::array<unsigned char, 32> data_key{};
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(data_key.data(), &length, nullptr,
                                                 at(file, kSlot0 + 60), 48, at(ad, 0), ad.size(),
                                                 at(file, kSlot0 + 36), kek.data()) != 0) {
    return std::nullopt;
  }
  return data_key;
}

// Whether `data_key` authenticates and decrypts the body of `file`.
bool opens_body(const std::string& file, const std::array<unsigned char, 32>& data_key) {
  const std::size_t slots = le(file, 20, 2);
  const std::size_t header = kSlot0 + slots * kSlotBytes + 24;
  std::vector<unsigned char> body(file.size() - header);
  unsigned long long length = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &length, nullptr, at(file, header),
                                                    file.size() - header, at(file, 0), header,
                                                    at(file, header - 24), data_key.data()) == 0;
}

class AttackTest : public testing::SecretsFileTest {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  KeySource oldpass = KeySource::passphrase("oldpass");
};

TEST_F(AttackTest, AnOldCopysKeyOpensNothingWrittenAfterARekey) {
  EncryptedFileStore store = create(oldpass);
  ASSERT_TRUE(store.set("encfile:token", "first token"));
  const std::string old_copy = read_bytes(file);
  const auto old_data_key = unwrap_first_slot(old_copy, "oldpass");
  ASSERT_TRUE(old_data_key) << "the documented format no longer reads";
  ASSERT_TRUE(opens_body(old_copy, *old_data_key));

  // A second key keeps the data key: either key must open the same entries.
  ASSERT_TRUE(store.add_key(KeySource::raw_key(std::vector<std::byte>(32, std::byte{7}))));
  EXPECT_TRUE(opens_body(read_bytes(file), *old_data_key));

  ASSERT_TRUE(store.rekey(KeySource::passphrase("newpass")));
  ASSERT_TRUE(store.set("encfile:token2", "second token"));
  const std::string new_file = read_bytes(file);
  EXPECT_FALSE(opens_body(new_file, *old_data_key)) << "the old data key reads the new file";
  EXPECT_FALSE(unwrap_first_slot(new_file, "oldpass"));
  const auto new_data_key = unwrap_first_slot(new_file, "newpass");
  ASSERT_TRUE(new_data_key);
  EXPECT_NE(*new_data_key, *old_data_key);
  auto reopened = open(KeySource::passphrase("newpass"));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->get("encfile:token"), "first token");
  EXPECT_EQ(reopened->get("encfile:token2"), "second token");
}

// An open store at generation 3, the generation-2 copy put back, and another writer's new
// generation 3 built on it: the open store must not take that file for the one it read.
TEST_F(AttackTest, ARollbackLaunderedAtTheSameGenerationIsRefused) {
  EncryptedFileStore store = create(oldpass);            // generation 1
  ASSERT_TRUE(store.set("encfile:token", "old token"));  // 2
  const std::string generation_2 = read_bytes(file);
  ASSERT_TRUE(store.set("encfile:token", "current token"));  // 3
  ASSERT_EQ(store.summary()->generation, 3u);

  write_bytes(file, generation_2);
  auto other = open(oldpass);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->set("encfile:unrelated", "x"));  // a new generation 3, with the old token
  ASSERT_EQ(other->summary()->generation, 3u);

  const auto refreshed = store.refresh();
  ASSERT_FALSE(refreshed) << "the laundered file was taken in";
  EXPECT_EQ(refreshed.error().kind, Kind::Corrupt);
  EXPECT_THAT(refreshed.error().message, HasSubstr("rolled back"));
  EXPECT_EQ(store.get("encfile:token").error().kind, Kind::Corrupt);
  // The same file read again is no rollback.
  auto fresh = open(oldpass);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->refresh());
}

// A hostile header: 1,790 bytes, 16 passphrase slots at the caps. Refused from the
// header alone, before any Argon2id run.
TEST_F(AttackTest, AHeaderThatAsksForTooMuchArgon2idIsRefusedWithinASecond) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::uint64_t operations;
    std::uint64_t memory;
  };
  const Case cases[] = {
      {"16 slots at the old caps", 16, 16, std::uint64_t{1} << 30},
      {"16 slots at sensitive", 16, 4, std::uint64_t{1} << 30},
      {"2 slots at sensitive", 2, 4, std::uint64_t{1} << 30},
      {"1 slot above sensitive", 1, 5, std::uint64_t{1} << 30},
  };
  for (const Case& c : cases) {
    std::string bytes = "SVSECRET";
    bytes += std::string("\x01\x00\x00\x00", 4);
    bytes += std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8);
    bytes += static_cast<char>(c.slots);
    bytes += '\0';
    for (std::size_t slot = 0; slot < c.slots; ++slot) {
      std::string fields(kSlotBytes, '\x5a');
      fields[0] = 1;
      fields[1] = fields[2] = fields[3] = 0;
      for (int i = 0; i < 8; ++i) {
        fields[4 + i] = static_cast<char>((c.operations >> (8 * i)) & 0xff);
        fields[12 + i] = static_cast<char>((c.memory >> (8 * i)) & 0xff);
      }
      bytes += fields;
    }
    bytes += std::string(24 + 16, '\x33');
    if (c.slots == 16) {
      EXPECT_EQ(bytes.size(), 1790u);
    }
    write_bytes(file, bytes);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto started = Clock::now();
    const auto opened = open(oldpass);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << c.name;
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, Kind::Corrupt) << c.name << ": " << opened.error();
  }
}

TEST_F(AttackTest, AddingAPassphraseSlotBeyondTheBudgetIsRefusedBeforeArgon2idRuns) {
  EncryptedFileStore store = create(oldpass);
  Options costly = cheap_options();
  costly.cost = Argon2Cost::sensitive();
  auto reopened = EncryptedFileStore::open(file, oldpass, costly);
  ASSERT_TRUE(reopened);
  const auto started = Clock::now();
  const auto added = reopened->add_key(KeySource::passphrase("recovery"));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, Kind::WriteFailed);
  EXPECT_THAT(added.error().message, HasSubstr("Argon2id work"));
  EXPECT_EQ(reopened->summary()->key_slots, 1u);
}

#ifndef _WIN32
bool made_fifo(const fs::path& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// A FIFO in the place of the secrets file or the key file is refused at once: an open must never
// wait for a writer that may never come.
TEST_F(AttackTest, AFifoAsTheSecretsFileOrTheKeyFileIsRefusedWithinASecond) {
  const fs::path fifo_key = folder / "fifo.key";
  ASSERT_TRUE(made_fifo(file));
  ASSERT_TRUE(made_fifo(fifo_key));
  const fs::path real = folder / "real.secrets";
  ASSERT_TRUE(EncryptedFileStore::create(real, oldpass, cheap_options()));
  for (const auto& [secrets, key] : {std::pair{file, KeySource::passphrase("oldpass")},
                                     std::pair{real, KeySource::key_file(fifo_key)}}) {
    const auto started = Clock::now();
    const auto opened = EncryptedFileStore::open(secrets, key, cheap_options());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::BackendUnavailable);
    EXPECT_THAT(opened.error().message, HasSubstr("is not a regular file"));
  }
}

TEST_F(AttackTest, ASymlinkedSecretsFileOrKeyFileIsRefused) {
  const fs::path real = folder / "real.secrets";
  const fs::path real_key = folder / "real.key";
  ASSERT_TRUE(create_key_file(real_key));
  ASSERT_TRUE(EncryptedFileStore::create(real, KeySource::key_file(real_key), cheap_options()));
  fs::create_symlink(real, file);
  fs::create_symlink(real_key, folder / "link.key");
  const auto through_link = open(KeySource::key_file(real_key));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, Kind::BackendUnavailable);
  EXPECT_THAT(through_link.error().message, HasSubstr("symbolic link"));
  const auto key_through_link =
      EncryptedFileStore::open(real, KeySource::key_file(folder / "link.key"), cheap_options());
  ASSERT_FALSE(key_through_link);
  EXPECT_THAT(key_through_link.error().message, HasSubstr("symbolic link"));
  EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced";
}

// A lock file planted as a link (root would create or open its target), or as a FIFO: refused
// with a message that names it, nothing made at the link's target, and no wait.
TEST_F(AttackTest, APlantedLockFileIsRefusedAndNothingIsCreatedAtItsTarget) {
  EncryptedFileStore store = create(oldpass);
  const fs::path lock = folder / "service.secrets.lock";
  const fs::path victim = folder / "victim";
  for (const bool as_link : {true, false}) {
    fs::remove(lock);
    if (as_link) {
      fs::create_symlink(victim, lock);
    } else {
      ASSERT_TRUE(made_fifo(lock));
    }
    const auto started = Clock::now();
    const auto written = store.set("encfile:token", "value");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(written) << (as_link ? "link" : "fifo");
    EXPECT_EQ(written.error().kind, Kind::WriteFailed);
    EXPECT_THAT(written.error().message, HasSubstr("service.secrets.lock"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  }
}

// A group-writable folder that is not sticky lets another user rename an old copy back, or
// plant the file: the store neither reads nor makes a file there.
TEST_F(AttackTest, AFolderOthersMayWriteIsRefusedUnlessSticky) {
  const fs::path shared = folder / "shared";
  fs::create_directory(shared);
  const fs::path inside = shared / "service.secrets";
  ASSERT_TRUE(EncryptedFileStore::create(inside, oldpass, cheap_options()));
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
  const auto opened = EncryptedFileStore::open(inside, oldpass, cheap_options());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::BackendUnavailable);
  EXPECT_THAT(opened.error().message, HasSubstr("not sticky"));
  const auto created = EncryptedFileStore::create(shared / "new.secrets", oldpass, cheap_options());
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message, HasSubstr("not sticky"));
  EXPECT_FALSE(fs::exists(shared / "new.secrets"));
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::sticky_bit);
  EXPECT_TRUE(EncryptedFileStore::open(inside, oldpass, cheap_options()));
}

TEST_F(AttackTest, AnotherUsersKeyFileOrSecretsFileIsRefused) {
  SERVICE_NEED_OTHER_USER(other);
  const fs::path key_file = folder / "theirs.key";
  ASSERT_TRUE(create_key_file(key_file));
  ASSERT_EQ(::chown(key_file.c_str(), other->uid, other->gid), 0);
  const auto created =
      EncryptedFileStore::create(file, KeySource::key_file(key_file), cheap_options());
  ASSERT_FALSE(created) << "another user's key file keyed the new file";
  EXPECT_THAT(created.error().message, HasSubstr("belongs to another user"));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(EncryptedFileStore::create(file, oldpass, cheap_options()));
  ASSERT_EQ(::chown(file.c_str(), other->uid, other->gid), 0);
  const auto opened = open(oldpass);
  ASSERT_FALSE(opened) << "another user's secrets file was read";
  EXPECT_EQ(opened.error().kind, Kind::BackendUnavailable);
  EXPECT_THAT(opened.error().message, HasSubstr("belongs to another user"));
}

// Another user's lock file beside the secrets file, held by that user, would stop every write:
// it is refused at once, with its name.
TEST_F(AttackTest, AnotherUsersHeldLockFileIsRefusedAtOnce) {
  SERVICE_NEED_OTHER_USER(other);
  EncryptedFileStore store = create(oldpass);
  fs::permissions(folder.path(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path lock = folder / "service.secrets.lock";
  fs::remove(lock);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = service::test_process::spawn([&] {
    if (!service::testing::become(*other)) return 2;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
    (void)!::write(ready[1], "x", 1);
    ::pause();
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not take the lock";
  const auto started = Clock::now();
  const auto written = store.set("encfile:token", "value");
  const auto waited = Clock::now() - started;
  ::kill(holder, SIGKILL);
  (void)service::test_process::wait_for(holder);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_LT(waited, std::chrono::seconds(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::WriteFailed);
  EXPECT_THAT(written.error().message, HasSubstr("service.secrets.lock"));
  EXPECT_THAT(written.error().message, HasSubstr("owned by another user"));
}

// A write replaces the file with a new one: the new file keeps the old one's group (and owner),
// so a file shared with a group through its group stays shared with it.
TEST_F(AttackTest, AWriteKeepsTheFilesOwnerAndGroup) {
  SERVICE_NEED_OTHER_USER(other);
  EncryptedFileStore store = create(oldpass);
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), other->gid), 0);
  ASSERT_TRUE(store.set("encfile:token", "value"));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_gid, other->gid);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}
#endif

}  // namespace
}  // namespace service::security::encrypted_file_store
