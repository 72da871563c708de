// The secrets file's bytes, as pure functions: the header with its key slots, and the body's list
// of entries. Nothing here touches a disk or a key, so the codec can be driven on any bytes.
//
//   auto parsed = format::parse_file(bytes);
//   if (!parsed) return corrupt(path, parsed.error());  // "is cut short", ...
//   auto entries = format::parse_body(decrypted_body);
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/security/encrypted_file_store.hpp"

namespace service::security::encrypted_file_store::format {

using Bytes = std::vector<unsigned char>;

inline constexpr std::array<unsigned char, 8> kMagic{'S', 'V', 'S', 'E', 'C', 'R', 'E', 'T'};
inline constexpr std::size_t kFixedHeader = 22;  // magic, version, flags, generation, slot count
inline constexpr std::size_t kSlotBytes = 108;
inline constexpr std::size_t kSlotFieldsBytes = 36;  // kind, reserved, operations, memory, salt
inline constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
inline constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
inline constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
inline constexpr std::size_t kWrappedBytes = kKeyBytes + kTagBytes;
inline constexpr std::size_t kMaxSlots = 16;
// Bounds on what a file may ask of Argon2id, so that a changed file cannot make an open run for
// minutes or take all memory: one slot at most libsodium's strongest named level (sensitive: 4
// passes over 1 GiB), and all the passphrase slots of a file together no more work than one
// such slot, since an open may try each of them.
inline constexpr std::uint64_t kMaxOperations = crypto_pwhash_OPSLIMIT_SENSITIVE;
inline constexpr std::uint64_t kMaxMemoryBytes = crypto_pwhash_MEMLIMIT_SENSITIVE;
inline constexpr double kMaxPassphraseWork =
    static_cast<double>(kMaxOperations) * static_cast<double>(kMaxMemoryBytes);
// A file larger than this is not one this store wrote.
inline constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;
// The longest value or reference a body can hold: its lengths are 32-bit.
inline constexpr std::size_t kMaxTextBytes = 0xffffffffu;

enum class SlotKind : unsigned char { Passphrase = 1, KeyFile = 2 };

static_assert(kSlotFieldsBytes == 1 + 3 + 8 + 8 + kSaltBytes);
static_assert(kSlotBytes == kSlotFieldsBytes + kNonceBytes + kWrappedBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);

// Whether a passphrase slot may ask for `cost`.
[[nodiscard]] bool cost_in_bounds(const Argon2Cost& cost) noexcept;
// The work of one Argon2id run at `cost`, in passes times bytes.
[[nodiscard]] double work_of(const Argon2Cost& cost) noexcept;

struct Slot {
  SlotKind kind = SlotKind::KeyFile;
  Argon2Cost cost{};  // zero in a key-file slot
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kNonceBytes> nonce{};
  std::array<unsigned char, kWrappedBytes> wrapped{};

  // The slot's own fields, which its wrapping authenticates: a changed cost or salt does not
  // open, even where Argon2id would round it to the same work.
  [[nodiscard]] Bytes associated_data() const;
  void append_fields(Bytes& out) const;
};

struct Header {
  std::uint64_t generation = 0;
  std::vector<Slot> slots;
  std::array<unsigned char, kNonceBytes> body_nonce{};

  [[nodiscard]] Bytes encode() const;
};

struct ParsedFile {
  Header header;
  std::size_t header_bytes = 0;  // the associated data of the body: everything before it
};

// The header of a whole file; the error says what is wrong ("is cut short", ...), to follow the
// file's name.
[[nodiscard]] std::expected<ParsedFile, std::string> parse_file(
    std::span<const unsigned char> file);

// One entry of the body: views into the decrypted body, times in seconds since 1970.
struct Entry {
  std::string_view reference;
  std::string_view value;
  std::int64_t created = 0;
  std::int64_t updated = 0;
};

// The entries of a decrypted body, sorted by reference, each once; nullopt when malformed.
[[nodiscard]] std::optional<std::vector<Entry>> parse_body(std::span<const unsigned char> body);

// The size of the body that holds `entries`, and the body written into `out` of that size.
[[nodiscard]] std::size_t body_size(std::span<const Entry> entries) noexcept;
void encode_body(std::span<const Entry> entries, std::span<unsigned char> out) noexcept;

}  // namespace service::security::encrypted_file_store::format
