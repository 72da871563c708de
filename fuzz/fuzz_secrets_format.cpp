// The secrets file's byte codec alone, on arbitrary bytes and without a disk or a key: the first
// byte picks the part (even: a whole file's header, odd: a decrypted body). Whatever the codec
// accepts, it writes back byte for byte, and what it accepts keeps the bounds it promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "security/secrets_format.hpp"

namespace format = service::security::encrypted_file_store::format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const unsigned char> bytes(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto parsed = format::parse_file(bytes);
    if (!parsed) return 0;
    const format::Bytes encoded = parsed->header.encode();
    FUZZ_CHECK(encoded.size() == parsed->header_bytes);
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin()));
    FUZZ_CHECK(bytes.size() >= parsed->header_bytes + format::kTagBytes);
    FUZZ_CHECK(!parsed->header.slots.empty() && parsed->header.slots.size() <= format::kMaxSlots);
    double work = 0;
    for (const format::Slot& slot : parsed->header.slots) {
      if (slot.kind == format::SlotKind::Passphrase) {
        FUZZ_CHECK(format::cost_in_bounds(slot.cost));
        work += format::work_of(slot.cost);
      }
    }
    FUZZ_CHECK(work <= format::kMaxPassphraseWork);
    return 0;
  }
  auto entries = format::parse_body(bytes);
  if (!entries) return 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    FUZZ_CHECK(!(*entries)[i].reference.empty());
    FUZZ_CHECK(i == 0 || (*entries)[i - 1].reference < (*entries)[i].reference);
  }
  std::vector<unsigned char> written(format::body_size(*entries));
  format::encode_body(*entries, written);
  FUZZ_CHECK(std::equal(written.begin(), written.end(), bytes.begin(), bytes.end()));
  return 0;
}
