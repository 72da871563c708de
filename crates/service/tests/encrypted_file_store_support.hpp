// Shared by the secrets-file suites: a scratch folder, whole-file reads and writes, and the
// cheap options every test opens with (Argon2id at libsodium's minimum cost).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/security/encrypted_file_store.hpp"

namespace service::security::encrypted_file_store::testing {

namespace fs = std::filesystem;

inline Options cheap_options() {
  return Options{.cost = Argon2Cost::minimum(), .lock_timeout = std::chrono::milliseconds(10000)};
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("secrets-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A scratch folder with a secrets file name in it, made and opened with the cheap options.
class SecretsFileTest : public ::testing::Test {
 protected:
  EncryptedFileStore create(const KeySource& key) {
    auto store = EncryptedFileStore::create(file, key, cheap_options());
    if (!store) throw std::runtime_error(to_string(store.error()));
    return std::move(*store);
  }
  std::expected<EncryptedFileStore, SecretStoreError> open(const KeySource& key) {
    return EncryptedFileStore::open(file, key, cheap_options());
  }
  EncryptedFileStore open_ok(const KeySource& key) {
    auto store = open(key);
    if (!store) throw std::runtime_error(to_string(store.error()));
    return std::move(*store);
  }

  ScratchFolder folder;
  fs::path file = folder / "service.secrets";
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's bytes in place, keeping its permissions.
inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace service::security::encrypted_file_store::testing
