// The only platform-specific source of the library. Messages carry the GetLastError() code and
// the reference, never the secret.
#include "service/security/windows_credential_store.hpp"

#ifdef _WIN32

#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace service::security::windows_credential_store {
namespace {

SecretStoreError error(SecretStoreErrorKind kind, std::string message) {
  return SecretStoreError{kind, std::move(message)};
}

std::string with_code(std::string_view what, std::string_view reference, DWORD code) {
  std::string message(what);
  message += " for ";
  message += reference;
  message += " (error ";
  message += std::to_string(code);
  message += ')';
  return message;
}

// The target name of the credential that holds `reference`: the whole reference in UTF-16.
std::expected<std::wstring, SecretStoreError> target_name(std::string_view reference) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(error(SecretStoreErrorKind::InvalidReference,
                                 std::string(why) + ": " + std::string(reference)));
  };
  if (reference.empty()) return invalid("empty reference");
  // A NUL would cut the target name short and name another credential.
  if (reference.find('\0') != std::string_view::npos) return invalid("reference holds a NUL");
  if (reference.size() > INT_MAX) return invalid("reference too long for a credential target name");
  const int size = static_cast<int>(reference.size());
  const int wide_size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reference.data(), size, nullptr, 0);
  if (wide_size <= 0) return invalid("reference is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reference.data(), size, wide.data(),
                          wide_size) != wide_size) {
    return invalid("reference is not valid UTF-8");
  }
  if (wide.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return invalid("reference too long for a credential target name");
  }
  return wide;
}

struct CredentialDeleter {
  void operator()(PCREDENTIALW credential) const noexcept { CredFree(credential); }
};

// The user name that `set` writes, marking a blob that holds the secret's own bytes. The Windows
// tools (cmdkey /generic, the Credential Manager window) store the password as UTF-16LE under the
// user name the administrator typed, which they require. Earlier releases of `set` wrote the
// bytes under no user name at all; those credentials keep coming back as they were written.
constexpr wchar_t kOwnWriteUserName[] = L"service-secret-store:bytes";

bool holds_own_bytes(const CREDENTIALW& credential) {
  return credential.UserName == nullptr || *credential.UserName == L'\0' ||
         std::wstring_view(credential.UserName) == std::wstring_view(kOwnWriteUserName);
}

// The UTF-16LE text of a blob as UTF-8, or nothing when the blob is no UTF-16 text (an odd
// number of bytes, an unpaired surrogate): no Windows tool stores such a password.
std::optional<std::string> utf8_from_utf16le(const BYTE* blob, DWORD size) {
  if (size % 2 != 0 || size / 2 > static_cast<DWORD>(INT_MAX)) return std::nullopt;
  std::wstring wide(size / 2, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<wchar_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  }
  const int wide_size = static_cast<int>(wide.size());
  const int size_in_utf8 = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                               wide_size, nullptr, 0, nullptr, nullptr);
  if (size_in_utf8 <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size_in_utf8), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_size, text.data(),
                          size_in_utf8, nullptr, nullptr) != size_in_utf8) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::expected<std::string, SecretStoreError> WindowsCredentialStore::get(
    std::string_view reference) const {
  auto target = target_name(reference);
  if (!target) return std::unexpected(std::move(target.error()));

  PCREDENTIALW raw = nullptr;
  if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) {
      return std::unexpected(error(SecretStoreErrorKind::Missing,
                                   with_code("windows credential not found", reference, code)));
    }
    // ERROR_NO_SUCH_LOGON_SESSION (a service without a user profile) and anything else that
    // stops the read: the caller may still turn to another store.
    return std::unexpected(error(SecretStoreErrorKind::BackendUnavailable,
                                 with_code("credential manager read failed", reference, code)));
  }
  std::unique_ptr<CREDENTIALW, CredentialDeleter> credential(raw);
  const BYTE* blob = credential->CredentialBlob;
  const DWORD size = credential->CredentialBlobSize;
  if (blob == nullptr || size == 0) return std::string();
  if (!holds_own_bytes(*credential)) {
    // Made by a Windows tool: the secret is what the administrator typed, not its UTF-16 bytes.
    if (auto typed = utf8_from_utf16le(blob, size)) return std::move(*typed);
  }
  return std::string(reinterpret_cast<const char*>(blob), size);
}

std::expected<void, SecretStoreError> WindowsCredentialStore::set(std::string_view reference,
                                                                  std::string_view value) {
  auto target = target_name(reference);
  if (!target) return std::unexpected(std::move(target.error()));
  if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    return std::unexpected(error(SecretStoreErrorKind::WriteFailed,
                                 "secret longer than the " +
                                     std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) +
                                     " bytes a credential holds, for " + std::string(reference)));
  }

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target->data();
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  // CredWriteW only reads the blob; the API type is not const.
  credential.CredentialBlob =
      reinterpret_cast<LPBYTE>(const_cast<char*>(value.empty() ? nullptr : value.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Marks the blob as the value's own bytes, so that get returns them unchanged even when they
  // would also read as UTF-16. CredWriteW only reads the name.
  credential.UserName = const_cast<wchar_t*>(kOwnWriteUserName);
  if (!CredWriteW(&credential, 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NO_SUCH_LOGON_SESSION) {
      return std::unexpected(error(SecretStoreErrorKind::BackendUnavailable,
                                   with_code("credential manager unavailable", reference, code)));
    }
    return std::unexpected(error(SecretStoreErrorKind::WriteFailed,
                                 with_code("credential manager write failed", reference, code)));
  }
  return {};
}

}  // namespace service::security::windows_credential_store

#else  // not _WIN32

namespace service::security::windows_credential_store {
namespace {

SecretStoreError unavailable() {
  return SecretStoreError{SecretStoreErrorKind::BackendUnavailable,
                          "the Windows credential store exists only on Windows"};
}

}  // namespace

std::expected<std::string, SecretStoreError> WindowsCredentialStore::get(
    std::string_view /*reference*/) const {
  return std::unexpected(unavailable());
}

std::expected<void, SecretStoreError> WindowsCredentialStore::set(std::string_view /*reference*/,
                                                                  std::string_view /*value*/) {
  return std::unexpected(unavailable());
}

}  // namespace service::security::windows_credential_store

#endif
