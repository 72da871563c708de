// The Secret Service store against a real gnome-keyring-daemon on a private session bus (ctest
// runs this executable through scripts/with-session-bus.sh, one process per test), and in the
// states where it cannot be used: no bus, no service, no default collection, a locked keyring, a
// service that never answers.
#include "service/security/secret_service_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_service_test_support.hpp"

namespace service::security::secret_service_store {
namespace {

using namespace std::chrono_literals;
using service::testing::KeyringDaemon;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassphrase = "a passphrase for the test keyring";

std::string every_byte() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// One store operation, reduced to its error (or none).
struct Operation {
  std::string name;
  std::function<std::optional<SecretStoreError>(SecretServiceStore&)> run;
};

template <class T>
std::optional<SecretStoreError> error_of(const std::expected<T, SecretStoreError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Every operation of the store, reads of a present and an absent reference among them.
std::vector<Operation> every_operation() {
  return {
      {"check", [](SecretServiceStore& store) { return error_of(store.check()); }},
      {"get present",
       [](SecretServiceStore& store) { return error_of(store.get("wincred:present")); }},
      {"get absent",
       [](SecretServiceStore& store) { return error_of(store.get("wincred:absent")); }},
      {"set", [](SecretServiceStore& store) { return error_of(store.set("wincred:new", "v")); }},
      {"list", [](SecretServiceStore& store) { return error_of(store.list()); }},
      {"remove present",
       [](SecretServiceStore& store) { return error_of(store.remove("wincred:present")); }},
      {"remove absent",
       [](SecretServiceStore& store) { return error_of(store.remove("wincred:absent")); }},
  };
}

// Each operation answers BackendUnavailable with `reason` in its message, within `bound`.
void expect_all_unavailable(SecretServiceStore& store, std::string_view reason,
                            std::chrono::milliseconds bound) {
  for (const Operation& operation : every_operation()) {
    SCOPED_TRACE(operation.name);
    const auto started = Clock::now();
    const std::optional<SecretStoreError> error = operation.run(store);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(error.has_value()) << "the operation succeeded";
    EXPECT_EQ(error->kind, SecretStoreErrorKind::BackendUnavailable) << *error;
    EXPECT_NE(error->message.find(reason), std::string::npos) << *error;
    EXPECT_LT(took, bound);
  }
}

// Sets (or, with no value, removes) one environment variable for the scope of a test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// --- without a session bus ----------------------------------------------------------------------
// First in the file: GLib keeps the session connection a process once made, so this test must be
// the process's first look at the bus (ctest gives every test a process of its own).

TEST(SecretServiceWithoutSessionBus, EveryOperationIsBackendUnavailable) {
  const std::filesystem::path empty_runtime =
      std::filesystem::temp_directory_path() / ("service-no-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty_runtime);
  {
    // No address, no bus socket in the runtime folder, no X display to start a bus through.
    ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedVariable display("DISPLAY", std::nullopt);
    ScopedVariable runtime("XDG_RUNTIME_DIR", empty_runtime.string());
    SecretServiceStore store({.timeout = 3000ms});
    expect_all_unavailable(store, "no D-Bus session bus", 3000ms);
  }
  std::filesystem::remove_all(empty_runtime);
}

// --- references ---------------------------------------------------------------------------------

TEST(SecretServiceReferences, TextsDBusCannotCarryAreInvalidBeforeAnyCall) {
  struct Case {
    std::string_view name;
    std::string reference;
  };
  const Case cases[] = {
      {"empty", ""},
      {"NUL inside", std::string("wincred:a\0b", 11)},
      {"not UTF-8", "wincred:\xff\xfe"},
      {"truncated UTF-8", "wincred:\xc3"},
  };
  // No bus is needed: the reference is refused before the store looks for one.
  SecretServiceStore store({.timeout = 1000ms});
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto got = store.get(each.reference);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SecretStoreErrorKind::InvalidReference);
    auto set = store.set(each.reference, "value");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, SecretStoreErrorKind::InvalidReference);
    auto removed = store.remove(each.reference);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, SecretStoreErrorKind::InvalidReference);
  }
}

TEST(SecretServiceReferences, ANewReferenceWithAControlCharacterIsRefused) {
  // Refused before the store looks for a bus, as any reference it cannot take.
  SecretServiceStore store({.timeout = 1000ms});
  for (const char* reference : {"wincred:a\x01"
                                "b",
                                "wincred:a\x7f"
                                "b",
                                "wincred:a\xc2\x9b"
                                "b"}) {
    auto set = store.set(reference, "value");
    ASSERT_FALSE(set) << reference;
    EXPECT_EQ(set.error().kind, SecretStoreErrorKind::InvalidReference) << reference;
  }
}

// --- an unlocked keyring ------------------------------------------------------------------------

class SecretServiceUnlocked : public ::testing::Test {
 protected:
  void SetUp() override {
    SERVICE_SKIP_WITHOUT_KEYRING_DAEMON();
    auto started = KeyringDaemon::start(home_, kPassphrase);
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
  }

  service::testing::KeyringHome home_;
  std::unique_ptr<KeyringDaemon> daemon_;
  SecretServiceStore store_{{.timeout = 10000ms}};
};

TEST_F(SecretServiceUnlocked, ValuesComeBackByteForByte) {
  struct Case {
    std::string_view name;
    std::string value;
  };
  std::string large(256 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + 7) % 256);
  const Case cases[] = {
      {"every byte value", every_byte()},
      {"NUL bytes only", std::string(5, '\0')},
      {"bytes >= 0x80 that are not UTF-8", "\x80\xff\xfe\xc0\xc1"},
      {"text", "ghp_token-with-ascii"},
      {"empty", ""},
      {"256 KiB", large},
  };
  ASSERT_TRUE(store_.check()) << store_.check().error();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string reference = "wincred:binary/" + std::string(each.name);
    ASSERT_TRUE(store_.set(reference, each.value));
    auto got = store_.get(reference);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, each.value);
  }
  // A second store (a second connection) reads what the first wrote; a set replaces.
  SecretServiceStore other({.timeout = 10000ms});
  auto got = other.get("wincred:binary/every byte value");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, every_byte());
  ASSERT_TRUE(other.set("wincred:binary/text", std::string("\0replaced", 9)));
  EXPECT_EQ(store_.get("wincred:binary/text"), std::string("\0replaced", 9));
  EXPECT_EQ(store_.list().value_or(std::vector<std::string>{}).size(), std::size(cases));
}

TEST_F(SecretServiceUnlocked, AnAbsentReferenceIsMissing) {
  ASSERT_TRUE(store_.set("wincred:present", "value"));
  auto got = store_.get("wincred:absent");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecretStoreErrorKind::Missing) << got.error();
  EXPECT_NE(got.error().message.find("wincred:absent"), std::string::npos);
  // A prefix of a stored reference is not that reference.
  auto prefix = store_.get("wincred:pres");
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().kind, SecretStoreErrorKind::Missing);
  auto removed = store_.remove("wincred:absent");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, SecretStoreErrorKind::Missing);
}

TEST_F(SecretServiceUnlocked, ListShowsThisStoresItemsSortedAndRemoveDeletesOne) {
  for (const char* reference :
       {"wincred:b", "encfile:z", "wincred:a", "wincred:\xc3\xa9t\xc3\xa9"}) {
    ASSERT_TRUE(store_.set(reference, "value"));
  }
  ASSERT_TRUE(store_.set("wincred:a", "set twice, listed once"));
  // An item of another program, in the same collection but under its own schema: not listed.
  static const SecretSchema kOther = [] {
    SecretSchema other{};
    other.name = "org.example.Other";
    other.flags = SECRET_SCHEMA_NONE;
    other.attributes[0] = {"reference", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return other;
  }();
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kOther, SECRET_COLLECTION_DEFAULT, "other", "secret",
                                         nullptr, &error, "reference", "wincred:other", nullptr))
      << (error != nullptr ? error->message : "");

  const std::vector<std::string> all = {"encfile:z", "wincred:a", "wincred:b",
                                        "wincred:\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(store_.list(), all);

  ASSERT_TRUE(store_.remove("wincred:a"));
  EXPECT_EQ(store_.list(),
            (std::vector<std::string>{"encfile:z", "wincred:b", "wincred:\xc3\xa9t\xc3\xa9"}));
  auto gone = store_.get("wincred:a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SecretStoreErrorKind::Missing);
  EXPECT_EQ(store_.get("wincred:b"), "value");
  auto again = store_.remove("wincred:a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SecretStoreErrorKind::Missing);
}

TEST_F(SecretServiceUnlocked, ReferencesThatDifferOnlyInCaseAreTwoEntries) {
  ASSERT_TRUE(store_.set("wincred:GitHub/OAuth", "upper"));
  ASSERT_TRUE(store_.set("wincred:github/oauth", "lower"));
  EXPECT_EQ(store_.get("wincred:GitHub/OAuth"), "upper");
  EXPECT_EQ(store_.get("wincred:github/oauth"), "lower");
  EXPECT_EQ(store_.list(),
            (std::vector<std::string>{"wincred:GitHub/OAuth", "wincred:github/oauth"}));
  ASSERT_TRUE(store_.remove("wincred:github/oauth"));
  EXPECT_EQ(store_.get("wincred:GitHub/OAuth"), "upper");
  auto gone = store_.get("wincred:github/oauth");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SecretStoreErrorKind::Missing);
}

TEST_F(SecretServiceUnlocked, FindsTheServiceAgainAfterItRestarts) {
  ASSERT_TRUE(store_.set("wincred:kept", "across restarts"));
  daemon_->stop();
  auto away = store_.get("wincred:kept");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, SecretStoreErrorKind::BackendUnavailable) << away.error();

  auto started = KeyringDaemon::start(home_, kPassphrase);
  ASSERT_TRUE(started) << started.error();
  daemon_ = std::move(*started);
  EXPECT_EQ(store_.get("wincred:kept"), "across restarts");
  EXPECT_TRUE(store_.set("wincred:after", "restart"));
}

// --- a keyring that exists but is not unlocked --------------------------------------------------

TEST(SecretServiceLocked, NothingIsMissingAndNothingIsWritten) {
  SERVICE_SKIP_WITHOUT_KEYRING_DAEMON();
  const service::testing::KeyringHome home;
  SecretServiceStore before_restart({.timeout = 10000ms});
  {
    auto unlocked = KeyringDaemon::start(home, kPassphrase);
    ASSERT_TRUE(unlocked) << unlocked.error();
    ASSERT_TRUE(before_restart.set("wincred:present", "value"));
  }
  auto locked = KeyringDaemon::start(home, std::nullopt);
  ASSERT_TRUE(locked) << locked.error();

  // A store that knew the unlocked service and one that never did.
  SecretServiceStore fresh({.timeout = 10000ms});
  for (SecretServiceStore* store : {&before_restart, &fresh}) {
    SCOPED_TRACE(store == &fresh ? "fresh store" : "store from before the restart");
    expect_all_unavailable(*store, "the default collection is locked", 10000ms);
  }
  (*locked)->stop();

  // The refused writes wrote nothing; the entry the locked store could not read is still there.
  auto unlocked = KeyringDaemon::start(home, kPassphrase);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(fresh.list(), std::vector<std::string>{"wincred:present"});
  EXPECT_EQ(fresh.get("wincred:present"), "value");
}

// --- a service without a default collection -----------------------------------------------------

TEST(SecretServiceWithoutDefaultCollection, EveryOperationIsBackendUnavailable) {
  SERVICE_SKIP_WITHOUT_KEYRING_DAEMON();
  // A first start without a passphrase makes no keyring: the session has no default collection.
  const service::testing::KeyringHome home;
  auto daemon = KeyringDaemon::start(home, std::nullopt);
  ASSERT_TRUE(daemon) << daemon.error();
  SecretServiceStore store({.timeout = 10000ms});
  expect_all_unavailable(store, "no default collection", 10000ms);
}

// --- no Secret Service on the bus ---------------------------------------------------------------

TEST(SecretServiceNotOnTheBus, EveryOperationIsBackendUnavailable) {
  SERVICE_SKIP_WITHOUT_PRIVATE_BUS();
  // The private bus starts nothing on demand, and no daemon was started.
  ASSERT_EQ(service::testing::name_has_owner(service::testing::kSecretServiceName), false);
  SecretServiceStore store({.timeout = 5000ms});
  expect_all_unavailable(store, "no Secret Service on the D-Bus session bus", 5000ms);
}

// Owns the Secret Service's bus name on a connection of its own and drops every call to it, so
// each call waits for a reply that never comes.
class MuteService {
 public:
  MuteService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      fail(error);
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      fail(error);
      return;
    }
    g_dbus_connection_add_filter(connection_, drop_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", service::testing::kSecretServiceName, 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      fail(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    owns_name_ = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
  }
  MuteService(const MuteService&) = delete;
  MuteService& operator=(const MuteService&) = delete;
  ~MuteService() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  [[nodiscard]] bool owns_name() const { return owns_name_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  void fail(GError* error) {
    problem_ = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  }

  GDBusConnection* connection_ = nullptr;
  bool owns_name_ = false;
  std::string problem_;
};

TEST(SecretServiceThatNeverAnswers, EveryOperationEndsAtItsTimeout) {
  SERVICE_SKIP_WITHOUT_PRIVATE_BUS();
  MuteService mute;
  ASSERT_TRUE(mute.owns_name()) << mute.problem();
  SecretServiceStore store({.timeout = 300ms});
  expect_all_unavailable(store, "did not answer within 300 ms", 2000ms);
}

}  // namespace
}  // namespace service::security::secret_service_store
