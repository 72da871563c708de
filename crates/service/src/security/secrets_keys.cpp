/*
 * Carries a caller's key from its source to the data key that a slot wraps. A KeySource holds a
 * guarded secret or just a path; usable_key turns it into a passphrase pointer or a derived key,
 * derive_kek makes the key-encryption key for one slot, and unwrap or wrap uses that key on the
 * data key. Derived keys are left inaccessible and opened only around their use, so functions that
 * merely read a key still take it by non-const reference. The file also creates key files and
 * turns the refusals of private files into messages.
 */
#include "security/secrets_keys.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <system_error>
#include <utility>

#include "debug_format.hpp"
#include "platform/files.hpp"

namespace service::security::encrypted_file_store {

using format::SlotKind;
using keys::GuardedBytes;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Argon2Cost

Argon2Cost Argon2Cost::minimum() noexcept {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}
Argon2Cost Argon2Cost::interactive() noexcept {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}
Argon2Cost Argon2Cost::moderate() noexcept {
  return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}
Argon2Cost Argon2Cost::sensitive() noexcept {
  // One passphrase slot at this cost uses up all the work parse_file allows a file, so a second
  // passphrase slot beside it would make the file unreadable.
  return {crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE};
}

std::ostream& operator<<(std::ostream& out, const Argon2Cost& cost) {
  service::detail::DebugStruct(out, "Argon2Cost")
      .field("operations", cost.operations)
      .field("memory_bytes", cost.memory_bytes);
  return out;
}

// ---------------------------------------------------------------------------------------------
// KeySource

KeySource::KeySource(Kind kind, std::filesystem::path path, std::unique_ptr<Secret> secret) noexcept
    : kind_(kind), path_(std::move(path)), secret_(std::move(secret)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete type of
// Secret to delete it.
KeySource::KeySource(KeySource&&) noexcept = default;
KeySource& KeySource::operator=(KeySource&&) noexcept = default;
KeySource::~KeySource() = default;

namespace {

std::unique_ptr<KeySource::Secret> guarded_copy(const void* data, std::size_t size) {
  // A null result is not reported at this point; usable_key turns it into a "locked" error when
  // the source is used.
  if (!keys::sodium_ready()) return nullptr;
  auto secret = std::make_unique<KeySource::Secret>(KeySource::Secret{GuardedBytes(size)});
  // Empty input may come with a null pointer, which memcpy must not be given.
  if (size != 0) std::memcpy(secret->bytes.data(), data, size);
  // Read-only, never closed: a source may open stores on several threads at once.
  secret->bytes.read_only();
  return secret;
}

// The context of the key-file slot's key derivation: a key file's bytes never serve as a key
// directly, so the same file could key something else without the two meeting.
constexpr char kKeyFileContext[crypto_kdf_CONTEXTBYTES + 1] = "svsecrkf";
static_assert(sizeof(kKeyFileContext) == crypto_kdf_CONTEXTBYTES + 1);

}  // namespace

KeySource KeySource::passphrase(std::string_view text) {
  // An empty passphrase is accepted here and refused later by usable_key.
  return KeySource(Kind::Passphrase, {}, guarded_copy(text.data(), text.size()));
}
KeySource KeySource::key_file(std::filesystem::path path) {
  // Only the path is kept. The file is read each time usable_key runs, so a missing or wrong-sized
  // key file shows up then.
  return KeySource(Kind::KeyFile, std::move(path), nullptr);
}
KeySource KeySource::raw_key(std::span<const std::byte> key) {
  // The length is not checked here; usable_key refuses any key that is not 32 bytes.
  return KeySource(Kind::RawKey, {}, guarded_copy(key.data(), key.size()));
}

std::ostream& operator<<(std::ostream& out, KeySource::Kind kind) {
  switch (kind) {
    case KeySource::Kind::Passphrase: return out << "Passphrase";
    case KeySource::Kind::KeyFile: return out << "KeyFile";
    case KeySource::Kind::RawKey: return out << "RawKey";
  }
  return out << "KeySource::Kind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const KeySource& source) {
  // Prints the kind and, for a key file, its path. The secret's bytes are never printed, nor is
  // their length.
  service::detail::DebugStruct debug(out, "KeySource");
  debug.field("kind", source.kind_);
  if (source.kind_ == KeySource::Kind::KeyFile) {
    const std::u8string text = source.path_.u8string();
    debug.field("path", std::string(text.begin(), text.end()));
  }
  return out;
}

std::expected<void, SecretStoreError> create_key_file(const std::filesystem::path& path) {
  if (!keys::sodium_ready()) {
    return keys::fail(SecretStoreErrorKind::WriteFailed, "libsodium could not be initialised");
  }
  const std::string name = "cannot create key file " + keys::quoted(path) + ": ";
  // Checked before the key is generated, so nothing is written to a folder where others could swap
  // the file.
  if (auto unsafe = keys::unsafe_folder(path)) {
    return keys::fail(SecretStoreErrorKind::WriteFailed, name + *unsafe);
  }
  GuardedBytes key(kKeyBytes);
  platform::fill_random(key.bytes());
  // The temporary file sits beside the target, in the folder just checked, and the random suffix
  // keeps two concurrent calls from sharing a name.
  fs::path temporary = path;
  temporary += ".tmp-" + platform::random_hex(8);
  // NoReplace matters here: overwriting an existing key file would lose the key that opens the
  // slots wrapped under it.
  const platform::Placed written =
      platform::write_durably(temporary, path, key.bytes(), platform::Placement::NoReplace);
  if (!written) {
    const std::string reason = written.error == std::errc::file_exists
                                   ? std::string("it already exists")
                                   : written.error.message();
    return keys::fail(SecretStoreErrorKind::WriteFailed, name + reason);
  }
  return {};
}

std::expected<KeySource, SecretStoreError> read_passphrase_file(const std::filesystem::path& path) {
  if (!keys::sodium_ready()) {
    return keys::fail(SecretStoreErrorKind::BackendUnavailable,
                      "libsodium could not be initialised");
  }
  auto bytes = keys::read_private(path, "passphrase file");
  if (!bytes) return keys::fail(SecretStoreErrorKind::BackendUnavailable, bytes.error().message);
  std::size_t size = bytes->size();
  // Takes off one line ending at most, as an editor or echo leaves it. "abc\r\n" gives 3 bytes,
  // while "abc\n\n" gives 4 because the second newline counts as part of the passphrase. Other
  // white space is kept.
  if (size > 0 && (*bytes)[size - 1] == '\n') --size;
  if (size > 0 && (*bytes)[size - 1] == '\r') --size;
  KeySource source =
      KeySource::passphrase(std::string_view(reinterpret_cast<const char*>(bytes->data()), size));
  // The source has its own copy by now, so the plain buffer can be wiped. The empty test waits
  // until after this so that both outcomes wipe it.
  platform::wipe(*bytes);
  if (size == 0) {
    return keys::fail(SecretStoreErrorKind::BackendUnavailable,
                      "passphrase file " + keys::quoted(path) + " is empty");
  }
  return source;
}

// ---------------------------------------------------------------------------------------------
// Keys and slots

namespace keys {

bool sodium_ready() noexcept {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The static
  // runs it once, even with several threads calling, and a failure is remembered for the life of
  // the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string quoted(const fs::path& path) {
  const std::u8string text = path.u8string();
  // Appended in place: GCC 12 at -O3 warns of an overlap (-Wrestrict) that `"\"" + text` cannot
  // have.
  std::string quoted_text(1, '"');
  quoted_text.append(text.begin(), text.end());
  quoted_text.push_back('"');
  return quoted_text;
}

namespace {

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare name such as "key.bin" has an empty parent path, which stands for the current folder.
  return folder.empty() ? fs::path(".") : folder;
}

std::string folder_reason(const fs::path& path) {
  return "its folder " + quoted(folder_of(path)) +
         " may be written by group or others and is not sticky, so another user could swap "
         "the file (chmod go-w the folder)";
}

}  // namespace

std::optional<std::string> unsafe_folder(const fs::path& path) {
  // Only UnsafeFolder produces a reason. Any other result gives nullopt, so nullopt does not show
  // that the folder exists.
  if (platform::check_folder(folder_of(path)) == platform::FileError::UnsafeFolder) {
    return folder_reason(path);
  }
  return std::nullopt;
}

std::expected<format::Bytes, ReadFailure> read_private(const fs::path& path,
                                                       std::string_view what) {
  // Each known refusal gets its own wording below, and what is left falls through to the system's
  // message. The owner and mode in the messages come from the facts filled in by the read itself,
  // not from a second look at the path.
  const std::string name = std::string(what) + " " + quoted(path);
  platform::FileFacts facts;
  auto bytes = platform::read_private_file(
      path, platform::PrivateRead{.max_bytes = format::kMaxFileBytes}, &facts);
  if (bytes) return std::move(*bytes);
  const std::error_code code = bytes.error();
  const auto refusing = [&](const std::string& why) {
    return std::unexpected(ReadFailure{false, "refusing " + name + ": " + why});
  };
  using platform::FileError;
  if (code == FileError::NotARegularFile) {
    return std::unexpected(ReadFailure{false, name + " is not a regular file"});
  }
  if (code == FileError::SymbolicLink) {
    return refusing("it is a symbolic link, which is not followed (name the file itself)");
  }
  if (code == FileError::OwnedByAnotherUser) {
    return refusing("it belongs to another user (uid " + std::to_string(facts.owner) +
                    "); only the caller's own file is used");
  }
  if (code == FileError::ReadableByOthers) {
    // Four octal digits and the terminating zero fit: the mask limits the mode to 0777.
    char octal[8];
    (void)std::snprintf(octal, sizeof octal, "%04o", facts.mode & 0777u);
    // ssh's rule for private keys: what others may read is no secret.
    return refusing(std::string("permissions ") + octal +
                    " let group or others read it; only its owner may (chmod 600)");
  }
  if (code == FileError::UnsafeFolder) return refusing(folder_reason(path));
  if (code == FileError::TooLarge) return refusing("larger than 1 GiB");
  // Set only when the system reports that the path does not exist, so a caller can tell an absent
  // file from one that was refused or could not be read.
  const bool missing = code == std::errc::no_such_file_or_directory;
  return std::unexpected(ReadFailure{missing, "cannot open " + name + ": " + code.message()});
}

std::expected<UsableKey, SecretStoreError> usable_key(const KeySource& source,
                                                      const fs::path& path) {
  // Each failure here is a BackendUnavailable error whose message starts with "locked: ". The
  // passphrase case returns early; the two key cases go on to the shared derivation at the end.
  UsableKey usable;
  const KeySource::Secret* secret = nullptr;
  GuardedBytes from_file;
  switch (source.kind()) {
    case KeySource::Kind::Passphrase:
      usable.kind = SlotKind::Passphrase;
      if (source.secret() == nullptr || source.secret()->bytes.size() == 0) {
        return std::unexpected(locked("no passphrase given for " + quoted(path)));
      }
      // Borrowed, so `source` must outlive the result and must not be moved from or assigned to
      // while it is in use.
      usable.passphrase = &source.secret()->bytes;
      return usable;
    case KeySource::Kind::KeyFile: {
      auto bytes = read_private(source.path(), "key file");
      if (!bytes) {
        return std::unexpected(
            locked(bytes.error().message + " (the key of " + quoted(path) + ")"));
      }
      if (bytes->size() != kKeyBytes) {
        // Taken before the wipe, so the message does not depend on what the wipe leaves in the
        // buffer.
        const std::size_t size = bytes->size();
        platform::wipe(*bytes);
        return std::unexpected(
            locked("key file " + quoted(source.path()) + " holds " + std::to_string(size) +
                   " bytes, not a 32-byte key (the key of " + quoted(path) + ")"));
      }
      // Moves the key from ordinary memory into a guarded region, then wipes the ordinary copy.
      from_file = GuardedBytes(kKeyBytes);
      std::memcpy(from_file.data(), bytes->data(), kKeyBytes);
      platform::wipe(*bytes);
      break;
    }
    case KeySource::Kind::RawKey:
      secret = source.secret();
      if (secret == nullptr || secret->bytes.size() != kKeyBytes) {
        return std::unexpected(
            locked("the raw key given for " + quoted(path) + " is not 32 bytes"));
      }
      break;
  }
  usable.kind = SlotKind::KeyFile;
  usable.file_key = GuardedBytes(kKeyBytes);
  // `secret` is set only for a raw key. A raw key and a key file with the same 32 bytes derive the
  // same key here, so either opens the other's slots.
  const GuardedBytes& raw = secret != nullptr ? secret->bytes : from_file;
  // The subkey number 1 and the context are part of the derivation: changing either gives another
  // key, and existing key-file slots would no longer open.
  crypto_kdf_derive_from_key(usable.file_key.data(), kKeyBytes, 1, kKeyFileContext, raw.data());
  usable.file_key.no_access();
  return usable;
}

std::expected<KeyEncryptionKey, SecretStoreError> derive_kek(UsableKey& usable,
                                                             const format::Slot& slot,
                                                             const fs::path& path) {
  // `slot.kind` must equal `usable.kind`. A UsableKey made from a key file has a null passphrase
  // pointer, which the Argon2id branch would dereference.
  KeyEncryptionKey kek;
  kek.kind = slot.kind;
  kek.key = GuardedBytes(kKeyBytes);
  if (slot.kind == SlotKind::KeyFile) {
    // The region is open only for the copy. Because this changes the access of the shared region,
    // two threads must not derive from one UsableKey at the same time.
    usable.file_key.read_only();
    std::memcpy(kek.key.data(), usable.file_key.data(), kKeyBytes);
    usable.file_key.no_access();
  } else {
    // The cost and salt are kept with the key so that fits() can match it to later slots and
    // wrap() can write them into a new one.
    kek.cost = slot.cost;
    kek.salt = slot.salt;
    const GuardedBytes& passphrase = *usable.passphrase;
    // Fills the key from the slot's own salt and cost, so the same passphrase gives a different
    // key for each salt. This call takes the slot's full memory and time.
    const int result =
        crypto_pwhash(kek.key.data(), kKeyBytes, reinterpret_cast<const char*>(passphrase.data()),
                      passphrase.size(), slot.salt.data(), slot.cost.operations,
                      slot.cost.memory_bytes, crypto_pwhash_ALG_ARGON2ID13);
    if (result != 0) {
      return std::unexpected(locked("Argon2id could not run (out of memory?) for " + quoted(path)));
    }
  }
  kek.key.no_access();
  return kek;
}

std::expected<KeyEncryptionKey, SecretStoreError> new_kek(const KeySource& source,
                                                          const Argon2Cost& cost,
                                                          const fs::path& path) {
  auto usable = usable_key(source, path);
  if (!usable) return std::unexpected(usable.error());
  // A stand-alone slot that only carries the kind, cost and salt into derive_kek; its nonce and
  // wrapped bytes stay zero and are not used. For a key file the `cost` argument is ignored.
  format::Slot model;
  model.kind = usable->kind;
  if (model.kind == SlotKind::Passphrase) {
    // The same bounds parse_file applies, so a cost that would make the file unreadable is refused
    // before Argon2id runs.
    if (!format::cost_in_bounds(cost)) {
      return fail(SecretStoreErrorKind::WriteFailed,
                  "the Argon2id cost asked for is out of bounds for " + quoted(path));
    }
    model.cost = cost;
    platform::fill_random(model.salt);
  }
  return derive_kek(*usable, model, path);
}

GuardedBytes new_data_key() {
  GuardedBytes key(kKeyBytes);
  platform::fill_random(key.bytes());
  key.no_access();
  return key;
}

std::optional<GuardedBytes> unwrap(const format::Slot& slot, KeyEncryptionKey& kek) {
  GuardedBytes data_key(kKeyBytes);
  const format::Bytes ad = slot.associated_data();
  unsigned long long length = 0;
  // Closes the key again on every return below. It does not restore an earlier state: a region the
  // caller had open is closed afterwards.
  Unlocked open_kek(kek.key);
  const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
      data_key.data(), &length, nullptr, slot.wrapped.data(), slot.wrapped.size(), ad.data(),
      ad.size(), slot.nonce.data(), kek.key.data());
  // A failure means the tag did not match, which a wrong key and an altered slot both cause, so
  // the two cannot be told apart. On success the 48 wrapped bytes less the 16-byte tag give the
  // 32-byte key.
  if (result != 0 || length != kKeyBytes) return std::nullopt;
  data_key.no_access();
  return data_key;
}

format::Slot wrap(GuardedBytes& data_key, KeyEncryptionKey& kek) {
  format::Slot slot;
  slot.kind = kek.kind;
  if (kek.kind == SlotKind::Passphrase) {
    slot.cost = kek.cost;
    slot.salt = kek.salt;
  }
  // A fresh nonce for each wrap, since one key-encryption key may wrap many times and
  // XChaCha20-Poly1305 must not repeat a nonce under the same key.
  platform::fill_random(slot.nonce);
  // Built only after kind, cost and salt are set, because unwrap rebuilds these bytes from the
  // finished slot. A field changed after this point would keep the slot from opening.
  const format::Bytes ad = slot.associated_data();
  unsigned long long length = 0;
  Unlocked open_kek(kek.key);
  // `data_key` is closed when this returns, even if the caller had it open, so it must be opened
  // again before further use.
  Unlocked open_data(data_key);
  crypto_aead_xchacha20poly1305_ietf_encrypt(slot.wrapped.data(), &length, data_key.data(),
                                             kKeyBytes, ad.data(), ad.size(), nullptr,
                                             slot.nonce.data(), kek.key.data());
  return slot;
}

}  // namespace keys
}  // namespace service::security::encrypted_file_store
