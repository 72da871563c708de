// The secrets file's keys: what the caller's key source turns into (a key-encryption key, by
// Argon2id for a passphrase), the wrapping of the data key in a slot, and the reading of private
// files (the secrets file and key files) with the messages their refusals give.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "security/secrets_format.hpp"
#include "service/security/encrypted_file_store.hpp"

namespace service::security::encrypted_file_store {

struct KeySource::Secret {
  platform::GuardedBytes bytes;
};

namespace keys {

using platform::GuardedBytes;

[[nodiscard]] bool sodium_ready() noexcept;

// `"path"`, as every message names a file.
[[nodiscard]] std::string quoted(const std::filesystem::path& path);

[[nodiscard]] inline std::unexpected<SecretStoreError> fail(SecretStoreErrorKind kind,
                                                            std::string message) {
  return std::unexpected(SecretStoreError{kind, std::move(message)});
}

// `why` names the file.
[[nodiscard]] inline SecretStoreError locked(std::string_view why) {
  return SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "locked: " + std::string(why)};
}

// Opens a key region for the length of a scope and closes it again.
class Unlocked {
 public:
  explicit Unlocked(GuardedBytes& key) noexcept : key_(key) { key_.read_write(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() { key_.no_access(); }

 private:
  GuardedBytes& key_;
};

struct ReadFailure {
  bool missing = false;
  std::string message;  // already names the file
};

// The whole of a private file of the caller's (the secrets file, a key file): no link followed,
// no FIFO waited on, a regular file owned by the caller that group and others may not read, in
// a folder they may not write (unless it is sticky). `what` names it in messages.
[[nodiscard]] std::expected<format::Bytes, ReadFailure> read_private(
    const std::filesystem::path& path, std::string_view what);

// Refuses to make a file in a folder that group or others could swap names in.
[[nodiscard]] std::optional<std::string> unsafe_folder(const std::filesystem::path& path);

// What the caller's key gave: a key-encryption key, for the kind of slot (and, for a
// passphrase, the salt and cost) it was derived for. Kept so that a refresh can follow a file
// written with the same slots without asking for the key again.
struct KeyEncryptionKey {
  format::SlotKind kind = format::SlotKind::KeyFile;
  Argon2Cost cost{};
  std::array<unsigned char, format::kSaltBytes> salt{};
  GuardedBytes key;

  [[nodiscard]] bool fits(const format::Slot& slot) const {
    return slot.kind == kind &&
           (kind == format::SlotKind::KeyFile || (slot.cost == cost && slot.salt == salt));
  }
};

// The caller's key in usable form: a passphrase, or the key-file key already derived.
struct UsableKey {
  format::SlotKind kind = format::SlotKind::KeyFile;
  const GuardedBytes* passphrase = nullptr;  // borrowed from the KeySource
  GuardedBytes file_key;                     // the derived key-file key
};

// Turns the caller's key into what opens a slot. Reads a key file. `path` is the secrets file.
[[nodiscard]] std::expected<UsableKey, SecretStoreError> usable_key(
    const KeySource& source, const std::filesystem::path& path);

// The key-encryption key for `slot` from the caller's key; Argon2id runs here for a passphrase.
[[nodiscard]] std::expected<KeyEncryptionKey, SecretStoreError> derive_kek(
    UsableKey& usable, const format::Slot& slot, const std::filesystem::path& path);

// A key-encryption key for a new slot of `source` at `cost`: a fresh salt for a passphrase.
[[nodiscard]] std::expected<KeyEncryptionKey, SecretStoreError> new_kek(
    const KeySource& source, const Argon2Cost& cost, const std::filesystem::path& path);

// A new random data key, closed.
[[nodiscard]] GuardedBytes new_data_key();

// The data key that `slot` wraps, when `kek` opens it.
[[nodiscard]] std::optional<GuardedBytes> unwrap(const format::Slot& slot, KeyEncryptionKey& kek);

// A slot that wraps `data_key` under `kek`.
[[nodiscard]] format::Slot wrap(GuardedBytes& data_key, KeyEncryptionKey& kek);

}  // namespace keys
}  // namespace service::security::encrypted_file_store
