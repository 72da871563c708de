// The Windows credential store against the real Credential Manager of the running user (under
// Wine in the cross-build). Built for Windows only. Every test writes under target names of its
// own, checks them with the Win32 calls directly, and deletes them again.
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <gtest/gtest.h>
#include <wincred.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/bootstrap/credential_loader.hpp"
#include "service/security/encrypted_fallback_store.hpp"
#include "service/security/windows_credential_store.hpp"

namespace service::security::windows_credential_store {
namespace {

// A reference as the store is given it (UTF-8), and the target name the Credential Manager must
// show for it (UTF-16), written out by hand so that no conversion under test produces both.
struct Target {
  std::string reference;
  std::wstring name;
};

std::wstring widen_ascii(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// The secret of the generic credential `name`, read without the store; nullopt when there is none.
std::optional<std::string> read_directly(const std::wstring& name) {
  PCREDENTIALW credential = nullptr;
  if (CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &credential) == 0) return std::nullopt;
  std::string blob(reinterpret_cast<const char*>(credential->CredentialBlob),
                   credential->CredentialBlobSize);
  CredFree(credential);
  return blob;
}

class WindowsCredentialManager : public ::testing::Test {
 protected:
  // Names start with a prefix of this fixture alone (process id and a counter), so neither a run
  // in parallel nor one that died before cleaning up can interfere.
  WindowsCredentialManager()
      : prefix_("wincred:service-tests/" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(next_fixture_++) + "/") {}

  Target target(std::string_view reference_suffix, std::wstring_view name_suffix) const {
    return {prefix_ + std::string(reference_suffix),
            widen_ascii(prefix_) + std::wstring(name_suffix)};
  }

  // Removes everything under the prefix. A credential left behind here was written under a name
  // the test did not expect, so it fails the test as well.
  void TearDown() override {
    const std::wstring filter = widen_ascii(prefix_) + L"*";
    DWORD count = 0;
    PCREDENTIALW* found = nullptr;
    if (CredEnumerateW(filter.c_str(), 0, &count, &found) == 0) return;
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < count; ++i) names.emplace_back(found[i]->TargetName);
    CredFree(found);
    for (const std::wstring& name : names) {
      EXPECT_NE(CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0), 0) << GetLastError();
    }
    // After a failed assertion the test's own credentials are expected here.
    if (!HasFailure()) ADD_FAILURE() << "left behind: " << ::testing::PrintToString(names);
  }

  // Deletes a credential the test wrote on purpose, so that TearDown sees only strays.
  static void remove(const Target& written) {
    EXPECT_NE(CredDeleteW(written.name.c_str(), CRED_TYPE_GENERIC, 0), 0) << GetLastError();
  }

  WindowsCredentialStore store;

 private:
  static inline std::atomic<unsigned> next_fixture_{0};
  std::string prefix_;
};

struct RoundTripCase {
  const char* label;
  std::string reference_suffix;
  std::wstring name_suffix;
  std::string secret;
};

// The label names the case in test names and failure reports.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.label;
}

class WindowsCredentialManagerRoundTrip : public WindowsCredentialManager,
                                          public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(WindowsCredentialManagerRoundTrip, SetThenGetGivesTheSecretUnderTheUtf16Name) {
  const RoundTripCase& c = GetParam();
  const Target written = target(c.reference_suffix, c.name_suffix);

  auto stored = store.set(written.reference, c.secret);
  ASSERT_TRUE(stored.has_value()) << stored.error();

  auto read = store.get(written.reference);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, c.secret);
  EXPECT_EQ(read_directly(written.name), c.secret) << "not kept under the expected target name";
  remove(written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCredentialManagerRoundTrip,
    ::testing::Values(
        // An even number of bytes reads as UTF-16 too: what set wrote must still come back as
        // written, not as what a Windows tool would have meant by it.
        RoundTripCase{"Ascii", "github/oauth", L"github/oauth",
                      "gho_16C7e42F292c6912E7710c838347Ae178B4a"},
        RoundTripCase{"LatinReference", "cl\xc3\xa9/\xc3\xa9t\xc3\xa9", L"cl\u00e9/\u00e9t\u00e9",
                      "s3cret"},
        // Outside the Basic Multilingual Plane: four UTF-8 bytes, a UTF-16 surrogate pair.
        RoundTripCase{"CjkAndEmojiReference", "\xe9\x8d\xb5/\xf0\x9f\x94\x91", L"\u9375/\U0001F511",
                      "token"},
        RoundTripCase{"NonAsciiSecret", "shopify/token", L"shopify/token",
                      "p\xc3\xa4sswort \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xf0\x9f\x94\x91"},
        // The blob is bytes: a NUL or a byte that is not UTF-8 comes back as it went in.
        RoundTripCase{"BinarySecret", "binary", L"binary", std::string("a\0b\xff\xfe", 5)},
        RoundTripCase{"EmptySecret", "empty", L"empty", ""}));

TEST_F(WindowsCredentialManager, UnknownReferenceIsMissingWithErrorNotFound) {
  auto read = store.get(target("never-written", L"never-written").reference);

  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, SecretStoreErrorKind::Missing) << read.error();
  // ERROR_NOT_FOUND, 1168: the code the Credential Manager gives for an unknown target.
  EXPECT_NE(read.error().message.find("(error 1168)"), std::string::npos) << read.error();
}

TEST_F(WindowsCredentialManager, SecondSetReplacesTheFirstWhole) {
  const Target written = target("rotated", L"rotated");
  ASSERT_TRUE(store.set(written.reference, "a-long-first-secret").has_value());
  ASSERT_TRUE(store.set(written.reference, "short").has_value());

  auto read = store.get(written.reference);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "short");
  EXPECT_EQ(read_directly(written.name), "short");
  remove(written);
}

// Writes a generic credential the way the Windows tools do (cmdkey /generic, the Credential
// Manager window): the password as UTF-16LE without a terminator, under the user name the
// administrator typed. Without a user name it is written as earlier releases of `set` did.
void write_directly(const std::wstring& name, std::string_view blob,
                    std::optional<std::wstring> user = L"administrator") {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(name.c_str());
  credential.UserName = user ? user->data() : nullptr;
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_NE(CredWriteW(&credential, 0), 0) << GetLastError();
}

std::string utf16le_bytes(std::wstring_view text) {
  std::string bytes;
  for (wchar_t unit : text) {
    bytes += static_cast<char>(unit & 0xff);
    bytes += static_cast<char>((unit >> 8) & 0xff);
  }
  return bytes;
}

struct TypedCase {
  const char* label;
  std::string blob;      // as the Windows tool stored it
  std::string expected;  // what get gives
  std::optional<std::wstring> user = L"administrator";
};

void PrintTo(const TypedCase& c, std::ostream* out) {
  *out << c.label;
}

class WindowsCredentialManagerTyped : public WindowsCredentialManager,
                                      public ::testing::WithParamInterface<TypedCase> {
 protected:
  encrypted_fallback_store::EncryptedFallbackStore fallback{0x5c};
  bootstrap::credential_loader::CredentialLoader loader{store, fallback};
};

TEST_P(WindowsCredentialManagerTyped, ComesBackAsTyped) {
  const TypedCase& c = GetParam();
  const Target written = target("typed", L"typed");
  write_directly(written.name, c.blob, c.user);

  auto read = store.get(written.reference);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, c.expected);
  auto loaded = loader.load({written.reference, std::nullopt, true, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, c.expected);
  remove(written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCredentialManagerTyped,
    ::testing::Values(
        TypedCase{"AsciiToken", utf16le_bytes(L"shpat_0123456789abcdef"), "shpat_0123456789abcdef"},
        TypedCase{"NonAsciiWithSurrogatePair",
                  utf16le_bytes(L"p\u00e4sswort \u043a\u043b\u044e\u0447 \U0001F511"),
                  "p\xc3\xa4sswort \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xf0\x9f\x94\x91"},
        // Bytes that are no UTF-16 text (an odd count, a lone surrogate) were not typed into a
        // Windows tool; they come back as stored.
        TypedCase{"OddByteCount", "abc", "abc"},
        // Written by an earlier release of `set`: its bytes under no user name, even when they
        // would read as UTF-16.
        TypedCase{"EarlierReleaseWithoutUserName", "abcd", "abcd", std::nullopt},
        TypedCase{"LoneSurrogate",
                  std::string("\x00\xd8"
                              "a\x00",
                              4),
                  std::string("\x00\xd8"
                              "a\x00",
                              4)}));

class WindowsCredentialManagerLoader : public WindowsCredentialManager {
 protected:
  encrypted_fallback_store::EncryptedFallbackStore fallback{0x5c};
  bootstrap::credential_loader::CredentialLoader loader{store, fallback};
};

TEST_F(WindowsCredentialManagerLoader, ReadsTheCredentialManagerBeforeTheFallback) {
  const Target written = target("github/oauth", L"github/oauth");
  ASSERT_TRUE(store.set(written.reference, "from-credential-manager").has_value());
  ASSERT_TRUE(fallback.set(written.reference, "from-fallback").has_value());

  auto loaded = loader.load({written.reference, "client", false, std::nullopt});

  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, "from-credential-manager");
  remove(written);
}

TEST_F(WindowsCredentialManagerLoader, MissingCredentialIsAnErrorNotAFallback) {
  // The Credential Manager works but lacks the credential: that is an answer, not a reason to
  // take the fallback's copy.
  const Target absent = target("shopify/token", L"shopify/token");
  ASSERT_TRUE(fallback.set(absent.reference, "from-fallback").has_value());

  auto loaded = loader.load({absent.reference, std::nullopt, true, std::nullopt});

  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("windows secret resolution failed for " +
                                         absent.reference + ": missing: "))
      << loaded.error();
}

}  // namespace
}  // namespace service::security::windows_credential_store
