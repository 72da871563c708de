// The encrypted secrets file in one process: values byte for byte, every kind of damage to the
// file refused, the wrong key told apart from a changed file, keys replaced, permissions, the
// writers' lock, and no secret in any text the store produces.
#include "service/security/encrypted_file_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encrypted_file_store_support.hpp"
#include "service/bootstrap/credential_loader.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace service::security::encrypted_file_store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::cheap_options;
using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;
using Kind = SecretStoreErrorKind;

// Consecutive bytes differ by 7 modulo 256, and 7 shares no factor with 256, so the 32 bytes of
// one key all differ and two seeds give keys that differ at each position. Seed 0x41 starts 0x41,
// 0x48, 0x4f; by index 31 the sum is 65 + 217 = 282, which wraps to 26.
std::array<std::byte, kKeyBytes> key_bytes(unsigned char seed) {
  std::array<std::byte, kKeyBytes> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::byte>((seed + i * 7) & 0xff);
  }
  return key;
}

std::string every_byte_value() {
  std::string text;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. Byte 0 is a NUL, so the result must be handled by its length of 256 and not as a C
  // string.
  for (int value = 0; value < 256; ++value) text += static_cast<char>(value);
  return text;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failing run can be repeated
  // with the same bytes.
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& byte : text) byte = static_cast<char>(random() & 0xff);
  return text;
}

// Gives what operator<< would put in a log line or a failed assertion. The secrecy test relies on
// this to search the same text a person would see.
template <class T>
std::string debug(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

class FileStoreTest : public testing::SecretsFileTest {
 protected:
  // Built anew for each test, as is the folder from the base class, because GoogleTest makes a
  // fresh fixture object per test. No test sees another's file or key.
  KeySource passphrase = KeySource::passphrase("correct horse battery staple");
};

// --- round trips -------------------------------------------------------------------------------

TEST_F(FileStoreTest, ValuesComeBackByteForByteThroughTheFile) {
  // The five-byte value passes its length explicitly, since a string made from the bare literal
  // would stop at the NUL after "a". The empty value must come back as a stored empty string, not
  // as a missing entry.
  const std::map<std::string, std::string> values{
      {"encfile:every-byte", every_byte_value()},
      {"encfile:empty", ""},
      {"encfile:nul-and-newline", std::string("a\0b\nc", 5)},
      {"encfile:one-mebibyte", random_bytes(1 << 20, 7)},
      {"encfile:\xc3\xa9t\xc3\xa9", "reference in UTF-8"},
  };
  {
    // This store goes out of scope before the file is opened again, so the second round of reads
    // can be answered only from what reached the disk, not from this object's memory.
    EncryptedFileStore store = create(passphrase);
    for (const auto& [reference, value] : values) ASSERT_TRUE(store.set(reference, value));
    for (const auto& [reference, value] : values) EXPECT_EQ(store.get(reference), value);
  }
  EncryptedFileStore reopened = open_ok(passphrase);
  for (const auto& [reference, value] : values) EXPECT_EQ(reopened.get(reference), value);
  EXPECT_EQ(reopened.summary()->entries, values.size());
}

TEST_F(FileStoreTest, APathOutsideAsciiWorksForTheFileTheKeyFileAndTheLock) {
  // A path made from a u8 literal is converted from UTF-8 to the platform's native form. A plain
  // char literal would be read in the system's narrow encoding, which on Windows need not be
  // UTF-8.
  const fs::path inner = folder.path() / fs::path(u8"donn\u00e9es \u00fc \u65e5\u672c");
  fs::create_directories(inner);
  const fs::path secrets = inner / fs::path(u8"geheim \u00e9.secrets");
  const fs::path key_file = inner / fs::path(u8"cl\u00e9.key");
  ASSERT_TRUE(create_key_file(key_file));
  {
    auto store =
        EncryptedFileStore::create(secrets, KeySource::key_file(key_file), cheap_options());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->set("encfile:token", every_byte_value()));
  }
  auto store = EncryptedFileStore::open(secrets, KeySource::key_file(key_file), cheap_options());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->get("encfile:token"), every_byte_value());
  // Appends to the whole file name, so the lock of "x.secrets" is "x.secrets.lock". Using
  // replace_extension here would look for "x.lock" instead.
  fs::path lock = secrets;
  lock += ".lock";
  EXPECT_TRUE(fs::exists(lock));
  // Messages carry the name as UTF-8.
  const auto missing = store->get("encfile:absent");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("geheim \xc3\xa9.secrets"));
}

TEST_F(FileStoreTest, ReplacingAValueKeepsOneEntry) {
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:a", "first"));
  ASSERT_TRUE(store.set("encfile:a", "second"));
  EXPECT_EQ(store.get("encfile:a"), "second");
  EXPECT_EQ(store.list(), std::vector<std::string>{"encfile:a"});
  // Read through a second, fresh open, so the replacement is shown to be in the file as well as in
  // the memory of the store that made it.
  EXPECT_EQ(open_ok(passphrase).get("encfile:a"), "second");
}

TEST_F(FileStoreTest, AThousandEntriesSurviveAReopen) {
  std::vector<std::string> references;
  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) {
    references.push_back("encfile:entry/" + std::to_string(i));
    values.push_back("value " + std::to_string(i));
  }
  {
    EncryptedFileStore store = create(KeySource::raw_key(key_bytes(1)));
    // The batch holds views into the two vectors above, so both must be filled before this point
    // and must not grow while the batch is in use: a reallocation would leave the views dangling.
    std::vector<std::pair<std::string_view, std::string_view>> batch;
    // Takes indexes 0 to 989, which leaves the last ten for single sets. Adding 10 on the left,
    // rather than subtracting it from the unsigned size, cannot wrap when the list is shorter than
    // ten.
    for (std::size_t i = 0; i + 10 < references.size(); ++i) {
      batch.emplace_back(references[i], values[i]);
    }
    ASSERT_TRUE(store.set_many(batch));
    for (std::size_t i = references.size() - 10; i < references.size(); ++i) {
      ASSERT_TRUE(store.set(references[i], values[i]));
    }
  }
  EncryptedFileStore store = open_ok(KeySource::raw_key(key_bytes(1)));
  EXPECT_EQ(store.list()->size(), 1000u);
  for (std::size_t i = 0; i < references.size(); ++i) {
    ASSERT_EQ(store.get(references[i]), values[i]);
  }
  // Every write raises the generation: the file's first, the batch, the ten single sets.
  EXPECT_EQ(store.summary()->generation, 12u);
}

TEST_F(FileStoreTest, ListIsSortedByByteValueAndRemoveDeletes) {
  EncryptedFileStore store = create(passphrase);
  for (const char* reference :
       {"encfile:b", "encfile:B", "encfile:a", "encfile:\xc3\xa9", "wincred:z"}) {
    ASSERT_TRUE(store.set(reference, "x"));
  }
  // The order follows bytes taken as unsigned: 'B' is 0x42, 'a' 0x61, 'b' 0x62 and the accented
  // letter starts with 0xc3. Compared as signed chars, 0xc3 would be negative and sort first. The
  // "wincred:" entry comes last because 'w' is above 'e' in the first byte.
  const std::vector<std::string> sorted{"encfile:B", "encfile:a", "encfile:b", "encfile:\xc3\xa9",
                                        "wincred:z"};
  EXPECT_EQ(store.list(), sorted);

  ASSERT_TRUE(store.remove("encfile:a"));
  EXPECT_EQ(store.get("encfile:a").error().kind, Kind::Missing);
  // Removing an absent entry is reported as Missing rather than passed over as success, so a
  // caller can tell that nothing was deleted.
  const auto again = store.remove("encfile:a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Missing);
  EXPECT_THAT(again.error().message, HasSubstr("service.secrets"));

  EncryptedFileStore reopened = open_ok(passphrase);
  EXPECT_EQ(reopened.list(),
            (std::vector<std::string>{"encfile:B", "encfile:b", "encfile:\xc3\xa9", "wincred:z"}));
}

TEST_F(FileStoreTest, ReferencesAreComparedExactly) {
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:Token", "upper"));
  // Near misses in letter case, trailing space, leading space and prefix. If the store trimmed or
  // folded references, one of these would return the value kept under another name.
  for (const char* other : {"encfile:token", "encfile:Token ", " encfile:Token", "wincred:Token"}) {
    const auto got = store.get(other);
    ASSERT_FALSE(got) << other;
    EXPECT_EQ(got.error().kind, Kind::Missing);
  }
  const auto empty = store.set("", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::InvalidReference);
}

// A reference must show in a listing as it was typed: no bytes that are not UTF-8, no control
// characters a terminal would act on. Reading and removing take any reference, so that an entry an
// older release kept stays reachable.
TEST_F(FileStoreTest, ANewReferenceMustBePrintableText) {
  EncryptedFileStore store = create(passphrase);
  struct Case {
    const char* name;
    std::string reference;
  };
  // Several literals are split in two because a hex escape runs on over following hex digits:
  // "\xffb" would be one oversized escape instead of 0xff and then 'b'. The NUL case gives its
  // length, 8 for "encfile:" plus 3, for the same reason as any string with a NUL inside.
  const Case refused[] = {
      {"not UTF-8",
       "encfile:a\xff"
       "b"},
      {"cut UTF-8", "encfile:a\xc3"},
      {"C0 control",
       "encfile:a\x01"
       "b"},
      {"line feed", "encfile:a\nb"},
      {"NUL", std::string("encfile:a\0b", 11)},
      {"DEL",
       "encfile:a\x7f"
       "b"},
      {"C1 control",
       "encfile:a\xc2\x85"
       "b"},
  };
  for (const Case& each : refused) {
    SCOPED_TRACE(each.name);
    const auto set = store.set(each.reference, "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, Kind::InvalidReference);
    // These two calls must answer Missing, not InvalidReference. The check on the text belongs to
    // set alone, so the same reference that is refused for writing is simply looked up here and
    // not found.
    const auto got = store.get(each.reference);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Missing);
    const auto removed = store.remove(each.reference);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, Kind::Missing);
  }
  // Text beyond ASCII is still text, U+00A0 (C2 A0) next to the C1 block included.
  for (const std::string reference : {"encfile:caf\xc3\xa9",
                                      "encfile:a\xc2\xa0"
                                      "b"}) {
    EXPECT_TRUE(store.set(reference, "x")) << reference;
  }
  // The list holds exactly the two accepted references, which also shows that none of the refused
  // ones above left an entry behind.
  EXPECT_EQ(open_ok(passphrase).list(), (std::vector<std::string>{"encfile:a\xc2\xa0"
                                                                  "b",
                                                                  "encfile:caf\xc3\xa9"}));
}

TEST_F(FileStoreTest, NeitherNamesNorValuesAreReadableInTheFile) {
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:github/oauth", "ghp_plantedvalue123"));
  // Searches the raw bytes for pieces of the name, the value and the passphrase instead of the
  // whole strings, so a partly readable copy would be found as well.
  const std::string bytes = read_bytes(file);
  EXPECT_EQ(bytes.find("github/oauth"), std::string::npos);
  EXPECT_EQ(bytes.find("ghp_planted"), std::string::npos);
  EXPECT_EQ(bytes.find("correct horse"), std::string::npos);
}

// --- keys --------------------------------------------------------------------------------------

TEST_F(FileStoreTest, TheWrongKeyIsLockedNotCorrupt) {
  (void)create(passphrase);
  const fs::path other_key_file = folder / "other.key";
  ASSERT_TRUE(create_key_file(other_key_file));
  const fs::path short_key_file = folder / "short.key";
  write_bytes(short_key_file, "too short");
  // Narrowed to the owner because, on POSIX, a key file that group or others may read is refused
  // for its permissions. Without this the case could fail for that reason instead of for its nine
  // bytes.
  fs::permissions(short_key_file, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    KeySource key;
    const char* says;
  };
  // Kept in a named variable because a case below takes a span over it, and a span over a
  // temporary array would dangle once the statement ended.
  const auto short_key = key_bytes(3);
  std::vector<Case> cases;
  cases.push_back(
      {"wrong passphrase", KeySource::passphrase("wrong"), "passphrase opens no key slot"});
  cases.push_back({"empty passphrase", KeySource::passphrase(""), "no passphrase given"});
  cases.push_back({"key file where a passphrase slot is", KeySource::key_file(other_key_file),
                   "no key slot for a key file"});
  cases.push_back({"raw key of the wrong size", KeySource::raw_key(std::span(short_key).first(16)),
                   "not 32 bytes"});
  cases.push_back({"key file of the wrong size", KeySource::key_file(short_key_file),
                   "holds 9 bytes, not a 32-byte key"});
  cases.push_back(
      {"missing key file", KeySource::key_file(folder / "absent.key"), "cannot open key file"});
  // All of these share one kind and the "locked: " prefix, so a caller can treat a key problem as
  // distinct from a damaged file, while the rest of the message says which problem it was and for
  // which file.
  for (const Case& c : cases) {
    const auto store = open(c.key);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind, Kind::BackendUnavailable) << c.name;
    EXPECT_THAT(store.error().message, StartsWith("locked: ")) << c.name;
    EXPECT_THAT(store.error().message, HasSubstr(c.says)) << c.name;
    EXPECT_THAT(store.error().message, HasSubstr("service.secrets")) << c.name;
  }

  // A file keyed with a key file refuses another key file the same way.
  const fs::path key_file = folder / "right.key";
  ASSERT_TRUE(create_key_file(key_file));
  const fs::path second = folder / "second.secrets";
  ASSERT_TRUE(EncryptedFileStore::create(second, KeySource::key_file(key_file), cheap_options()));
  // Both sides are key files here, so the slot kind matches and the refusal must come from the key
  // itself. The open with the right key file at the end shows that the file was sound throughout.
  const auto wrong =
      EncryptedFileStore::open(second, KeySource::key_file(other_key_file), cheap_options());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::BackendUnavailable);
  EXPECT_THAT(wrong.error().message, StartsWith("locked: the key file opens no key slot of"));
  EXPECT_TRUE(EncryptedFileStore::open(second, KeySource::key_file(key_file), cheap_options()));
}

TEST_F(FileStoreTest, RekeyReplacesTheKeyAndKeepsTheEntries) {
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:a", "value a"));
  const KeySource raw = KeySource::raw_key(key_bytes(9));
  ASSERT_TRUE(store.rekey(raw));
  // The store goes on working with the new slot.
  ASSERT_TRUE(store.set("encfile:b", "value b"));

  const auto old_key = open(passphrase);
  ASSERT_FALSE(old_key);
  EXPECT_EQ(old_key.error().kind, Kind::BackendUnavailable);
  EncryptedFileStore reopened = open_ok(raw);
  EXPECT_EQ(reopened.get("encfile:a"), "value a");
  EXPECT_EQ(reopened.get("encfile:b"), "value b");
  // One slot after the rekey means the old slot was replaced, not joined by a second. This is what
  // makes the old passphrase useless, in contrast to add_key below, which brings the count to 2
  // and leaves both keys working.
  EXPECT_EQ(reopened.summary()->key_slots, 1u);

  // A second slot: either key opens the file.
  const KeySource second = KeySource::passphrase("second passphrase");
  ASSERT_TRUE(reopened.add_key(second));
  EXPECT_EQ(open_ok(second).get("encfile:a"), "value a");
  EXPECT_EQ(open_ok(raw).summary()->key_slots, 2u);
}

// A rekey revokes: a store still open with the old key reads nothing written after it, and
// stops (the failure sticks) rather than go on with what it holds.
TEST_F(FileStoreTest, ARekeyByAnotherStoreLocksOutAStoreOpenWithTheOldKey) {
  EncryptedFileStore first = create(passphrase);
  ASSERT_TRUE(first.set("encfile:a", "1"));
  // Both stores have the file open under the old passphrase before the rekey, so the first one
  // holds a key that was valid when it opened and is no longer so when it next reads the file.
  EncryptedFileStore second = open_ok(passphrase);
  ASSERT_TRUE(second.rekey(KeySource::passphrase("new")));
  ASSERT_TRUE(second.set("encfile:b", "2"));
  const auto refreshed = first.refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, Kind::BackendUnavailable);
  EXPECT_THAT(refreshed.error().message, StartsWith("locked: the key this store was opened with"));
  // The first store wrote this entry itself and had it in memory, yet it must not return it after
  // the failed refresh. The set that follows is refused too, and the reopened file confirms that
  // "encfile:c" never arrived.
  EXPECT_EQ(first.get("encfile:a").error().kind, Kind::BackendUnavailable);
  EXPECT_FALSE(first.set("encfile:c", "3"));
  EncryptedFileStore reopened = open_ok(KeySource::passphrase("new"));
  EXPECT_EQ(reopened.get("encfile:b"), "2");
  EXPECT_EQ(reopened.get("encfile:c").error().kind, Kind::Missing);
}

// --- damage ------------------------------------------------------------------------------------

// Where each field of a file with a passphrase slot, then a key-file slot, lies, and what an open
// with either key makes of a changed byte there. Corrupt: the file is not trusted. Locked: the
// slot for that key no longer opens. Both: either, by the changed value (a cost still in bounds
// is a slot that does not open; one out of bounds is a malformed file).
enum class Outcome { Corrupt, Locked, Both };

// A range of byte offsets, begin included and end excluded, with the result expected for each of
// the two keys. Zero can serve as the open end because no real range could end there.
struct Region {
  const char* name;
  std::size_t begin;
  std::size_t end;  // 0: to the end of the file
  Outcome with_key;
  Outcome with_passphrase;
};

// The slots follow the fixed fields: 8 bytes of magic, 2 of version, 2 of flags, 8 of generation
// and 2 of slot count make 22. A slot takes 108 bytes: 4 for kind and reserved, 16 for the cost,
// 16 of salt, then 72 for the nonce and wrapped key.
constexpr std::size_t kSlot0 = 22;
constexpr std::size_t kSlot1 = kSlot0 + 108;
// Works out to 22 + 108 + 108 = 238, with the sealed body starting 24 bytes later at 262. The
// value holds only for a file with exactly two slots; a test that adds or drops a key needs other
// offsets.
constexpr std::size_t kBodyNonce = kSlot1 + 108;

// The rows must follow one another without a gap, since the byte-by-byte test asserts that a row
// covers each position. A change in the other key's slot counts as Corrupt: the opener's own slot
// is untouched, but the file is still refused as a whole.
const std::vector<Region>& regions() {
  static const std::vector<Region> table{
      {"magic", 0, 8, Outcome::Corrupt, Outcome::Corrupt},
      {"format version", 8, 10, Outcome::Corrupt, Outcome::Corrupt},
      {"flags", 10, 12, Outcome::Corrupt, Outcome::Corrupt},
      {"generation", 12, 20, Outcome::Corrupt, Outcome::Corrupt},
      {"slot count", 20, 22, Outcome::Corrupt, Outcome::Corrupt},
      {"passphrase slot: kind and reserved", kSlot0, kSlot0 + 4, Outcome::Corrupt,
       Outcome::Corrupt},
      {"passphrase slot: Argon2id passes and memory", kSlot0 + 4, kSlot0 + 20, Outcome::Corrupt,
       Outcome::Both},
      {"passphrase slot: salt, nonce, wrapped key", kSlot0 + 20, kSlot1, Outcome::Corrupt,
       Outcome::Locked},
      {"key-file slot: kind, reserved, zero cost and salt", kSlot1, kSlot1 + 36, Outcome::Corrupt,
       Outcome::Corrupt},
      {"key-file slot: nonce, wrapped key", kSlot1 + 36, kBodyNonce, Outcome::Locked,
       Outcome::Corrupt},
      {"body nonce", kBodyNonce, kBodyNonce + 24, Outcome::Corrupt, Outcome::Corrupt},
      {"sealed body and its tag", kBodyNonce + 24, 0, Outcome::Corrupt, Outcome::Corrupt},
  };
  return table;
}

class DamagedFileTest : public FileStoreTest {
 protected:
  void SetUp() override {
    EncryptedFileStore store = create(passphrase);
    // The passphrase takes the first slot through create and the raw key the second through this
    // call. The offsets and expected results in the table depend on that order.
    ASSERT_TRUE(store.add_key(raw));
    ASSERT_TRUE(store.set("encfile:github/oauth", "planted-github-token"));
    ASSERT_TRUE(store.set("encfile:shopify/token", "planted-shopify-token"));
    // Read after the last write, so it is the finished file. The damage tests derive their
    // variants from this copy and never from an already damaged file.
    original = read_bytes(file);
  }

  // Opens the file as it now is with `key`; the kind of the refusal, or nullopt when it opened.
  std::optional<Kind> refusal(const KeySource& key) {
    auto store = open(key);
    if (store) {
      // An open that succeeds must at least not hand out anything the test planted.
      return std::nullopt;
    }
    EXPECT_THAT(store.error().message, HasSubstr("service.secrets"));
    EXPECT_THAT(store.error().message, ::testing::Not(HasSubstr("planted")));
    return store.error().kind;
  }

  // An empty optional, meaning that the open succeeded, compares unequal to each kind. A damaged
  // file that opens therefore fails under all three outcomes, Both included.
  static bool allowed(Outcome outcome, std::optional<Kind> kind) {
    switch (outcome) {
      case Outcome::Corrupt: return kind == Kind::Corrupt;
      case Outcome::Locked: return kind == Kind::BackendUnavailable;
      case Outcome::Both: return kind == Kind::Corrupt || kind == Kind::BackendUnavailable;
    }
    return false;
  }

  KeySource raw = KeySource::raw_key(key_bytes(42));
  std::string original;
};

TEST_F(DamagedFileTest, EveryChangedByteIsRefused) {
  // Makes sure the file reaches past offset 262 by more than sixteen bytes, so the loop below has
  // sealed content to change and not just a header.
  ASSERT_GT(original.size(), kBodyNonce + 24 + 16);
  std::map<std::string, std::map<std::string, int>> seen;  // region -> "key/passphrase kind" -> n
  for (std::size_t position = 0; position < original.size(); ++position) {
    const auto region = std::find_if(regions().begin(), regions().end(), [&](const Region& r) {
      return position >= r.begin && (r.end == 0 || position < r.end);
    });
    ASSERT_NE(region, regions().end()) << position;
    // The lowest and the highest bit, so a field changes once by a little and once by a lot. A
    // cost of one pass with its low bit flipped becomes zero passes, which is malformed. Each flip
    // means two opens, so the run time depends on the cheap Argon2id cost.
    for (const int flip : {0x01, 0x80}) {
      // Starts from the undamaged bytes on each pass, so the file under test differs from a good
      // one in exactly one bit.
      std::string damaged = original;
      damaged[position] = static_cast<char>(damaged[position] ^ flip);
      write_bytes(file, damaged);
      const std::optional<Kind> with_key = refusal(raw);
      const std::optional<Kind> with_passphrase = refusal(passphrase);
      EXPECT_TRUE(allowed(region->with_key, with_key))
          << region->name << ", byte " << position << " ^ " << flip << ": key gave "
          << (with_key ? debug(*with_key) : "a store");
      EXPECT_TRUE(allowed(region->with_passphrase, with_passphrase))
          << region->name << ", byte " << position << " ^ " << flip << ": passphrase gave "
          << (with_passphrase ? debug(*with_passphrase) : "a store");
      ++seen[region->name]["key " + (with_key ? debug(*with_key) : "opened")];
      ++seen[region->name]["passphrase " + (with_passphrase ? debug(*with_passphrase) : "opened")];
    }
  }
  // The outcomes by region, for whoever reads the log.
  for (const auto& [name, outcomes] : seen) {
    std::string line = name + ":";
    for (const auto& [outcome, count] : outcomes)
      line += " " + outcome + " x" + std::to_string(count);
    std::cout << line << '\n';
  }
  // Control for the loop above: with the original bytes back the file opens again, so the refusals
  // came from the changed byte and not from the path, its permissions or something left behind.
  write_bytes(file, original);
  EXPECT_EQ(open_ok(raw).get("encfile:github/oauth"), "planted-github-token");
}

TEST_F(DamagedFileTest, CutAppendedAndSwappedFilesAreCorrupt) {
  // A second file under the same keys: its header opens, its body belongs to another data key.
  const fs::path other = folder / "other.secrets";
  {
    auto store = EncryptedFileStore::create(other, passphrase, cheap_options());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_key(raw));
    // This value has the same length as its counterpart in the first file, 20 bytes, and the next
    // one matches at 21. With the same calls in the same order, both files then have equal size
    // and layout, so swapping their parts changes the content but no length.
    ASSERT_TRUE(store->set("encfile:github/oauth", "planted-second-token"));
    ASSERT_TRUE(store->set("encfile:shopify/token", "planted-other-shopify"));
  }
  const std::string other_bytes = read_bytes(other);
  // Offset 262, which counts the body nonce as part of the header. The swapped cases thus move a
  // sealed body away from its own nonce as well as from its own slots.
  const std::size_t header = kBodyNonce + 24;
  ASSERT_EQ(other_bytes.size(), original.size());

  std::vector<std::pair<std::string, std::string>> cases;
  // The cuts fall at the edges that matter: nothing at all, inside the magic, inside the slot
  // count (20 to 22), inside the first slot (22 to 130), right before the body, ten bytes into it,
  // and then sixteen bytes and one byte short of the end.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{21}, std::size_t{100},
                                header, header + 10, original.size() - 16, original.size() - 1}) {
    cases.emplace_back("cut at " + std::to_string(cut), original.substr(0, cut));
  }
  // Adds a char, which appends a real zero byte. Adding the literal "\0" would append nothing, and
  // the case would test an unchanged file.
  cases.emplace_back("one byte appended", original + '\0');
  cases.emplace_back("sixteen bytes appended", original + std::string(16, 'x'));
  cases.emplace_back("the file twice", original + original);
  cases.emplace_back("this header, the other body",
                     original.substr(0, header) + other_bytes.substr(header));
  cases.emplace_back("the other header, this body",
                     other_bytes.substr(0, header) + original.substr(header));
  cases.emplace_back("not a secrets file", "SQLite format 3" + std::string(100, '\0'));
  std::string newer = original;
  // Offset 8 is the low byte of the two-byte, little-endian format version, so this turns version
  // 1 into version 2 and leaves the rest as it was.
  newer[8] = 2;
  cases.emplace_back("format version 2", newer);

  for (const auto& [name, bytes] : cases) {
    write_bytes(file, bytes);
    for (const KeySource* key : {&raw, &passphrase}) {
      const auto store = open(*key);
      ASSERT_FALSE(store) << name;
      EXPECT_EQ(store.error().kind, Kind::Corrupt) << name << ": " << store.error();
    }
  }
  // A newer format and a file that was never a secrets file share the kind Corrupt, so only the
  // message can tell the user which one it is. The version text has to name both numbers.
  write_bytes(file, newer);
  EXPECT_THAT(open(raw).error().message, HasSubstr("format version 2, which this release (1)"));
  write_bytes(file, "");
  EXPECT_THAT(open(raw).error().message, HasSubstr("is not a secrets file"));
}

TEST_F(FileStoreTest, ALoweredArgon2CostIsRefused) {
  Options options = cheap_options();
  // Three passes and 64 KiB, with memory counted in bytes. Both lie above libsodium's floor, which
  // leaves room to lower either one and still have a value libsodium accepts.
  options.cost = Argon2Cost{3, 64 * 1024};
  ASSERT_TRUE(EncryptedFileStore::create(file, passphrase, options));
  const std::string original = read_bytes(file);
  const auto with_cost = [&](std::uint64_t operations, std::uint64_t memory) {
    std::string bytes = original;
    for (int i = 0; i < 8; ++i) {
      // Overwrites the two eight-byte cost fields, lowest byte first: passes at offset 26 and
      // memory at 34. For 64 KiB, 0x10000, that puts a 1 at offset 36 and zeros in the other seven
      // bytes.
      bytes[kSlot0 + 4 + i] = static_cast<char>((operations >> (8 * i)) & 0xff);
      bytes[kSlot0 + 12 + i] = static_cast<char>((memory >> (8 * i)) & 0xff);
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::uint64_t operations;
    std::uint64_t memory;
    Kind kind;
  };
  // A lower cost that is still within bounds derives a different key from the same passphrase, so
  // the slot does not open and the answer is BackendUnavailable. A cost outside the bounds, or not
  // in whole KiB, is refused as a malformed file and gives Corrupt.
  const std::vector<Case> cases{
      {"fewer passes", 2, 64 * 1024, Kind::BackendUnavailable},
      {"one pass, libsodium's floor", 1, 64 * 1024, Kind::BackendUnavailable},
      {"less memory", 3, 32 * 1024, Kind::BackendUnavailable},
      {"the least memory libsodium allows", 3, 8 * 1024, Kind::BackendUnavailable},
      {"no passes", 0, 64 * 1024, Kind::Corrupt},
      {"memory below libsodium's floor", 3, 4 * 1024, Kind::Corrupt},
      {"memory not in whole KiB", 3, 64 * 1024 - 1, Kind::Corrupt},
  };
  for (const Case& c : cases) {
    write_bytes(file, with_cost(c.operations, c.memory));
    const auto store = open(passphrase);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind, c.kind) << c.name << ": " << store.error();
  }
  // Control: writing the true cost back through the same helper gives a file that opens, so the
  // refusals above came from the lowered numbers and not from the patching.
  write_bytes(file, with_cost(3, 64 * 1024));
  EXPECT_TRUE(open(passphrase));
}

TEST_F(FileStoreTest, AnOlderCopyPutBackWhileOpenIsRefused) {
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:token", "old value"));
  // This copy is of generation 2, one for create and one for the set. The next set takes the store
  // to 3, so the copy put back below is a whole, valid file that is merely older than what the
  // store has seen.
  const std::string older = read_bytes(file);
  ASSERT_TRUE(store.set("encfile:token", "new value"));
  write_bytes(file, older);

  const auto refreshed = store.refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, Kind::Corrupt);
  EXPECT_THAT(refreshed.error().message, HasSubstr("rolled back"));
  // From then on nothing the store holds is handed out, and nothing is written.
  EXPECT_EQ(store.get("encfile:token").error().kind, Kind::Corrupt);
  EXPECT_EQ(store.list().error().kind, Kind::Corrupt);
  EXPECT_EQ(store.set("encfile:other", "x").error().kind, Kind::Corrupt);
  // The refused set must leave the file as it found it; writing here would replace the evidence of
  // the rollback with a newer generation.
  EXPECT_EQ(read_bytes(file), older);

  // A write notices it too: it re-reads the file under the lock first.
  EncryptedFileStore writer = open_ok(passphrase);
  // The writer could open the older copy because a store that has just started has no later
  // generation to compare with. This set gives it one, and so the same copy put back a second time
  // is caught.
  ASSERT_TRUE(writer.set("encfile:token", "newest"));
  write_bytes(file, older);
  const auto set = writer.set("encfile:token", "after rollback");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Kind::Corrupt);
}

TEST_F(FileStoreTest, ABodyChangedWhileOpenIsCorruptOnRefresh) {
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:token", "value"));
  std::string bytes = read_bytes(file);
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  write_bytes(file, bytes);
  const auto refreshed = store.refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, Kind::Corrupt);
  // The store read a good value before the damage and could still have it in memory. It must
  // withhold it all the same, as after a rollback.
  EXPECT_EQ(store.get("encfile:token").error().kind, Kind::Corrupt);
}

// --- files, permissions, the lock --------------------------------------------------------------

TEST_F(FileStoreTest, CreateRefusesAnExistingFileAndOpenAMissingOne) {
  const auto missing = open(passphrase);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::BackendUnavailable);
  EXPECT_THAT(missing.error().message, HasSubstr("service.secrets"));

  (void)create(passphrase);
  const auto again = EncryptedFileStore::create(file, passphrase, cheap_options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::WriteFailed);
  EXPECT_THAT(again.error().message, HasSubstr("already exists"));
  // The refused create must not have touched the first file, which still opens with its
  // passphrase.
  EXPECT_TRUE(open(passphrase));

  const fs::path key_file = folder / "k.key";
  ASSERT_TRUE(create_key_file(key_file));
  const std::string key = read_bytes(key_file);
  EXPECT_EQ(key.size(), kKeyBytes);
  const auto over = create_key_file(key_file);
  ASSERT_FALSE(over);
  // Replacing a key file would shut out each secrets file that has no other key, so a second
  // create has to fail and leave the old bytes in place.
  EXPECT_EQ(read_bytes(key_file), key);
}

TEST_F(FileStoreTest, WritesLeaveNoCopyBehindAndRemoveAbandonedOnes) {
  EncryptedFileStore store = create(passphrase);
  // What a writer killed midway leaves, and a file that only looks a little like it.
  write_bytes(folder / "service.secrets.tmp-0123456789abcdef", "half a file");
  write_bytes(folder / "service.secrets.tmp-mine", "not a copy");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.set("encfile:" + std::to_string(i), "v"));
  // A set, because directory_iterator returns entries in no particular order. Comparing the
  // complete collection of names also catches leftovers under a name nobody thought of.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"service.secrets", "service.secrets.lock",
                                          "service.secrets.tmp-mine"}));
}

#ifndef _WIN32
mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0 along with the failed expectation instead of an
  // indeterminate value. The mask on return drops the file type bits and keeps the nine permission
  // bits.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 0777;
}

TEST_F(FileStoreTest, FilesOthersMayReadAreRefusedAndNewFilesAreOwnerOnly) {
  // With a umask of 0, a file created with mode 0666 would really get 0666, so the 0600 seen below
  // must come from the store itself. The umask belongs to the whole process, hence the restore
  // right after the files are made.
  const mode_t saved = ::umask(0);  // a lax umask must not widen the new files
  EncryptedFileStore store = create(passphrase);
  ASSERT_TRUE(store.set("encfile:a", "b"));
  const fs::path key_file = folder / "k.key";
  ASSERT_TRUE(create_key_file(key_file));
  ::umask(saved);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(key_file), 0600u);

  // Covers read access for both group and others, for group alone, for others alone, and for group
  // together with write. A check of just one of the two groups of bits would let a mode through.
  for (const mode_t mode : {0644, 0640, 0604, 0660}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const auto refused = open(passphrase);
    ASSERT_FALSE(refused) << std::oct << mode;
    EXPECT_EQ(refused.error().kind, Kind::BackendUnavailable);
    EXPECT_THAT(refused.error().message, HasSubstr("service.secrets"));
    EXPECT_THAT(refused.error().message, HasSubstr("let group or others read it"));
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(open(passphrase));
  // Read-only for the owner is accepted: the rule concerns group and others, and opening does not
  // need write permission.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_TRUE(open(passphrase));

  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  // The secrets file has mode 0400 by now, so it is not the one being refused. It has no slot for
  // a key file either, but the message has to be about the permissions of "k.key", which the user
  // must put right first.
  const auto open_key = open(KeySource::key_file(key_file));
  ASSERT_FALSE(open_key);
  EXPECT_THAT(open_key.error().message, HasSubstr("k.key"));
  EXPECT_THAT(open_key.error().message, HasSubstr("permissions 0644"));
}

#endif

// Holds the writers' lock of `file` as another process would, with the platform's own call.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) {
    fs::path lock_path = file;
    lock_path += ".lock";
#ifdef _WIN32
    // The share flags let the store open the lock file while this handle is open. Without them its
    // open would fail at once, and the test would not reach the wait for the lock.
    handle_ = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A zeroed OVERLAPPED places the lock at offset 0, and the call locks one byte there. No
    // fail-immediately flag is given, so the call waits if another holder is present.
    OVERLAPPED overlapped{};
    held_ = handle_ != INVALID_HANDLE_VALUE &&
            LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped) != 0;
#else
    descriptor_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A flock lock belongs to the open file description, not to the process, so this descriptor
    // conflicts with one the store opens in the same process. An fcntl record lock would not
    // conflict there, and the test would need a second process.
    held_ = descriptor_ >= 0 && ::flock(descriptor_, LOCK_EX) == 0;
#endif
  }
  // A copy would hold the same handle, and the second destructor would close it again, possibly
  // after the system had given the number to another file.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    release();
  }
  [[nodiscard]] bool held() const {
    return held_;
  }
  // Closing the handle drops the lock, so there is no separate unlock call. Resetting it to the
  // invalid value allows a second call, which happens when a test releases early and the
  // destructor then runs.
  void release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
#endif
    held_ = false;
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int descriptor_ = -1;
#endif
  bool held_ = false;
};

TEST_F(FileStoreTest, AWriterWaitsForTheLockThenGivesUp) {
  Options options = cheap_options();
  options.lock_timeout = std::chrono::milliseconds(300);
  auto created = EncryptedFileStore::create(file, passphrase, options);
  ASSERT_TRUE(created);
  EncryptedFileStore store = std::move(*created);
  // Taken after create has returned, so the set below is the first call to meet the held lock.
  HeldLock lock(file);
  ASSERT_TRUE(lock.held());
  const auto started = std::chrono::steady_clock::now();
  const auto refused = store.set("encfile:a", "b");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::WriteFailed);
  EXPECT_THAT(refused.error().message, HasSubstr("service.secrets.lock"));
  EXPECT_THAT(refused.error().message, HasSubstr("longer than 300 ms"));
  // Just a lower bound: the store must not give up before its timeout. How much longer it takes
  // depends on the load of the machine, so no upper bound is checked.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // A lock timeout does not stick the way a corrupt or locked file does. The store still answers
  // Missing for the entry that was not written, and the same set succeeds once the lock is free.
  EXPECT_EQ(store.get("encfile:a").error().kind, Kind::Missing);
  lock.release();
  EXPECT_TRUE(store.set("encfile:a", "b"));
  EXPECT_EQ(store.get("encfile:a"), "b");
}

TEST_F(FileStoreTest, TwoStoresOnOneFileBothKeepTheirWrites) {
  EncryptedFileStore first = create(passphrase);
  EncryptedFileStore second = open_ok(passphrase);
  // The writes alternate, so at each set but the very first, the writing store has not yet seen
  // the other's latest entry. Writing out its own memory without reading the file first would drop
  // that entry.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(first.set("encfile:first/" + std::to_string(i), "1"));
    ASSERT_TRUE(second.set("encfile:second/" + std::to_string(i), "2"));
  }
  // Each write re-read the file, so the last writer holds all twenty.
  EXPECT_EQ(second.list()->size(), 20u);
  // The first store last read the file during its own tenth set, before the second store's tenth,
  // so it needs this refresh to reach twenty. The generation ends at 1 for create plus 20 sets.
  ASSERT_TRUE(first.refresh());
  EXPECT_EQ(first.list()->size(), 20u);
  EXPECT_EQ(open_ok(passphrase).summary()->generation, 21u);
}

// --- no secret in any text ---------------------------------------------------------------------

TEST_F(FileStoreTest, NoSecretAppearsInAnyErrorOrDebugText) {
  const std::string planted_value = "PLANTED-VALUE-7f3a";
  const std::string planted_passphrase = "PLANTED-PASSPHRASE-9c1e";
  const KeySource key = KeySource::passphrase(planted_passphrase);
  const auto raw_key = key_bytes(0x41);  // 'A', 'H', 'O', ...: printable, so a leak would show
  const std::string raw_text(reinterpret_cast<const char*>(raw_key.data()), raw_key.size());
  std::vector<std::string> texts;
  // Keeps both forms of a failure, to_string and operator<<, because they need not share code. A
  // call that succeeds adds nothing here, which is why the number of texts is checked before the
  // search.
  const auto keep = [&](const auto& result) {
    if (!result) {
      texts.push_back(to_string(result.error()));
      texts.push_back(debug(result.error()));
    }
  };

  EncryptedFileStore store = create(key);
  ASSERT_TRUE(store.set("encfile:token", planted_value));
  ASSERT_TRUE(store.add_key(KeySource::raw_key(raw_key)));
  texts.push_back(debug(store));
  texts.push_back(debug(key));
  texts.push_back(debug(KeySource::raw_key(raw_key)));
  texts.push_back(debug(KeySource::key_file(folder / "some.key")));
  texts.push_back(debug(*store.summary()));
  keep(store.get("encfile:absent"));
  keep(store.remove("encfile:absent"));
  keep(store.set("", planted_value));
  keep(open(KeySource::passphrase(planted_passphrase + "x")));
  // One byte short of a full key, so the refusal is about the size. A message that quoted the key
  // it was given would show up in the search.
  keep(open(KeySource::raw_key(std::span(raw_key).first(31))));
  std::string bytes = read_bytes(file);
  const std::string good = bytes;
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  write_bytes(file, bytes);
  keep(open(key));
  keep(store.refresh());
  keep(store.get("encfile:token"));
  write_bytes(file, good);

  // Guards against a search over too little text. When the calls fail as intended there are 5
  // debug texts and 8 failures in two forms each, 21 in all.
  ASSERT_GE(texts.size(), 10u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(planted_value), std::string::npos) << text;
    EXPECT_EQ(text.find(planted_passphrase), std::string::npos) << text;
    // Looks for the first eight key bytes, 'A' to 'r' in steps of 7, all of them printable. From
    // index 9 on the bytes leave ASCII and might be printed in another form, so a search for the
    // whole key could miss a leak.
    EXPECT_EQ(text.find(raw_text.substr(0, 8)), std::string::npos) << text;
  }
}

// --- the loader --------------------------------------------------------------------------------

// Stands in for a Windows store that cannot be used, and counts the questions.
class UnavailableStore final : public SecretStore {
 public:
  std::expected<std::string, SecretStoreError> get(std::string_view) const override {
    ++asked;
    return std::unexpected(SecretStoreError{Kind::BackendUnavailable, "no credential manager"});
  }
  std::expected<void, SecretStoreError> set(std::string_view, std::string_view) override {
    return std::unexpected(SecretStoreError{Kind::BackendUnavailable, "no credential manager"});
  }
  // Mutable because get is const in the interface and still has to count. Calls to set are not
  // counted.
  mutable int asked = 0;
};

TEST_F(FileStoreTest, TheLoaderTakesTheValueFromTheFileAndReportsACorruptOne) {
  using bootstrap::credential_loader::CredentialConfig;
  using bootstrap::credential_loader::CredentialLoader;
  {
    EncryptedFileStore writer = create(passphrase);
    ASSERT_TRUE(writer.set("encfile:shopify/token", std::string("shp\0at", 6)));
  }
  UnavailableStore windows;
  EncryptedFileStore fallback = open_ok(passphrase);
  CredentialLoader loader(windows, fallback);
  const CredentialConfig config{"encfile:shopify/token", std::nullopt, true, std::nullopt};
  // The first store is asked and reports BackendUnavailable, and the loader then takes the value
  // from the file. The NUL in the middle shows that the value passes through the loader by length.
  EXPECT_EQ(loader.load(config), std::string("shp\0at", 6));
  EXPECT_EQ(windows.asked, 1);

  std::string bytes = read_bytes(file);
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  write_bytes(file, bytes);
  // Makes the store notice the changed byte and keep that failure, so the load that follows meets
  // a corrupt fallback instead of the good value read earlier.
  ASSERT_FALSE(fallback.refresh());
  const auto failed = loader.load(config);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(),
              StartsWith("fallback secret resolution failed for encfile:shopify/token: corrupt: "));
  EXPECT_THAT(failed.error(), HasSubstr("service.secrets"));
  // The first store was asked again on the second load, so the loader neither reused the earlier
  // value nor remembered that this store had been unavailable.
  EXPECT_EQ(windows.asked, 2);
}

}  // namespace
}  // namespace service::security::encrypted_file_store
