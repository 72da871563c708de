// The secrets file on the disk and under the data key: the writers' lock, the reads and the
// durable writes of the whole file (through the platform layer), and the body sealed and opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "security/secrets_format.hpp"
#include "security/secrets_keys.hpp"

namespace service::security::encrypted_file_store::sealing {

// The writers' lock: an exclusive lock on FILE.lock, held from the re-read to the rename. The
// error names the lock file.
[[nodiscard]] std::expected<platform::LockFile, std::string> take_lock(
    const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Writes a new copy of the file beside it and renames it over the file (or, for a new file,
// places it without replacing anything). The error names the file.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                          std::span<const unsigned char> bytes,
                                                          platform::Placement placement);

// The whole secrets file, read with the private-file checks.
[[nodiscard]] std::expected<format::Bytes, SecretStoreError> read_store_file(
    const std::filesystem::path& path);

// Removes the copies that writers killed midway left beside the file; only under the lock.
void remove_abandoned_copies(const std::filesystem::path& path);

// Decrypts the body of `file` (whose header is its first `header_bytes`) under `data_key`;
// nullopt when it does not authenticate.
[[nodiscard]] std::optional<keys::GuardedBytes> open_body(std::span<const unsigned char> file,
                                                          std::size_t header_bytes,
                                                          const format::Header& header,
                                                          keys::GuardedBytes& data_key);

// Seals `entries` under `data_key` behind a new header (`generation`, a fresh nonce, `slots`).
[[nodiscard]] format::Bytes seal(keys::GuardedBytes& data_key,
                                 const std::vector<format::Entry>& entries,
                                 std::vector<format::Slot> slots, std::uint64_t generation);

}  // namespace service::security::encrypted_file_store::sealing
