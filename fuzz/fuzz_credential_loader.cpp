// The credential loader on random references and client ids, against the Windows store (which
// answers BackendUnavailable off Windows) and an encrypted fallback store filled from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "service/bootstrap/credential_loader.hpp"
#include "service/security/encrypted_fallback_store.hpp"
#include "service/security/windows_credential_store.hpp"

using namespace service::bootstrap::credential_loader;
using service::security::SecretStoreErrorKind;
using service::security::encrypted_fallback_store::EncryptedFallbackStore;
using service::security::windows_credential_store::WindowsCredentialStore;

namespace {

std::string reference(FuzzedDataProvider& input) {
  // The last three are near misses of the first two: no prefix, a leading space, and capitals.
  static constexpr const char* kPrefixes[] = {"wincred:", "encfile:", "", " wincred:", "WINCRED:"};
  return input.PickValueInArray(kPrefixes) + input.ConsumeRandomLengthString(24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  WindowsCredentialStore windows;
  EncryptedFallbackStore fallback(input.ConsumeIntegral<std::uint8_t>());
  // A model of what the fallback store should hold; a reference set twice keeps its last value in
  // both.
  std::map<std::string, std::string> kept;
  std::vector<std::string> references;
  for (auto count = input.ConsumeIntegralInRange<int>(0, 4); count > 0; --count) {
    std::string ref = reference(input);
    std::string value = input.ConsumeRandomLengthString(48);
    FUZZ_CHECK(fallback.set(ref, value).has_value());
    kept.insert_or_assign(ref, value);
    // Moved only now, because the calls above still read `ref`. Repeats stay in this list, so it
    // can be longer than `kept`.
    references.push_back(std::move(ref));
  }
  FUZZ_CHECK(fallback.size() == kept.size());

  const CredentialLoader loader(windows, fallback);
  // Ends because each round draws at least the two flags for the client id.
  while (input.remaining_bytes() > 0) {
    CredentialConfig config;
    // Picking a stored reference makes successful loads likely. The emptiness test comes first, or
    // `size() - 1` would wrap.
    config.secret_ref =
        !references.empty() && input.ConsumeBool()
            ? references[input.ConsumeIntegralInRange<std::size_t>(0, references.size() - 1)]
            : reference(input);
    if (input.ConsumeBool()) config.client_id = input.ConsumeRandomLengthString(12);
    config.client_id_optional = input.ConsumeBool();

#ifndef _WIN32
    // Off Windows this must hold for whatever reference was drawn, well formed or not.
    auto from_windows = windows.get(config.secret_ref);
    FUZZ_CHECK(!from_windows &&
               from_windows.error().kind == SecretStoreErrorKind::BackendUnavailable);
#endif
    auto loaded = loader.load(config);
    auto stored = kept.find(config.secret_ref);
    if (loaded) {
      // A success must return exactly the value last set under this very reference.
      FUZZ_CHECK(stored != kept.end() && *loaded == stored->second);
      continue;
    }
    const std::string& error = loaded.error();
    if (error.starts_with("fallback secret resolution failed for ")) {
      // The message has to carry the reference whole, followed by the kind of failure, which can
      // only be a missing entry here.
      FUZZ_CHECK(error.starts_with("fallback secret resolution failed for " + config.secret_ref +
                                   ": missing: "));
      FUZZ_CHECK(stored == kept.end());
    } else {
      // The configuration itself was refused. `stored` is not checked, since the fallback store
      // accepts references that the loader may turn down.
      FUZZ_CHECK(error.starts_with("invalid secret_ref: ") ||
                 error.starts_with("invalid client_id: "));
    }
  }
  return 0;
}
