// What the encrypted secrets file costs: an open with a passphrase beside Argon2id alone with the
// same cost (the floor: the open can only add to it); an open with a key file beside the bare
// libsodium calls that read the same file (derive, unwrap, decrypt); a get from 1,000 entries
// beside a lookup in a std::map of the same strings (nothing is decrypted per get); and a set,
// a durable write, beside a bare write + fsync + rename of a file of the same size. Rows that
// touch the disk count real time.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "encrypted_file_store_support.hpp"
#include "harness.hpp"
#include "service/security/encrypted_file_store.hpp"

namespace service::bench {
namespace {

namespace fs = std::filesystem;
using namespace security::encrypted_file_store;
using security::encrypted_file_store::testing::ScratchFolder;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service-bench: %s\n", what.c_str());
  std::abort();
}

std::string reference(int index) {
  return "encfile:service/secret-" + std::to_string(index);
}
std::string value(int index) {
  return "token-" + std::to_string(index * 7919) + std::string(24, 'v');
}

// One folder for the process: a file of 1,000 entries keyed with a key file, and one keyed with
// a passphrase at libsodium's interactive cost.
struct Files {
  Files() {
    if (!create_key_file(key_file)) fail("create_key_file");
    Options options;
    options.cost = Argon2Cost::minimum();
    auto store = EncryptedFileStore::create(keyed, KeySource::key_file(key_file), options);
    if (!store) fail("create: " + store.error().message);
    std::vector<std::string> references;
    std::vector<std::string> values;
    for (int i = 0; i < 1000; ++i) {
      references.push_back(reference(i));
      values.push_back(value(i));
      map.emplace(references.back(), values.back());
    }
    std::vector<std::pair<std::string_view, std::string_view>> batch;
    for (int i = 0; i < 1000; ++i) batch.emplace_back(references[i], values[i]);
    if (!store->set_many(batch)) fail("set_many");
    options.cost = Argon2Cost::interactive();
    if (!EncryptedFileStore::create(with_passphrase, KeySource::passphrase("bench"), options)) {
      fail("create with a passphrase");
    }
  }

  ScratchFolder folder;
  fs::path key_file = folder / "bench.key";
  fs::path keyed = folder / "keyed.secrets";
  fs::path with_passphrase = folder / "passphrase.secrets";
  std::map<std::string, std::string, std::less<>> map;
};

Files& files() {
  static Files shared;
  return shared;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- open ----------------------------------------------------------------------------------

void open_passphrase_lib(benchmark::State& state) {
  const KeySource key = KeySource::passphrase("bench");
  for (auto _ : state) {
    auto store = EncryptedFileStore::open(files().with_passphrase, key);
    if (!store) fail("open: " + store.error().message);
    benchmark::DoNotOptimize(store);
  }
}

void open_passphrase_argon2id(benchmark::State& state) {
  const Argon2Cost cost = Argon2Cost::interactive();
  unsigned char salt[crypto_pwhash_SALTBYTES] = {1};
  unsigned char out[32];
  for (auto _ : state) {
    if (crypto_pwhash(out, sizeof out, "bench", 5, salt, cost.operations, cost.memory_bytes,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      fail("crypto_pwhash");
    }
    benchmark::DoNotOptimize(out);
  }
}

// The bare calls that read a file with one key-file slot: read both files, derive the slot's
// key, unwrap the data key, decrypt the body. Offsets as the README gives the format.
std::size_t raw_open(const fs::path& file, const fs::path& key_file) {
  const std::string bytes = read_all(file);
  const std::string key = read_all(key_file);
  constexpr std::size_t slot = 22;
  constexpr std::size_t header = slot + 108 + 24;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char kek[32];
  crypto_kdf_derive_from_key(kek, 32, 1, "svsecrkf",
                             reinterpret_cast<const unsigned char*>(key.data()));
  unsigned char ad[46];
  std::memcpy(ad, data, 10);
  std::memcpy(ad + 10, data + slot, 36);
  unsigned char data_key[32];
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(data_key, &length, nullptr, data + slot + 60, 48,
                                                 ad, sizeof ad, data + slot + 36, kek) != 0) {
    fail("raw unwrap");
  }
  std::vector<unsigned char> body(bytes.size() - header - 16);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &length, nullptr, data + header,
                                                 bytes.size() - header, data, header,
                                                 data + header - 24, data_key) != 0) {
    fail("raw body");
  }
  sodium_memzero(data_key, sizeof data_key);
  return static_cast<std::size_t>(body[0]) | static_cast<std::size_t>(body[1]) << 8;
}

void open_key_file_lib(benchmark::State& state) {
  const KeySource key = KeySource::key_file(files().key_file);
  for (auto _ : state) {
    auto store = EncryptedFileStore::open(files().keyed, key);
    if (!store) fail("open: " + store.error().message);
    benchmark::DoNotOptimize(store);
  }
}

void open_key_file_raw(benchmark::State& state) {
  auto store = EncryptedFileStore::open(files().keyed, KeySource::key_file(files().key_file));
  if (!twins_agree(state,
                   store && raw_open(files().keyed, files().key_file) == store->list()->size(),
                   "entry count")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(raw_open(files().keyed, files().key_file));
}

// --- get -----------------------------------------------------------------------------------

void get_lib(benchmark::State& state) {
  auto store = EncryptedFileStore::open(files().keyed, KeySource::key_file(files().key_file));
  if (!store) fail("open");
  if (!twins_agree(state, store->get(reference(617)) == files().map.at(reference(617)), "value")) {
    return;
  }
  int index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->get(reference(index)));
    index = (index + 389) % 1000;
  }
}

void get_map(benchmark::State& state) {
  const auto& map = files().map;
  int index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::string(map.find(reference(index))->second));
    index = (index + 389) % 1000;
  }
}

// --- set -----------------------------------------------------------------------------------

void set_lib(benchmark::State& state) {
  auto store = EncryptedFileStore::open(files().keyed, KeySource::key_file(files().key_file));
  if (!store) fail("open");
  int round = 0;
  for (auto _ : state) {
    if (!store->set(reference(round % 1000), value(round))) fail("set");
    ++round;
  }
}

void set_bare(benchmark::State& state) {
  const fs::path target = files().folder / "bare.bin";
  const fs::path temporary = files().folder / "bare.bin.tmp";
  const std::string bytes(static_cast<std::size_t>(fs::file_size(files().keyed)), 'x');
  for (auto _ : state) {
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (descriptor < 0 || ::write(descriptor, bytes.data(), bytes.size()) < 0 ||
        ::fsync(descriptor) != 0 || ::close(descriptor) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
      fail("bare write");
    }
    const int folder = ::open(files().folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(folder);
    ::close(folder);
  }
}

BENCHMARK(open_passphrase_lib)->Name("secrets_open_passphrase/lib")->Unit(benchmark::kMillisecond);
BENCHMARK(open_passphrase_argon2id)
    ->Name("secrets_open_passphrase/argon2id")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(open_key_file_lib)->Name("secrets_open_key_file/lib")->Unit(benchmark::kMicrosecond);
BENCHMARK(open_key_file_raw)->Name("secrets_open_key_file/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(get_lib)->Name("secrets_get_1000/lib");
BENCHMARK(get_map)->Name("secrets_get_1000/map");
BENCHMARK(set_lib)->Name("secrets_set_1000/lib")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(set_bare)->Name("secrets_set_1000/bare")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace service::bench
