#include "security/secrets_sealing.hpp"

#include <sodium.h>

#include <system_error>
#include <utility>

#include "platform/bytes.hpp"

namespace service::security::encrypted_file_store::sealing {

namespace fs = std::filesystem;
using format::Bytes;
using format::Entry;
using format::Header;
using format::Slot;
using keys::fail;
using keys::GuardedBytes;
using keys::quoted;
using keys::Unlocked;

// The writers' lock: an exclusive lock on FILE.lock, held from the re-read to the rename.
std::expected<platform::LockFile, std::string> take_lock(const fs::path& path,
                                                         std::chrono::milliseconds timeout) {
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock = platform::LockFile::take(lock_path, timeout);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) {
    return std::unexpected("another writer held the lock " + quoted(lock_path) +
                           " for longer than " + std::to_string(timeout.count()) + " ms");
  }
  if (lock.error() == platform::FileError::OwnedByAnotherUser ||
      lock.error() == platform::FileError::SymbolicLink ||
      lock.error() == platform::FileError::NotARegularFile) {
    return std::unexpected("refusing the lock file " + quoted(lock_path) + ": it is " +
                           lock.error().message() +
                           "; only a regular file of the caller's own is taken as the lock "
                           "(remove it if it was planted)");
  }
  return std::unexpected("cannot lock " + quoted(lock_path) + ": " + lock.error().message());
}

// Writes a new copy of the file beside it and renames it over the file (or, for a new file,
// places it without replacing anything). A folder flush that fails is a failure like any other.
std::expected<void, std::string> write_file(const fs::path& path,
                                            std::span<const unsigned char> bytes,
                                            platform::Placement placement) {
  fs::path temporary = path;
  temporary += ".tmp-" + platform::random_hex(8);
  const platform::Placed written = platform::write_durably(temporary, path, bytes, placement);
  if (written) return {};
  if (written.in_place) {
    return std::unexpected("cannot flush the folder of " + quoted(path) + ": " +
                           written.error.message());
  }
  if (written.error == std::errc::file_exists && placement == platform::Placement::NoReplace) {
    return std::unexpected(quoted(path) + " already exists");
  }
  return std::unexpected("cannot write " + quoted(path) + ": " + written.error.message());
}

std::expected<Bytes, SecretStoreError> read_store_file(const fs::path& path) {
  auto bytes = keys::read_private(path, "secrets file");
  if (!bytes) return fail(SecretStoreErrorKind::BackendUnavailable, bytes.error().message);
  return std::move(*bytes);
}

// Removes the copies that writers killed midway left beside the file. Only under the lock: a
// writer holds it for as long as its copy exists, so every copy found then is abandoned.
void remove_abandoned_copies(const fs::path& path) {
  const std::u8string prefix = path.filename().u8string() + u8".tmp-";
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::u8string name = entry->path().filename().u8string();
    if (name.size() == prefix.size() + 16 && name.starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(entry->path(), ignored);
    }
  }
}

// Decrypts a body under `data_key`; nullopt when it does not authenticate.
std::optional<GuardedBytes> open_body(std::span<const unsigned char> file, std::size_t header_bytes,
                                      const Header& header, GuardedBytes& data_key) {
  const std::size_t sealed = file.size() - header_bytes;
  GuardedBytes body(sealed - format::kTagBytes);
  unsigned long long length = 0;
  Unlocked open_data(data_key);
  const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
      body.data(), &length, nullptr, file.data() + header_bytes, sealed, file.data(), header_bytes,
      header.body_nonce.data(), data_key.data());
  if (result != 0) return std::nullopt;
  return body;
}

// Seals `entries` under `data_key` behind a new header (`generation`, a fresh nonce, `slots`).
Bytes seal(GuardedBytes& data_key, const std::vector<Entry>& entries, std::vector<Slot> slots,
           std::uint64_t generation) {
  Header header;
  header.generation = generation;
  header.slots = std::move(slots);
  platform::fill_random(header.body_nonce);
  Bytes file = header.encode();
  const std::size_t header_bytes = file.size();
  GuardedBytes body(format::body_size(entries));
  format::encode_body(entries, body.bytes());
  file.resize(header_bytes + body.size() + format::kTagBytes);
  unsigned long long length = 0;
  Unlocked open_data(data_key);
  crypto_aead_xchacha20poly1305_ietf_encrypt(file.data() + header_bytes, &length, body.data(),
                                             body.size(), file.data(), header_bytes, nullptr,
                                             header.body_nonce.data(), data_key.data());
  return file;
}

}  // namespace service::security::encrypted_file_store::sealing
