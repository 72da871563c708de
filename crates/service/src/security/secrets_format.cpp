/*
 * Converts the secrets file's header and body between bytes and structs, with every integer stored
 * low byte first. Reading takes two steps: parse_file checks the header and reports where the
 * body's associated data ends, then parse_body takes the decrypted body. Writing mirrors this with
 * Header::encode, and with body_size followed by encode_body. Both parsers check lengths before
 * they read and refuse whatever breaks the layout, so a change to an encoder needs the same change
 * in its parser.
 */
#include "security/secrets_format.hpp"

#include <algorithm>
#include <cstring>

namespace service::security::encrypted_file_store::format {
namespace {

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xff));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void put_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<unsigned char>((value >> shift) & 0xff));
  }
}

// Starts at the last byte, so the first one ends up lowest: 2c 01 gives 0x012c, which is 300. A
// count above 8 would shift the high bytes out.
std::uint64_t get_le(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Two 4-byte text lengths and two 8-byte times, so an entry takes 24 bytes before its texts.
constexpr std::size_t kEntryFixedBytes = 4 + 4 + 8 + 8;

}  // namespace

bool cost_in_bounds(const Argon2Cost& cost) noexcept {
  // Argon2id counts memory in KiB, so only whole multiples of 1024 are accepted.
  return cost.operations >= crypto_pwhash_OPSLIMIT_MIN && cost.operations <= kMaxOperations &&
         cost.memory_bytes >= crypto_pwhash_MEMLIMIT_MIN && cost.memory_bytes <= kMaxMemoryBytes &&
         cost.memory_bytes % 1024 == 0;
}

double work_of(const Argon2Cost& cost) noexcept {
  return static_cast<double>(cost.operations) * static_cast<double>(cost.memory_bytes);
}

Bytes Slot::associated_data() const {
  // Magic, version and slot fields make 46 bytes. The generation is left out, so a wrapped slot
  // still opens after the header's generation changes.
  Bytes bytes(kMagic.begin(), kMagic.end());
  put_u16(bytes, kFormatVersion);
  append_fields(bytes);
  return bytes;
}

void Slot::append_fields(Bytes& out) const {
  // The kind is at offset 0, zeros at 1 to 3, operations at 4, memory at 12 and the salt at 20.
  // parse_file reads these same offsets.
  out.push_back(static_cast<unsigned char>(kind));
  out.insert(out.end(), 3, 0);
  put_u64(out, cost.operations);
  put_u64(out, static_cast<std::uint64_t>(cost.memory_bytes));
  out.insert(out.end(), salt.begin(), salt.end());
}

Bytes Header::encode() const {
  Bytes bytes(kMagic.begin(), kMagic.end());
  put_u16(bytes, kFormatVersion);
  put_u16(bytes, 0);
  put_u64(bytes, generation);
  // parse_file accepts 1 to kMaxSlots slots, so a header with none or more encodes here but cannot
  // be read back.
  put_u16(bytes, static_cast<std::uint16_t>(slots.size()));
  for (const Slot& slot : slots) {
    slot.append_fields(bytes);
    bytes.insert(bytes.end(), slot.nonce.begin(), slot.nonce.end());
    bytes.insert(bytes.end(), slot.wrapped.begin(), slot.wrapped.end());
  }
  bytes.insert(bytes.end(), body_nonce.begin(), body_nonce.end());
  return bytes;
}

std::expected<ParsedFile, std::string> parse_file(std::span<const unsigned char> file) {
  const auto corrupt = [](std::string why) { return std::unexpected(std::move(why)); };
  // The size is tested first because std::equal reads all eight magic bytes.
  if (file.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return corrupt("is not a secrets file");
  }
  if (file.size() < kFixedHeader) return corrupt("is cut short in its header");
  const auto version = static_cast<std::uint16_t>(get_le(&file[8], 2));
  if (version != kFormatVersion) {
    return corrupt("has format version " + std::to_string(version) + ", which this release (" +
                   std::to_string(kFormatVersion) + ") cannot read");
  }
  if (get_le(&file[10], 2) != 0) return corrupt("has header flags this release does not know");
  ParsedFile parsed;
  parsed.header.generation = get_le(&file[12], 8);
  const auto slot_count = static_cast<std::size_t>(get_le(&file[20], 2));
  if (slot_count == 0 || slot_count > kMaxSlots) {
    return corrupt("has " + std::to_string(slot_count) + " key slots");
  }
  // With one slot this is 22 + 108 + 24 = 154 bytes, so the file needs at least 170 with the
  // body's tag. The size test below keeps every later read of slots and nonce inside the file.
  parsed.header_bytes = kFixedHeader + slot_count * kSlotBytes + kNonceBytes;
  if (file.size() < parsed.header_bytes + kTagBytes) return corrupt("is cut short");
  double passphrase_work = 0;
  for (std::size_t index = 0; index < slot_count; ++index) {
    const unsigned char* at = &file[kFixedHeader + index * kSlotBytes];
    Slot slot;
    if (at[0] != static_cast<unsigned char>(SlotKind::Passphrase) &&
        at[0] != static_cast<unsigned char>(SlotKind::KeyFile)) {
      return corrupt("has a key slot of unknown kind " + std::to_string(at[0]));
    }
    slot.kind = static_cast<SlotKind>(at[0]);
    if (at[1] != 0 || at[2] != 0 || at[3] != 0) return corrupt("has a malformed key slot");
    const std::uint64_t operations = get_le(at + 4, 8);
    const std::uint64_t memory = get_le(at + 12, 8);
    std::copy_n(at + 20, kSaltBytes, slot.salt.begin());
    std::copy_n(at + kSlotFieldsBytes, kNonceBytes, slot.nonce.begin());
    std::copy_n(at + kSlotFieldsBytes + kNonceBytes, kWrappedBytes, slot.wrapped.begin());
    if (slot.kind == SlotKind::Passphrase) {
      const Argon2Cost cost{operations, static_cast<std::size_t>(memory)};
      // The 64-bit value is compared as well as the cost, because the cast to size_t could cut it
      // down where size_t is 32 bits: 2^32 + 8192 would pass as 8192.
      if (memory > kMaxMemoryBytes || !cost_in_bounds(cost)) {
        return corrupt("has a passphrase slot with an Argon2id cost out of bounds (" +
                       std::to_string(operations) + " passes over " + std::to_string(memory) +
                       " bytes)");
      }
      slot.cost = cost;
      passphrase_work += work_of(cost);
    } else if (operations != 0 || memory != 0 ||
               std::any_of(slot.salt.begin(), slot.salt.end(), [](auto b) { return b != 0; })) {
      return corrupt("has a malformed key-file slot");
    }
    parsed.header.slots.push_back(slot);
  }
  // Refused before any Argon2id run: the slots' costs are all known from the header.
  if (passphrase_work > kMaxPassphraseWork) {
    return corrupt(
        "has passphrase slots that together ask for more Argon2id work than one open "
        "may take");
  }
  std::copy_n(&file[parsed.header_bytes - kNonceBytes], kNonceBytes,
              parsed.header.body_nonce.begin());
  return parsed;
}

std::optional<std::vector<Entry>> parse_body(std::span<const unsigned char> body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint64_t count = get_le(body.data(), 4);
  std::size_t at = 4;
  std::vector<Entry> entries;
  // Bounds the count before reserve allocates for it. A 100-byte body has 96 bytes after the
  // count, so it can claim at most 4 entries.
  if (count > (body.size() - at) / kEntryFixedBytes) return std::nullopt;
  entries.reserve(static_cast<std::size_t>(count));
  // Reads one length-prefixed text as a view into the body. Each test compares with the bytes
  // left, and `at` never passes the end, so the subtraction cannot wrap.
  const auto text = [&](std::string_view& out) {
    if (body.size() - at < 4) return false;
    const std::uint64_t length = get_le(&body[at], 4);
    at += 4;
    if (body.size() - at < length) return false;
    out = std::string_view(reinterpret_cast<const char*>(body.data() + at),
                           static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    return true;
  };
  for (std::uint64_t index = 0; index < count; ++index) {
    Entry entry;
    if (!text(entry.reference) || !text(entry.value) || body.size() - at < 16) return std::nullopt;
    entry.created = static_cast<std::int64_t>(get_le(&body[at], 8));
    entry.updated = static_cast<std::int64_t>(get_le(&body[at + 8], 8));
    at += 16;
    if (entry.reference.empty()) return std::nullopt;
    // Strictly ascending order also rules out duplicates: "a" after "a" fails just as "a" after
    // "b" does.
    if (!entries.empty() && !(entries.back().reference < entry.reference)) return std::nullopt;
    entries.push_back(entry);
  }
  // Bytes left over after the last entry make the body malformed.
  if (at != body.size()) return std::nullopt;
  return entries;
}

std::size_t body_size(std::span<const Entry> entries) noexcept {
  // The first 4 bytes are the entry count. One entry with a 3-byte reference and a 5-byte value
  // gives 4 + 24 + 8 = 36.
  std::size_t size = 4;
  for (const Entry& entry : entries) {
    size += kEntryFixedBytes + entry.reference.size() + entry.value.size();
  }
  return size;
}

void encode_body(std::span<const Entry> entries, std::span<unsigned char> out) noexcept {
  // Writes without bounds checks, so `out` must have the size body_size gives for the same
  // entries. The entries must already be sorted by reference without repeats, or parse_body will
  // refuse the result.
  unsigned char* at = out.data();
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
  };
  const auto put_text = [&](std::string_view text) {
    put(text.size(), 4);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(entries.size(), 4);
  for (const Entry& entry : entries) {
    put_text(entry.reference);
    put_text(entry.value);
    put(static_cast<std::uint64_t>(entry.created), 8);
    put(static_cast<std::uint64_t>(entry.updated), 8);
  }
}

}  // namespace service::security::encrypted_file_store::format
