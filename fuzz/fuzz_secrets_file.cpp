// The secrets file's reader on arbitrary bytes and on a valid file changed by the input: it never
// crashes, and it never hands out anything from a file that differs from what the writer wrote.
// The first input byte picks the mode: even, the rest is the whole file; odd, the rest changes a
// valid file (edits of position and mask, a cut, or bytes appended). Only key-file slots are
// opened, so a changed Argon2id cost cannot make a run slow.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "service/security/encrypted_file_store.hpp"

namespace fs = std::filesystem;
using namespace service::security::encrypted_file_store;
using service::security::SecretStoreErrorKind;

namespace {

const std::vector<std::byte>& key() {
  static const std::vector<std::byte> bytes(kKeyBytes, std::byte{0x6b});
  return bytes;
}

const fs::path& scratch() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("fuzz-secrets-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A valid file with a passphrase slot and a key-file slot, made once per process.
const std::string& valid_file() {
  static const std::string bytes = [] {
    const fs::path path = scratch() / "valid.secrets";
    fs::remove(path);
    Options options;
    options.cost = Argon2Cost::minimum();
    auto store = EncryptedFileStore::create(path, KeySource::passphrase("fuzz"), options);
    FUZZ_CHECK(store.has_value());
    FUZZ_CHECK(store->add_key(KeySource::raw_key(key())).has_value());
    FUZZ_CHECK(store->set("encfile:github/oauth", "secret-one").has_value());
    FUZZ_CHECK(store->set("encfile:shopify/token", std::string("two\0bytes", 9)).has_value());
    return read_all(path);
  }();
  return bytes;
}

std::string changed_file(FuzzedDataProvider& input) {
  std::string bytes = valid_file();
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      while (input.remaining_bytes() >= 3) {
        const auto at = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
        bytes[at] = static_cast<char>(bytes[at] ^ input.ConsumeIntegral<char>());
      }
      break;
    case 1: bytes.resize(input.ConsumeIntegralInRange<std::size_t>(0, bytes.size())); break;
    default: bytes += input.ConsumeRemainingBytesAsString(); break;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool mutate = (input.ConsumeIntegral<std::uint8_t>() & 1) != 0;
  const std::string bytes = mutate ? changed_file(input) : input.ConsumeRemainingBytesAsString();

  const fs::path path = scratch() / "input.secrets";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  auto store = EncryptedFileStore::open(path, KeySource::raw_key(key()));
  if (bytes == valid_file()) {
    // The writer's own file, unchanged (every edit cancelled out): it must open.
    FUZZ_CHECK(store.has_value());
    FUZZ_CHECK(store->get("encfile:github/oauth").value_or("") == "secret-one");
    return 0;
  }
  // Nothing else can carry a valid seal under the key: refused, as changed or as locked.
  FUZZ_CHECK(!store.has_value());
  FUZZ_CHECK(store.error().kind == SecretStoreErrorKind::Corrupt ||
             store.error().kind == SecretStoreErrorKind::BackendUnavailable);
  FUZZ_CHECK(store.error().message.find("secret-one") == std::string::npos);
  return 0;
}
