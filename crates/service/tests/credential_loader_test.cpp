/*
 * Tests how CredentialLoader validates a config entry and which of two secret stores it then asks.
 * Scripted and recording stores stand in for the real pair, so a test can check the answer and
 * also which references reached each store. Validation comes first, then the Windows store, and
 * the fallback store is asked only when Windows reports BackendUnavailable. Tests plant differing
 * or otherwise reachable secrets so that a wrong route would show up as a wrong result. The last
 * test shares one loader between threads and uses stores without recording.
 */
#include "service/bootstrap/credential_loader.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/security/encrypted_fallback_store.hpp"
#include "service/security/secret_store.hpp"

namespace service::bootstrap::credential_loader {
namespace {

using security::SecretStoreError;
using security::SecretStoreErrorKind;
using security::encrypted_fallback_store::EncryptedFallbackStore;
using Strings = std::vector<std::string>;

// Stands in for the Windows store: answers from its map, or with `failure` for every reference,
// and records each reference it is asked for.
class ScriptedWindowsStore final : public security::SecretStore {
 public:
  // The reference is recorded before the outcome is decided, so failed lookups appear in asked as
  // well. A set failure takes precedence over the contents of the map.
  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    asked.emplace_back(reference);
    if (failure) return std::unexpected(*failure);
    auto secret = secrets.find(reference);
    if (secret == secrets.end()) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "no credential"});
    }
    return secret->second;
  }

  std::expected<void, SecretStoreError> set(std::string_view reference,
                                            std::string_view value) override {
    secrets.insert_or_assign(std::string(reference), std::string(value));
    return {};
  }

  // The transparent comparator std::less<> lets get search with a string_view without building a
  // string first.
  std::map<std::string, std::string, std::less<>> secrets;
  std::optional<SecretStoreError> failure;
  // Mutable because get is const. The vector has no lock, so this store must not be shared between
  // threads.
  mutable Strings asked;
};

// The real fallback store, with a record of the references it is asked for.
class CountingFallbackStore final : public EncryptedFallbackStore {
 public:
  CountingFallbackStore() : EncryptedFallbackStore(0x5c) {}

  // Records the call and leaves the answer to the real store. Only get is recorded, so a test can
  // fill the store through set and still expect asked to be empty.
  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    asked.emplace_back(reference);
    return EncryptedFallbackStore::get(reference);
  }

  mutable Strings asked;
};

// The false makes the client id mandatory: passing std::nullopt or a blank one gets the entry
// refused with kClientIdRequired.
CredentialConfig github(std::string reference, std::optional<std::string> client_id = "client") {
  return {std::move(reference), std::move(client_id), false, std::nullopt};
}

// The true lifts that demand, so an absent or blank client id is accepted.
CredentialConfig optional_client(std::string reference,
                                 std::optional<std::string> client_id = std::nullopt) {
  return {std::move(reference), std::move(client_id), true, "Shopify access token"};
}

// gtest builds a new fixture for each test, so secrets and records never carry over. The loader is
// declared after the stores because members are initialized in declaration order and it is
// constructed from both. It works on these very objects: tests change the stores afterwards and
// the loader sees it.
class CredentialLoaderTest : public ::testing::Test {
 protected:
  ScriptedWindowsStore windows;
  CountingFallbackStore fallback;
  CredentialLoader loader{windows, fallback};
};

// --- validation --------------------------------------------------------------------------------

const std::string kRefRequired = "invalid secret_ref: secret_ref is required";
// Messages are compared in full, so a change to the loader's wording has to be repeated here.
const std::string kRefPrefix =
    "invalid secret_ref: secret_ref must start with wincred: or encfile:";
const std::string kClientIdRequired = "invalid client_id: github oauth client_id is required";

// One config entry and its expected outcome. An accepted entry must also yield the secret planted
// for it.
struct ValidationCase {
  std::string name;
  CredentialConfig config;
  std::optional<std::string> refusal;  // absent: the entry is accepted
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter, so a
// failing case shows its name.
void PrintTo(const ValidationCase& c, std::ostream* out) {
  *out << c.name;
}

class Validation : public CredentialLoaderTest,
                   public ::testing::WithParamInterface<ValidationCase> {};

// Covers both outcomes with one body: a refused entry must reach neither store, an accepted one
// must reach Windows exactly once.
TEST_P(Validation, RefusesBadEntriesBeforeAskingAnyStore) {
  const ValidationCase& c = GetParam();
  // The secret is stored under the exact reference, even a malformed one. A refusal can therefore
  // only come from validation, not from a failed lookup.
  windows.secrets[c.config.secret_ref] = "the-secret";

  auto result = loader.load(c.config);

  if (c.refusal) {
    ASSERT_FALSE(result.has_value()) << c.config;
    EXPECT_EQ(result.error(), *c.refusal);
    EXPECT_EQ(windows.asked, Strings{});
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "the-secret");
    EXPECT_EQ(windows.asked, Strings{c.config.secret_ref});  // untrimmed
  }
  // Holds for both outcomes: refused entries stop earlier, and accepted ones are answered by
  // Windows.
  EXPECT_EQ(fallback.asked, Strings{});
}

// The cases also fix the order of the checks: blank reference, then prefix, then client id. For
// example, " " without a client id reports the missing reference, and "x:y" without one reports
// the prefix. Blank detection covers Unicode spaces, but nothing is trimmed, so "
// wincred:github/oauth" fails on its prefix. A bare "wincred:" passes, since nothing is required
// after the colon.
INSTANTIATE_TEST_SUITE_P(
    Entries, Validation,
    ::testing::Values(
        ValidationCase{"Empty", github(""), kRefRequired},
        ValidationCase{"BlanksOnly", github(" \t\r\n "), kRefRequired},
        ValidationCase{"NoBreakSpaceOnly", github("\xc2\xa0"), kRefRequired},
        ValidationCase{"IdeographicSpaceOnly", github("\xe3\x80\x80\xe3\x80\x80"), kRefRequired},
        ValidationCase{"EmptyRefReportedBeforeClientId", github(" ", std::nullopt), kRefRequired},
        ValidationCase{"BlankBeforePrefix", github(" wincred:github/oauth"), kRefPrefix},
        ValidationCase{"OtherPrefix", github("file:shopify/token"), kRefPrefix},
        ValidationCase{"UpperCasePrefix", github("WINCRED:github/oauth"), kRefPrefix},
        ValidationCase{"MixedCasePrefix", optional_client("Encfile:shopify/token"), kRefPrefix},
        ValidationCase{"PrefixWithoutColon", github("wincred/github/oauth"), kRefPrefix},
        ValidationCase{"BadPrefixReportedBeforeClientId", github("x:y", std::nullopt), kRefPrefix},
        ValidationCase{"BareWincredPrefix", github("wincred:"), std::nullopt},
        ValidationCase{"BareEncfilePrefix", optional_client("encfile:"), std::nullopt},
        ValidationCase{"WhiteSpaceAfterReferenceKept", github("wincred:github/oauth \xc2\xa0"),
                       std::nullopt},
        ValidationCase{"ClientIdAbsent", github("wincred:github/oauth", std::nullopt),
                       kClientIdRequired},
        ValidationCase{"ClientIdEmpty", github("wincred:github/oauth", ""), kClientIdRequired},
        ValidationCase{"ClientIdBlank", github("wincred:github/oauth", " \t "), kClientIdRequired},
        ValidationCase{"ClientIdUnicodeBlank", github("wincred:github/oauth", "\xe3\x80\x80"),
                       kClientIdRequired},
        ValidationCase{"ClientIdPresent", github("wincred:github/oauth", "client"), std::nullopt},
        ValidationCase{"ClientIdWithBlanksAround", github("wincred:github/oauth", "  client "),
                       std::nullopt},
        ValidationCase{"OptionalClientIdAbsent", optional_client("encfile:shopify/token"),
                       std::nullopt},
        ValidationCase{"OptionalClientIdBlank", optional_client("encfile:shopify/token", "  "),
                       std::nullopt}));

// --- store order -------------------------------------------------------------------------------

TEST_F(CredentialLoaderTest, WindowsAnswerWinsAndFallbackIsNotAsked) {
  // Both stores hold the reference with different values, so the result reveals which one
  // answered.
  windows.secrets["wincred:github/oauth"] = "win-token1";
  ASSERT_TRUE(fallback.set("wincred:github/oauth", "fallback-token-abc").has_value());

  auto result = loader.load(github("wincred:github/oauth"));

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "win-token1");
  EXPECT_EQ(fallback.asked, Strings{});
}

// The prefix never picks the store: every reference goes to Windows first, and any reference
// reaches the fallback, unchanged, once Windows is unavailable.
struct ReferenceCase {
  std::string name;
  std::string reference;
};

void PrintTo(const ReferenceCase& c, std::ostream* out) {
  *out << c.name;
}

class UnavailableWindows : public CredentialLoaderTest,
                           public ::testing::WithParamInterface<ReferenceCase> {};

// BackendUnavailable is the one failure that moves the loader on to the second store. Both records
// must hold the reference exactly once, which also rules out retries.
TEST_P(UnavailableWindows, SendsTheSameReferenceToTheFallback) {
  const std::string& reference = GetParam().reference;
  windows.failure = SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "no session"};
  ASSERT_TRUE(fallback.set(reference, "fallback-secret").has_value());

  auto result = loader.load(github(reference));

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "fallback-secret");
  EXPECT_EQ(windows.asked, Strings{reference});
  EXPECT_EQ(fallback.asked, Strings{reference});
}

// The "encfile:" and "wincred:" cases take the same route. The third ends in a blank and an
// ideographic space, which must arrive at both stores untouched.
INSTANTIATE_TEST_SUITE_P(References, UnavailableWindows,
                         ::testing::Values(ReferenceCase{"Encfile", "encfile:shopify/token"},
                                           ReferenceCase{"Wincred", "wincred:github/oauth"},
                                           ReferenceCase{"TrailingIdeographicSpace",
                                                         "encfile:shopify/token \xe3\x80\x80"}));

// Pairs an error kind with the code text that the loader is expected to write for it.
struct WindowsFailureCase {
  SecretStoreErrorKind kind;
  std::string code;
};

void PrintTo(const WindowsFailureCase& c, std::ostream* out) {
  *out << c.kind;
}

class WindowsFailure : public CredentialLoaderTest,
                       public ::testing::WithParamInterface<WindowsFailureCase> {};

// These kinds end the load at once. The message is built from the reference, the code and the
// store's own text, as in "windows secret resolution failed for wincred:github/oauth:
// write_failed: what windows said".
TEST_P(WindowsFailure, IsReportedAndTheFallbackIsNotAsked) {
  windows.failure = SecretStoreError{GetParam().kind, "what windows said"};
  // The fallback could answer this reference, so a loader that went on to it would succeed and
  // fail the test.
  ASSERT_TRUE(fallback.set("wincred:github/oauth", "fallback-token-abc").has_value());

  auto result = loader.load(github("wincred:github/oauth"));

  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(), "windows secret resolution failed for wincred:github/oauth: " +
                                GetParam().code + ": what windows said");
  EXPECT_EQ(fallback.asked, Strings{});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WindowsFailure,
    ::testing::Values(WindowsFailureCase{SecretStoreErrorKind::Missing, "missing"},
                      WindowsFailureCase{SecretStoreErrorKind::InvalidReference,
                                         "invalid_reference"},
                      WindowsFailureCase{SecretStoreErrorKind::WriteFailed, "write_failed"}));

// Here failure stays unset and the map is empty, so Missing comes from an ordinary lookup instead
// of a scripted error.
TEST_F(CredentialLoaderTest, WindowsWithoutTheReferenceIsReportedAsMissing) {
  ASSERT_TRUE(fallback.set("wincred:github/oauth", "fallback-token-abc").has_value());

  auto result = loader.load(github("wincred:github/oauth"));

  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(),
            "windows secret resolution failed for wincred:github/oauth: missing: no credential");
  EXPECT_EQ(fallback.asked, Strings{});
}

// Once the fallback has been asked, only its error is reported, and "mock unavailable" must not
// appear. The reference shows up twice because the loader names it and the fallback store's own
// message does too.
TEST_F(CredentialLoaderTest, FallbackWithoutTheReferenceIsReportedWithoutTheWindowsError) {
  windows.failure = SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "mock unavailable"};

  auto result = loader.load(optional_client("encfile:shopify/token"));

  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(),
            "fallback secret resolution failed for encfile:shopify/token: missing: fallback secret "
            "not found: encfile:shopify/token");
  EXPECT_EQ(fallback.asked, Strings{"encfile:shopify/token"});
}

// --- concurrency -------------------------------------------------------------------------------

// Stateless and unavailable, so that the shared stores are read from several threads at once.
class UnavailableStore final : public security::SecretStore {
 public:
  std::expected<std::string, SecretStoreError> get(std::string_view) const override {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "off"});
  }
  std::expected<void, SecretStoreError> set(std::string_view, std::string_view) override {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "off"});
  }
};

// Four threads make 300 loads each through one const loader, and each result must match its own
// reference, which would expose answers mixed up between threads.
TEST(CredentialLoaderConcurrency, LoadsOnSeveralThreadsAtOnce) {
  UnavailableStore windows;
  // The plain store is used because the counting one appends to an unguarded vector in get, which
  // would be a data race here.
  EncryptedFallbackStore fallback(0x9b);
  const std::vector<std::string> references = {"encfile:shopify/token", "wincred:github/oauth",
                                               "encfile:other"};
  // All writes finish before the first thread starts, so the threads only read from the store.
  for (const std::string& reference : references) {
    ASSERT_TRUE(fallback.set(reference, "secret of " + reference).has_value());
  }
  const CredentialLoader loader(windows, fallback);

  // Each thread counts in its own element, which needs no atomics because distinct vector<int>
  // elements may be written concurrently.
  std::vector<int> wrong(4, 0);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the counts are
    // final before they are compared. Everything captured by reference is declared outside the
    // block and outlives the threads.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
      // The index t is captured by value because the loop goes on changing it while the threads
      // run.
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < 300; ++i) {
          // The offset makes the threads start on different references: with three of them, thread
          // 1 begins at index 1, and thread 3 at index 0 again.
          const std::string& reference = references[(i + t) % references.size()];
          auto result = loader.load(github(reference));
          if (!result || *result != "secret of " + reference) ++wrong[t];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace service::bootstrap::credential_loader
