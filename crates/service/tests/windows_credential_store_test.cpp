/*
 * Pins down the contract of WindowsCredentialStore on both kinds of platform. Elsewhere than
 * Windows, get and set must fail with BackendUnavailable, and the loader must take that answer as
 * its cue to ask the fallback store. On Windows the fixture's tests go through the real Credential
 * Manager, so two of them skip when it cannot be used, and cleanup after each test keeps the
 * user's credentials as they were.
 */
#include "service/security/windows_credential_store.hpp"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>
#else
#include "service/bootstrap/credential_loader.hpp"
#include "service/security/encrypted_fallback_store.hpp"
#endif

namespace service::security::windows_credential_store {
namespace {

#ifndef _WIN32

TEST(WindowsCredentialStoreElsewhere, AnswersEveryOperationWithBackendUnavailable) {
  WindowsCredentialStore store;
  auto read = store.get("wincred:github/oauth");
  auto write = store.set("wincred:github/oauth", "token");
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(write.has_value());
  for (const SecretStoreError& error : {read.error(), write.error()}) {
    EXPECT_EQ(error.kind, SecretStoreErrorKind::BackendUnavailable);
    EXPECT_TRUE(to_string(error).starts_with("backend_unavailable: ")) << to_string(error);
    EXPECT_NE(error.message.find("only on Windows"), std::string::npos) << error.message;
  }
}

// The value is put in the fallback store alone, so reading it back shows that the loader went on
// after the Windows store's failure.
TEST(WindowsCredentialStoreElsewhere, SendsTheLoaderToTheFallback) {
  WindowsCredentialStore windows;
  encrypted_fallback_store::EncryptedFallbackStore fallback(0x2a);
  ASSERT_TRUE(fallback.set("wincred:github/oauth", "from-fallback").has_value());
  bootstrap::credential_loader::CredentialLoader loader(windows, fallback);

  auto result = loader.load({"wincred:github/oauth", "client", false, std::nullopt});

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "from-fallback");
}

#else

// Writes real generic credentials of the running user under a name of its own and removes them.
class WindowsCredentialStoreTest : public ::testing::Test {
 protected:
  // Runs after a failed or skipped test too. The result is ignored because a test may have written
  // nothing.
  void TearDown() override {
    CredDeleteW(L"wincred:service-tests/\u00e9t\u00e9", CRED_TYPE_GENERIC, 0);
  }

  // The UTF-8 form of the wide name in TearDown: change both together, or credentials stay behind.
  const std::string reference = "wincred:service-tests/\xc3\xa9t\xc3\xa9";  // été
  WindowsCredentialStore store;
};

TEST_F(WindowsCredentialStoreTest, KeepsAndReplacesValuesByteForByte) {
  auto first = store.set(reference, "first");
  if (!first && first.error().kind == SecretStoreErrorKind::BackendUnavailable) {
    GTEST_SKIP() << "Credential Manager unusable here: " << to_string(first.error());
  }
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  // The length is given because a plain literal would end at the zero byte, after 3 of the 5
  // bytes.
  const std::string second("s\xc3\xa9\0\xff", 5);
  ASSERT_TRUE(store.set(reference, second).has_value());
  auto read = store.get(reference);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(*read, second);
}

TEST_F(WindowsCredentialStoreTest, UnknownReferenceIsMissing) {
  auto read = store.get(reference + "/never-written");
  ASSERT_FALSE(read.has_value());
  if (read.error().kind == SecretStoreErrorKind::BackendUnavailable) {
    GTEST_SKIP() << "Credential Manager unusable here: " << to_string(read.error());
  }
  EXPECT_EQ(read.error().kind, SecretStoreErrorKind::Missing) << to_string(read.error());
}

TEST_F(WindowsCredentialStoreTest, RefusesReferencesThatCannotBeTargetNames) {
  // "\xff" is not valid UTF-8. The 11 bytes of the last one hold a zero byte, which would cut a C
  // string down to "wincred:a".
  for (const std::string& bad :
       {std::string(), std::string("wincred:\xff"), std::string("wincred:a\0b", 11)}) {
    auto read = store.get(bad);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, SecretStoreErrorKind::InvalidReference);
    auto write = store.set(bad, "x");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind, SecretStoreErrorKind::InvalidReference);
  }
}

#endif

}  // namespace
}  // namespace service::security::windows_credential_store
