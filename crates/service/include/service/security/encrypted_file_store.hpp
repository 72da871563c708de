// The service's secrets in one encrypted file that survives a restart. A random data key seals
// every entry; each key slot in the file's header wraps that data key under a key that comes from
// a passphrase (Argon2id) or from a 32-byte key file. The whole file is authenticated: any change
// to it is refused rather than read.
//
//   auto secrets = EncryptedFileStore::open(path, KeySource::key_file(key_path));
//   if (!secrets) return report(secrets.error());  // locked, corrupt, unsafe permissions...
//   CredentialLoader loader(windows, *secrets);
//
// The key comes from the caller: this module reads no environment variable and prompts nobody.
// `get` answers from the entries decrypted at open (or at the last write or `refresh`), without
// touching the file; `set`, `remove`, `rekey`, `add_key` and `remove_key` lock the file, re-read
// it and replace it in one rename. `get` and `list` only read and may run on several threads at
// once; every other member needs the store to itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/security/secret_store.hpp"

namespace service::security::encrypted_file_store {

// The version of the file format this release reads and writes.
inline constexpr std::uint16_t kFormatVersion = 1;
// The size of a raw key and of a key file's content.
inline constexpr std::size_t kKeyBytes = 32;

// The work Argon2id does to turn a passphrase into a key: passes over `memory_bytes` of memory.
// Kept in each passphrase slot, so a file written with any cost opens anywhere.
struct Argon2Cost {
  std::uint64_t operations = 0;
  std::size_t memory_bytes = 0;

  bool operator==(const Argon2Cost&) const = default;

  // libsodium's named levels. Minimum is for tests only: it protects a passphrase poorly.
  [[nodiscard]] static Argon2Cost minimum() noexcept;
  [[nodiscard]] static Argon2Cost interactive() noexcept;
  [[nodiscard]] static Argon2Cost moderate() noexcept;
  [[nodiscard]] static Argon2Cost sensitive() noexcept;
};

std::ostream& operator<<(std::ostream& out, const Argon2Cost& cost);

// Where the key of a secrets file comes from: a passphrase, a key file holding 32 random bytes,
// or those 32 bytes themselves. Whatever it holds sits in guarded memory and is wiped when the
// source is dropped. Its debug form names the kind (and a key file's path), never the key.
class KeySource {
 public:
  enum class Kind { Passphrase, KeyFile, RawKey };

  [[nodiscard]] static KeySource passphrase(std::string_view text);
  // The file is read when a store is opened or created with the source, not here.
  [[nodiscard]] static KeySource key_file(std::filesystem::path path);
  // `key` must hold kKeyBytes bytes; any other size gives a source that no file opens with.
  [[nodiscard]] static KeySource raw_key(std::span<const std::byte> key);

  KeySource(KeySource&&) noexcept;
  KeySource& operator=(KeySource&&) noexcept;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  ~KeySource();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The key file's path; empty for the other kinds.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // The passphrase or raw key in guarded memory, opaque outside the module; null for a key file.
  struct Secret;
  [[nodiscard]] const Secret* secret() const noexcept { return secret_.get(); }

 private:
  KeySource(Kind kind, std::filesystem::path path, std::unique_ptr<Secret> secret) noexcept;
  friend std::ostream& operator<<(std::ostream&, const KeySource&);

  Kind kind_;
  std::filesystem::path path_;
  std::unique_ptr<Secret> secret_;
};

std::ostream& operator<<(std::ostream& out, KeySource::Kind kind);
// `KeySource { kind: KeyFile, path: "..." }`; never the key.
std::ostream& operator<<(std::ostream& out, const KeySource& source);

// Writes a new key file of kKeyBytes random bytes at `path`, readable by its owner only. An
// existing file is never replaced (`WriteFailed`).
[[nodiscard]] std::expected<void, SecretStoreError> create_key_file(
    const std::filesystem::path& path);

// A passphrase kept in a file of the caller's own (regular, no link, not readable by group or
// others): the whole file, less one line end at its end. Read here, into guarded memory; the
// bytes read are wiped. `BackendUnavailable` names the file when it is refused or unreadable.
[[nodiscard]] std::expected<KeySource, SecretStoreError> read_passphrase_file(
    const std::filesystem::path& path);

struct Options {
  // The cost of a new passphrase slot (create, rekey, add_key). A slot keeps the cost it was
  // made with; any reader opens any cost within the bounds.
  Argon2Cost cost = Argon2Cost::moderate();
  // How long a write waits for another writer's lock before giving up with `WriteFailed`.
  std::chrono::milliseconds lock_timeout{1000};
};

// One key slot as `summary` shows it: its kind, its cost (zero for a key file) and whether the
// key the store was opened with opens it.
struct SlotSummary {
  KeySource::Kind kind = KeySource::Kind::KeyFile;  // Passphrase or KeyFile (a raw key's slot)
  Argon2Cost cost{};
  bool opened_by_this_key = false;

  bool operator==(const SlotSummary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SlotSummary& slot);

// What `verify` learns by opening and authenticating a file.
struct FileSummary {
  std::uint16_t format_version = 0;
  std::uint64_t generation = 0;
  std::size_t entries = 0;
  std::size_t key_slots = 0;
  std::vector<SlotSummary> slots;  // in the file's order

  bool operator==(const FileSummary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileSummary& summary);

// One secrets file, opened with one key. Errors name the file and never hold a secret:
//   BackendUnavailable  "locked: ..." (no key, or no slot opens with it), no such file, a file
//                       (or key file) that group or others may read, that another user owns,
//                       that is a symbolic link, a FIFO or no regular file, in a folder others
//                       may write that is not sticky; a key file that is not a key
//   Corrupt             not a secrets file, an unknown format version, a header asking for more
//                       Argon2id work than an open may take, a failed authentication once a
//                       slot opened, a file older than one already read or another file of the
//                       same generation (rolled back)
//   WriteFailed         the lock was not had in time, a lock file that is not the caller's own
//                       regular file, or the new file could not be written (nor its folder
//                       flushed)
//   Missing             no entry under the reference
//   InvalidReference    an empty reference; for a write also one that is not UTF-8 or holds a
//                       control character
// A `Corrupt` or `BackendUnavailable` found after opening (by a write or `refresh`) sticks: from
// then on every operation reports it, since nothing read before can be trusted any more.
class EncryptedFileStore final : public ListableSecretStore {
 public:
  // Opens an existing file. `key` is used at once and may be dropped afterwards.
  [[nodiscard]] static std::expected<EncryptedFileStore, SecretStoreError> open(
      const std::filesystem::path& path, const KeySource& key, const Options& options = {});

  // Makes a new file with no entries and one key slot for `key`; an existing file is refused
  // (`WriteFailed`).
  [[nodiscard]] static std::expected<EncryptedFileStore, SecretStoreError> create(
      const std::filesystem::path& path, const KeySource& key, const Options& options = {});

  EncryptedFileStore(EncryptedFileStore&&) noexcept;
  EncryptedFileStore& operator=(EncryptedFileStore&&) noexcept;
  ~EncryptedFileStore() override;

  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view value) override;
  // Keeps every pair in one write: all of them or, on failure, none. A reference given twice
  // keeps its last value.
  [[nodiscard]] std::expected<void, SecretStoreError> set_many(
      std::span<const std::pair<std::string_view, std::string_view>> entries);
  [[nodiscard]] std::expected<std::vector<std::string>, SecretStoreError> list() const override;
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view reference) override;

  // Replaces every key slot with one slot for `new_key`, under a new random data key that seals
  // the entries from now on: neither an old key nor the data key it unwrapped (from an old copy
  // of the file, say) opens anything written after the rekey. A store still open with the old
  // key elsewhere is locked out at its next refresh or write.
  [[nodiscard]] std::expected<void, SecretStoreError> rekey(const KeySource& new_key);

  // Adds a key slot for `other_key` beside the existing ones (a recovery key): either key opens
  // the file. The data key stays, as the other slots wrap it.
  [[nodiscard]] std::expected<void, SecretStoreError> add_key(const KeySource& other_key);

  // Removes the key slot at `index` (0-based, in the order of `summary().slots`); the last slot
  // is never removed (`WriteFailed`). The data key stays: a key whose holder may have kept a copy
  // of the file is revoked by `rekey`, not by this.
  [[nodiscard]] std::expected<void, SecretStoreError> remove_key(std::size_t index);

  // Reads the file again, taking in what other processes wrote. A file older than the newest
  // one this store has read is refused as rolled back.
  [[nodiscard]] std::expected<void, SecretStoreError> refresh();

  // The state read last: format version, generation, entry and slot counts, the slots.
  [[nodiscard]] std::expected<FileSummary, SecretStoreError> summary() const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept;

  struct State;  // defined in the module's source

 private:
  explicit EncryptedFileStore(std::unique_ptr<State> state) noexcept;
  friend std::ostream& operator<<(std::ostream&, const EncryptedFileStore&);

  std::unique_ptr<State> state_;
};

// `EncryptedFileStore { path: "...", generation: N, entries: N }`: never a key or a value.
std::ostream& operator<<(std::ostream& out, const EncryptedFileStore& store);

}  // namespace service::security::encrypted_file_store
