// The platform's chain of stores with the credential loader: on Linux against a real
// gnome-keyring-daemon on a private session bus (each test in a process of its own, through
// scripts/with-session-bus.sh), on Windows against the Credential Manager (under Wine in the
// cross-build's tests).
#include "service/bootstrap/secret_chain.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encrypted_file_store_support.hpp"
#include "service/bootstrap/credential_loader.hpp"
#include "service/security/encrypted_file_store.hpp"

#if defined(SERVICE_TEST_SECRET_SERVICE)
#include <stdlib.h>

#include "secret_service_test_support.hpp"
#include "service/security/secret_service_store.hpp"
#endif

#if defined(_WIN32)
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>

#include "service/security/windows_credential_store.hpp"
#endif

namespace service::bootstrap::secret_chain {
namespace {

using credential_loader::CredentialConfig;
using credential_loader::CredentialLoader;
using security::SecretStoreErrorKind;
using security::encrypted_file_store::EncryptedFileStore;
using security::encrypted_file_store::KeySource;
using security::encrypted_file_store::testing::cheap_options;
using security::encrypted_file_store::testing::ScratchFolder;

// Checks which of two chained stores answers a credential lookup: the platform's secret store,
// listed first in the report, or an encrypted secrets file, listed second. Most tests write a real
// file through SecretsFile, bring the system store into a known state, open a chain, read its
// report and pass both stores to a CredentialLoader. Where both stores hold a reference, their
// values differ, so the loaded text shows which one answered. A usable system store has the last
// word, even when it lacks the entry; the file answers only when that store is unusable. The
// system store's state must be set before the chain opens, except where check_again is tested.
KeySource file_key(std::byte fill = std::byte{0x42}) {
  std::array<std::byte, 32> key;
  // Every byte of the key is the same, so two calls with the same fill give equal keys, and
  // another fill, such as 7 instead of 0x42, gives a key that does not open the file.
  key.fill(fill);
  return KeySource::raw_key(key);
}

CredentialConfig github(std::string reference) {
  return {std::move(reference), "client-id", false, std::nullopt};
}

// A secrets file holding `entries`, in a scratch folder.
struct SecretsFile {
  ScratchFolder folder;
  // The initializer reads folder, so folder must stay declared above path.
  std::filesystem::path path = folder / "service.secrets";

  explicit SecretsFile(
      std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    // The store is local to the constructor and gone when it returns, so a test's chain opens the
    // path afresh instead of sharing this object.
    auto store = EncryptedFileStore::create(path, file_key(), cheap_options());
    EXPECT_TRUE(store) << store.error();
    for (const auto& [reference, value] : entries) EXPECT_TRUE(store->set(reference, value));
  }

  // Uses the path and default key the constructor wrote with, so a chain opened from these options
  // can read the file. Tests that need an unusable file build their own ChainOptions.
  [[nodiscard]] ChainOptions options() const {
    return ChainOptions{.secrets_file = path,
                        .key = file_key(),
                        .file_options = cheap_options(),
                        .system_timeout = std::chrono::milliseconds(10000)};
  }
};

#if defined(SERVICE_TEST_SECRET_SERVICE)

using service::testing::KeyringDaemon;
using service::testing::KeyringHome;

// A restart in the same home must use this same passphrase to unlock the keyring that an earlier
// start made.
constexpr std::string_view kPassphrase = "chain test keyring";

// First in the file: it must be its process's first look at a session bus (GLib keeps the
// connection it once made).
TEST(SecretChainLinuxWithoutBus, NoSessionBusIsReportedAndTheFileAnswers) {
  SecretsFile file({{"wincred:github/oauth", "from-file"}});
  // With no bus address set, GLib can still look for a bus socket in XDG_RUNTIME_DIR. Pointing it
  // at a new, empty folder closes that route too.
  const std::string runtime = (file.folder / "runtime").string();
  std::filesystem::create_directories(runtime);
  // Copied into a string because the pointer getenv returns may not survive the environment
  // changes below.
  const std::string old_address =
      std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  const std::string old_runtime =
      std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a display GLib cannot launch a bus through X11.
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  SecretChain chain = open_secret_chain(file.options());
  const ChainReport& report = chain.report();
  EXPECT_EQ(report.platform, "linux");
  ASSERT_EQ(report.stores.size(), 2u);
  EXPECT_EQ(report.stores[0].kind, StoreKind::SecretService);
  // An unreachable system store does not stop the chain from opening: it stays in the report at
  // index 0 with its reason, and the file at index 1 is still usable.
  EXPECT_FALSE(report.stores[0].usable);
  EXPECT_NE(report.stores[0].reason.find("no D-Bus session bus"), std::string::npos)
      << report.stores[0];
  EXPECT_TRUE(report.stores[1].usable) << report.stores[1];
  CredentialLoader loader(chain.system_store(), chain.fallback_store());
  EXPECT_EQ(loader.load(github("wincred:github/oauth")), "from-file");

  if (!old_address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", old_address.c_str(), 1);
  if (!old_runtime.empty()) setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
}

class SecretChainLinux : public ::testing::Test {
 protected:
  void SetUp() override { SERVICE_SKIP_WITHOUT_KEYRING_DAEMON(); }

  // With a passphrase the daemon runs with an unlocked keyring; with none, a keyring already in
  // home_ stays locked. A failed ASSERT returns from this helper only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  void start(std::optional<std::string_view> passphrase) {
    auto started = KeyringDaemon::start(home_, passphrase);
    ASSERT_TRUE(started) << started.error();
    // The assignment destroys an earlier daemon only after the new one has started, so a test that
    // restarts must reset daemon_ first.
    daemon_ = std::move(*started);
  }

  // Declared before daemon_ so that it is destroyed after it: the daemon never outlives its home.
  // It also carries the keyring from one start to the next.
  KeyringHome home_;
  std::unique_ptr<KeyringDaemon> daemon_;
  SecretsFile file_{{{"wincred:github/oauth", "from-file"}}};
};

TEST_F(SecretChainLinux, TheSecretServicesValueComesFirst) {
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  // Writes straight to the keyring, outside the chain, under the reference that file_ also holds
  // with another value.
  security::secret_service_store::SecretServiceStore keyring;
  ASSERT_TRUE(keyring.set("wincred:github/oauth", "from-keyring"));

  SecretChain chain = open_secret_chain(file_.options());
  ASSERT_EQ(chain.report().stores.size(), 2u);
  EXPECT_TRUE(chain.report().stores[0].usable) << chain.report().stores[0];
  EXPECT_TRUE(chain.report().stores[1].usable) << chain.report().stores[1];
  ASSERT_NE(chain.listable_system_store(), nullptr);
  CredentialLoader loader(chain.system_store(), chain.fallback_store());
  EXPECT_EQ(loader.load(github("wincred:github/oauth")), "from-keyring");
}

TEST_F(SecretChainLinux, AnUnusableSecretServiceSendsTheLoaderToTheFile) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> unlock_with;  // nothing: no daemon at all
    bool make_keyring_first;
    std::string_view reason;
  };
  // The order matters: the first case needs a bus with no daemon, and the second leaves one
  // running.
  const Case cases[] = {
      {"no Secret Service", std::nullopt, false, "no Secret Service on the D-Bus session bus"},
      {"locked keyring", std::nullopt, true, "the default collection is locked"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    if (each.make_keyring_first) {
      ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
      security::secret_service_store::SecretServiceStore keyring;
      ASSERT_TRUE(keyring.set("wincred:github/oauth", "in the locked keyring"));
      // The first daemon made the keyring and stored the entry. Starting again without a
      // passphrase leaves that keyring present but locked.
      daemon_.reset();
      ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
    }
    SecretChain chain = open_secret_chain(file_.options());
    const StoreReport& system = chain.report().stores.at(0);
    EXPECT_FALSE(system.usable);
    EXPECT_NE(system.reason.find(each.reason), std::string::npos) << system;
    CredentialLoader loader(chain.system_store(), chain.fallback_store());
    EXPECT_EQ(loader.load(github("wincred:github/oauth")), "from-file");
  }
}

TEST_F(SecretChainLinux, AnEntryMissingFromTheSecretServiceIsReportedAndTheFileNotAsked) {
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  SecretChain chain = open_secret_chain(file_.options());
  EXPECT_TRUE(chain.report().stores.at(0).usable) << chain.report().stores.at(0);
  CredentialLoader loader(chain.system_store(), chain.fallback_store());
  // The file holds the reference: had the loader asked it, the load would have succeeded.
  auto loaded = loader.load(github("wincred:github/oauth"));
  // A usable service that lacks the entry has given an answer, so the load fails as missing. The
  // expected text begins with "windows secret resolution failed" on Linux too.
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with(
      "windows secret resolution failed for wincred:github/oauth: missing: "))
      << loaded.error();
}

TEST_F(SecretChainLinux, CheckAgainSeesAKeyringUnlockedSinceTheChainOpened) {
  {
    ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
    security::secret_service_store::SecretServiceStore keyring;
    ASSERT_TRUE(keyring.set("wincred:github/oauth", "from-keyring"));
  }
  // The inner scope has already destroyed the keyring store, so no client of this test is left
  // when the daemon stops.
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
  SecretChain chain = open_secret_chain(file_.options());
  EXPECT_FALSE(chain.report().stores.at(0).usable);

  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(start(kPassphrase));
  // The chain opened while the keyring was locked and is not reopened. The new report must show
  // the system store usable and the file's entry unchanged, and the loader must then get the
  // keyring's value through the same chain.
  const ChainReport now = chain.check_again();
  EXPECT_TRUE(now.stores.at(0).usable) << now.stores.at(0);
  EXPECT_EQ(now.stores.at(1), chain.report().stores.at(1));
  CredentialLoader loader(chain.system_store(), chain.fallback_store());
  EXPECT_EQ(loader.load(github("wincred:github/oauth")), "from-keyring");
}

#endif  // SERVICE_TEST_SECRET_SERVICE

// --- the secrets file's place in the chain, on every platform -----------------------------------

TEST(SecretChainFallback, AFileThatCannotBeUsedIsReportedAndAnswersWithItsError) {
#if defined(SERVICE_TEST_SECRET_SERVICE)
  // Opening the chain asks the system store too; never the user's own session bus.
  SERVICE_SKIP_WITHOUT_PRIVATE_BUS();
#endif
  SecretsFile file({{"wincred:github/oauth", "from-file"}});
  const std::filesystem::path garbage = file.folder / "garbage.secrets";
  security::encrypted_file_store::testing::write_bytes(garbage, "not a secrets file at all");
  // Replaces the whole mode, leaving access to the owner alone; the case using this file expects
  // Corrupt, an error about its content.
  std::filesystem::permissions(
      garbage, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::string_view name;
    ChainOptions options;
    std::string_view reason;
    SecretStoreErrorKind kind;
  };
  // Each reason is a substring of the reported one; "absent" and "garbage" come from the file
  // names. A wrong key counts as BackendUnavailable, and only unreadable content as Corrupt.
  Case cases[] = {
      {"no file given", ChainOptions{}, "no secrets file given",
       SecretStoreErrorKind::BackendUnavailable},
      {"no key given", ChainOptions{.secrets_file = file.path}, "no key given for the secrets file",
       SecretStoreErrorKind::BackendUnavailable},
      {"the wrong key", ChainOptions{.secrets_file = file.path, .key = file_key(std::byte{7})},
       "locked", SecretStoreErrorKind::BackendUnavailable},
      {"no such file", ChainOptions{.secrets_file = file.folder / "absent", .key = file_key()},
       "absent", SecretStoreErrorKind::BackendUnavailable},
      {"not a secrets file", ChainOptions{.secrets_file = garbage, .key = file_key()}, "garbage",
       SecretStoreErrorKind::Corrupt},
  };
  for (Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Moving out of the case is why the array is not const; the options are not read again.
    SecretChain chain = open_secret_chain(std::move(each.options));
    ASSERT_EQ(chain.report().stores.size(), 2u);
    const StoreReport& fallback = chain.report().stores[1];
    EXPECT_EQ(fallback.role, "fallback");
    EXPECT_EQ(fallback.kind, StoreKind::SecretsFile);
    EXPECT_FALSE(fallback.usable);
    EXPECT_NE(fallback.reason.find(each.reason), std::string::npos) << fallback;
    // There is no open file to hand out, yet fallback_store() still gives a store whose get
    // returns the error, so a loader can be built on it as usual.
    EXPECT_EQ(chain.secrets_file(), nullptr);
    auto got = chain.fallback_store().get("wincred:github/oauth");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, each.kind) << got.error();
  }

  // The counter-check: the same file with the right key opens and answers, so the failures above
  // came from the options.
  SecretChain opened = open_secret_chain(file.options());
  EXPECT_TRUE(opened.report().stores.at(1).usable) << opened.report().stores.at(1);
  ASSERT_NE(opened.secrets_file(), nullptr);
  EXPECT_EQ(opened.fallback_store().get("wincred:github/oauth"), "from-file");
}

#if defined(_WIN32)

// Removes a generic credential at the end of the test that made it.
struct CredentialCleanup {
  std::wstring target;
  // The result is ignored, so a test that failed before storing the credential ends without a
  // further error.
  ~CredentialCleanup() { CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0); }
};

TEST(SecretChainWindows, TheCredentialManagerComesFirstAndTheFileSecond) {
  // Made before the credential is set, so a failed ASSERT further down still removes it.
  const CredentialCleanup cleanup{L"wincred:chain-test/github"};
  security::windows_credential_store::WindowsCredentialStore credentials;
  ASSERT_TRUE(credentials.set("wincred:chain-test/github", "from-credential-manager"));
  // The first reference is in both stores, to show precedence; the second is in the file alone, to
  // show that a miss in the first store is final.
  SecretsFile file({{"wincred:chain-test/github", "from-file"},
                    {"wincred:chain-test/only-in-file", "file only"}});

  SecretChain chain = open_secret_chain(file.options());
  const ChainReport& report = chain.report();
  EXPECT_EQ(report.platform, "windows");
  ASSERT_EQ(report.stores.size(), 2u);
  EXPECT_EQ(report.stores[0].kind, StoreKind::WindowsCredentialManager);
  EXPECT_TRUE(report.stores[0].usable) << report.stores[0];
  EXPECT_EQ(report.stores[1].kind, StoreKind::SecretsFile);
  EXPECT_TRUE(report.stores[1].usable) << report.stores[1];

  CredentialLoader loader(chain.system_store(), chain.fallback_store());
  EXPECT_EQ(loader.load(github("wincred:chain-test/github")), "from-credential-manager");
  // The Credential Manager answered "not found": the loader reports it and leaves the file alone.
  auto missing = loader.load(github("wincred:chain-test/only-in-file"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(
      "windows secret resolution failed for wincred:chain-test/only-in-file: missing: "))
      << missing.error();
}

#endif  // _WIN32

}  // namespace
}  // namespace service::bootstrap::secret_chain
