// The secrets file store's state: the file read, authenticated and decrypted under the data key,
// and the writes that re-read it under the writers' lock and replace it in one rename. The byte
// codec is in secrets_format, the keys and slots in secrets_keys, the lock, the whole-file reads
// and writes and the body's seal in secrets_sealing.
#include "service/security/encrypted_file_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

#include "debug_format.hpp"
#include "platform/files.hpp"
#include "security/secret_reference.hpp"
#include "security/secrets_format.hpp"
#include "security/secrets_keys.hpp"
#include "security/secrets_sealing.hpp"

namespace service::security::encrypted_file_store {
namespace {

namespace fs = std::filesystem;
using format::Bytes;
using format::Entry;
using format::Header;
using format::Slot;
using format::SlotKind;
using keys::fail;
using keys::GuardedBytes;
using keys::KeyEncryptionKey;
using keys::locked;
using keys::quoted;
using keys::Unlocked;
using keys::UsableKey;
using sealing::open_body;
using sealing::read_store_file;
using sealing::remove_abandoned_copies;
using sealing::seal;
using sealing::take_lock;
using sealing::write_file;

// A digest of the bytes last read or written, to tell two files of one generation apart.
using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// The hash has no key: it only tells whether two files are the same bytes. Authentication is
// open_body's work.
Digest digest_of(std::span<const unsigned char> file) {
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
  return digest;
}

// Wall-clock time, because the stamps are stored in the file and must mean the same to other
// processes and after a restart.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What an open store holds in memory. `body`, `entries`, `header` and `digest` describe one and
// the same file, and take_in replaces them together.
struct EncryptedFileStore::State {
  fs::path path;
  Options options;
  // Kept from open, create or rekey, so that later reads can open a slot without asking for the
  // key or running Argon2id again.
  std::optional<KeyEncryptionKey> kek;
  // Empty only until the first file is taken in or create makes a key; take_in reads emptiness as
  // "nothing to compare with yet".
  GuardedBytes data_key;
  Header header;
  Digest digest{};             // of the file as last read or written
  GuardedBytes body;           // the decrypted body, read-only
  std::vector<Entry> entries;  // views into `body`, sorted by reference
  // Set by stick and not cleared again: from then on reads and writes return this error, and the
  // store has to be opened anew.
  std::optional<SecretStoreError> broken;
};

namespace {

using State = EncryptedFileStore::State;

// Must be called while `state` still holds the earlier header. Holding generation 9 and reading 7
// gives "generation 7 after 9"; reading a different file of generation 9 gives the other wording.
SecretStoreError rolled_back(const State& state, std::uint64_t generation) {
  const std::string versions = generation == state.header.generation
                                   ? "another file of generation " + std::to_string(generation)
                                   : "generation " + std::to_string(generation) + " after " +
                                         std::to_string(state.header.generation);
  return SecretStoreError{SecretStoreErrorKind::Corrupt,
                          quoted(state.path) + " is older than the copy this store already read (" +
                              versions + "): it was rolled back or replaced"};
}

// Opens the slots of `header`: with the caller's key (at open), else with the key the store
// keeps. Returns the data key and, at open, the key-encryption key that opened it.
std::expected<std::pair<GuardedBytes, std::optional<KeyEncryptionKey>>, SecretStoreError>
open_slots(State& state, const Header& header, UsableKey* usable) {
  // Tells "no slot of this kind" from "slots of this kind, but none opened", which are different
  // messages to the user.
  bool any_slot_for_key = false;
  for (const Slot& slot : header.slots) {
    if (usable != nullptr) {
      // A passphrase is not tried on key-file slots or the reverse, which also avoids needless
      // derivations.
      if (slot.kind != usable->kind) continue;
      any_slot_for_key = true;
      // Derived anew for each slot, from that slot's own parameters. With several passphrase
      // slots, one open may thus run Argon2id several times, which is why refuse_another_slot
      // limits their sum. A failed derivation ends the search.
      auto kek = keys::derive_kek(*usable, slot, state.path);
      if (!kek) return std::unexpected(kek.error());
      if (auto opened = keys::unwrap(slot, *kek)) {
        return std::pair{std::move(*opened), std::optional<KeyEncryptionKey>(std::move(*kek))};
      }
    } else if (state.kek && state.kek->fits(slot)) {
      if (auto opened = keys::unwrap(slot, *state.kek)) {
        // No key-encryption key is returned here, because the store already has the one that
        // fitted; take_in then leaves it in place.
        return std::pair{std::move(*opened), std::optional<KeyEncryptionKey>()};
      }
    }
  }
  if (usable == nullptr) {
    return std::unexpected(locked("the key this store was opened with no longer opens " +
                                  quoted(state.path) + " (re-keyed by another process?)"));
  }
  const std::string what = usable->kind == SlotKind::Passphrase ? "passphrase" : "key file";
  if (!any_slot_for_key) {
    return std::unexpected(locked("no key slot for a " + what + " in " + quoted(state.path)));
  }
  return std::unexpected(locked("the " + what + " opens no key slot of " + quoted(state.path)));
}

// Takes in the file's bytes: the slots are opened with `usable` (at open) or with the key the
// store already holds, the body is authenticated and decrypted, and the store's state replaced.
// Nothing changes when any step fails. A file older than the one read last is a rollback, and
// so is another file of the same generation: every write raises it.
std::expected<void, SecretStoreError> take_in(State& state, std::span<const unsigned char> file,
                                              UsableKey* usable) {
  // parse_file only reads the layout; nothing in the header counts as genuine until open_body has
  // succeeded.
  auto parsed = format::parse_file(file);
  if (!parsed)
    return fail(SecretStoreErrorKind::Corrupt, quoted(state.path) + " " + parsed.error());
  const Header& header = parsed->header;
  const Digest digest = digest_of(file);
  // Holding generation 7, a file of generation 6 is refused, 7 with the same digest is the same
  // file read again, 7 with another digest is refused, and 8 goes on. At open there is no data key
  // yet, so the test is skipped.
  if (!state.data_key.empty() &&
      (header.generation < state.header.generation ||
       (header.generation == state.header.generation && digest != state.digest))) {
    return std::unexpected(rolled_back(state, header.generation));
  }
  // Results are gathered in locals and moved into the state only at the end; this is what keeps
  // the store unchanged when a step fails.
  std::optional<GuardedBytes> body;
  std::optional<GuardedBytes> new_data_key;
  std::optional<KeyEncryptionKey> new_kek;
  // The data key in hand is tried first. It stays the same across ordinary writes and changes of
  // slots, so the usual re-read needs no slot at all.
  if (!state.data_key.empty()) {
    body = open_body(file, parsed->header_bytes, header, state.data_key);
  }
  if (!body) {
    // Reached at open, or when the held data key does not open the body, as after another process
    // re-keyed the file. A slot that the kept key still opens then yields the new data key.
    auto opened = open_slots(state, header, usable);
    if (!opened) return std::unexpected(opened.error());
    new_data_key = std::move(opened->first);
    new_kek = std::move(opened->second);
    body = open_body(file, parsed->header_bytes, header, *new_data_key);
    // A slot has just yielded the data key, so the user's key was right, and the fault lies with
    // the file.
    if (!body) {
      return fail(SecretStoreErrorKind::Corrupt,
                  quoted(state.path) + " fails authentication: it was changed or damaged");
    }
  }
  // The entries are views into the decrypted bytes, not copies, so they may be used only as long
  // as that buffer lives.
  auto entries = format::parse_body(body->bytes());
  if (!entries) {
    return fail(SecretStoreErrorKind::Corrupt,
                quoted(state.path) + " holds a malformed list of entries");
  }
  body->read_only();
  // From here on nothing returns an error. Replacing the body ends the life of the old entries'
  // text, so the entries must follow at once. The new views were made before the move and rely on
  // it leaving the buffer where it is.
  state.body = std::move(*body);
  state.entries = std::move(*entries);
  state.header = parsed->header;
  state.digest = digest;
  // Set only if a slot had to be opened; otherwise the data key in hand was the right one.
  if (new_data_key) state.data_key = std::move(*new_data_key);
  if (new_kek) state.kek = std::move(*new_kek);
  return {};
}

// What a write does to the entries and slots it re-read under the lock. A change that sets
// `data_key` seals the file under that new key, whose slots it gives, and `kek` is then the key
// this store goes on with.
struct Draft {
  // Views into the store's body or, for values being set, into the caller's strings. Both must
  // live until seal has made the new file from them.
  std::vector<Entry> entries;
  std::vector<Slot> slots;
  std::optional<GuardedBytes> data_key;
  std::optional<KeyEncryptionKey> kek;
};

using Change = std::function<std::expected<void, SecretStoreError>(Draft&)>;

// Keeps a failure that makes the store's contents doubtful, so that later calls return it too.
// Other kinds are only passed on, and the store can be used again.
std::expected<void, SecretStoreError> stick(State& state, SecretStoreError failure) {
  if (failure.kind == SecretStoreErrorKind::Corrupt ||
      failure.kind == SecretStoreErrorKind::BackendUnavailable) {
    state.broken = failure;
  }
  return std::unexpected(std::move(failure));
}

// The one path by which an existing file is changed: lock, re-read, apply `change` to a draft,
// seal, replace, take in the result. `change` runs at most once and only sees entries and slots
// read under the lock.
std::expected<void, SecretStoreError> write(State& state, const Change& change) {
  if (state.broken) return std::unexpected(*state.broken);
  // Held by this local until the function returns, so no other writer can come between the read
  // and the replacement, and no update is lost.
  auto lock = take_lock(state.path, state.options.lock_timeout);
  if (!lock) return fail(SecretStoreErrorKind::WriteFailed, lock.error());
  // Done with the lock held, when no other writer of this store is part-way through its own write.
  remove_abandoned_copies(state.path);
  // Another process may have written since this store last read: start from its file.
  auto bytes = read_store_file(state.path);
  if (!bytes) return stick(state, bytes.error());
  // With no caller's key at hand, only the keys the store holds can open the file.
  if (auto taken = take_in(state, *bytes, nullptr); !taken) return stick(state, taken.error());
  Draft draft{state.entries, state.header.slots, std::nullopt, std::nullopt};
  // A refused change, such as removing an unknown secret, leaves the file as it was and does not
  // mark the store broken.
  if (auto changed = change(draft); !changed) return changed;
  GuardedBytes& key = draft.data_key ? *draft.data_key : state.data_key;
  // The generation rises by one on each write, 7 to 8 for instance; take_in relies on this to
  // recognise older files.
  const Bytes file = seal(key, draft.entries, std::move(draft.slots), state.header.generation + 1);
  // On failure the state still matches the file read a moment ago, with its old keys.
  if (auto written = write_file(state.path, file, platform::Placement::Replace); !written) {
    return fail(SecretStoreErrorKind::WriteFailed, written.error());
  }
  // The new keys are adopted only once the file sealed under them is in place. Earlier, a failed
  // write would leave the store with keys that do not fit the file.
  if (draft.data_key) {
    state.data_key = std::move(*draft.data_key);
    state.kek = std::move(draft.kek);
  }
  // What was written is what this store now holds; reading it back checks the seal as well.
  if (auto taken = take_in(state, file, nullptr); !taken) return stick(state, taken.error());
  return {};
}

// The tests shared by set_many and remove. Rules for new names are applied by set_many alone, so
// an entry whose name they would refuse can still be removed.
std::expected<void, SecretStoreError> check_reference(std::string_view reference) {
  if (reference.empty()) {
    return fail(SecretStoreErrorKind::InvalidReference, "a secret reference cannot be empty");
  }
  if (reference.size() > format::kMaxTextBytes) {
    return fail(SecretStoreErrorKind::InvalidReference, "a secret reference is too long");
  }
  return {};
}

// This order must be the one the entries are kept in, or the binary searches below would miss
// entries that are present.
bool entry_before(const Entry& entry, std::string_view key) {
  return entry.reference < key;
}

// Gives the first entry not before `reference`, which is also where a new one belongs. With "a"
// and "c" kept, "b" yields the position of "c", so callers must still compare the name and test
// for the end.
std::vector<Entry>::iterator find_entry(std::vector<Entry>& entries, std::string_view reference) {
  return std::lower_bound(entries.begin(), entries.end(), reference, entry_before);
}

// The read-only search, for an exact match: null when the reference is absent. The pointer lasts
// until the entries are next replaced.
const Entry* find_kept(const std::vector<Entry>& entries, std::string_view reference) {
  const auto found = std::lower_bound(entries.begin(), entries.end(), reference, entry_before);
  return found != entries.end() && found->reference == reference ? &*found : nullptr;
}

SecretStoreError missing(std::string_view reference, const fs::path& path) {
  return SecretStoreError{SecretStoreErrorKind::Missing,
                          "no secret " + std::string(reference) + " in " + quoted(path)};
}

std::expected<KeyEncryptionKey, SecretStoreError> kek_for_new_slot(const State& state,
                                                                   const KeySource& key) {
  return keys::new_kek(key, state.options.cost, state.path);
}

// A file keeps at most kMaxSlots slots, and its passphrase slots together no more Argon2id work
// than an open may take: a slot beyond either would make the file one that no open reads.
std::expected<void, SecretStoreError> refuse_another_slot(const State& state,
                                                          const std::vector<Slot>& slots,
                                                          const Argon2Cost& cost) {
  // At kMaxSlots the file is full: the new slot is not yet in `slots`, so equality already
  // refuses.
  if (slots.size() >= format::kMaxSlots) {
    return fail(
        SecretStoreErrorKind::WriteFailed,
        quoted(state.path) + " already has " + std::to_string(format::kMaxSlots) + " key slots");
  }
  // The new slot's work is added to that of the slots present, because one open may have to try
  // them all. A sum exactly at the limit is accepted.
  double work = format::work_of(cost);
  for (const Slot& slot : slots) work += format::work_of(slot.cost);
  if (work > format::kMaxPassphraseWork) {
    return fail(SecretStoreErrorKind::WriteFailed,
                "another passphrase slot would make opening " + quoted(state.path) +
                    " cost more Argon2id work than one open may take (use a key file, or a "
                    "lower cost)");
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EncryptedFileStore

EncryptedFileStore::EncryptedFileStore(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
// The move operations and the destructor are defined here, where State is a complete type, as
// unique_ptr needs in order to delete it. A moved-from store holds no state: it may be destroyed
// or assigned to, but not otherwise used.
EncryptedFileStore::EncryptedFileStore(EncryptedFileStore&&) noexcept = default;
EncryptedFileStore& EncryptedFileStore::operator=(EncryptedFileStore&&) noexcept = default;
EncryptedFileStore::~EncryptedFileStore() = default;

// Takes no lock: writers replace the file in one rename, so a read finds either the old file or
// the new one. The state is built apart and becomes a store only after take_in has succeeded.
std::expected<EncryptedFileStore, SecretStoreError> EncryptedFileStore::open(
    const std::filesystem::path& path, const KeySource& key, const Options& options) {
  if (!keys::sodium_ready()) {
    return fail(SecretStoreErrorKind::BackendUnavailable, "libsodium could not be initialised");
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = options;
  auto bytes = read_store_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Test the file before deriving anything: a file that is no secrets file costs no Argon2id.
  if (auto parsed = format::parse_file(*bytes); !parsed) {
    return fail(SecretStoreErrorKind::Corrupt, quoted(path) + " " + parsed.error());
  }
  auto usable = keys::usable_key(key, path);
  if (!usable) return std::unexpected(usable.error());
  // The only call that passes a caller's key. The key-encryption key derived from it is kept in
  // the state for later re-reads.
  if (auto taken = take_in(*state, *bytes, &*usable); !taken) {
    return std::unexpected(taken.error());
  }
  return EncryptedFileStore(std::move(state));
}

// Makes the keys first and takes the lock only for the write, so a slow derivation does not hold
// up others. An error before the write leaves no secrets file behind.
std::expected<EncryptedFileStore, SecretStoreError> EncryptedFileStore::create(
    const std::filesystem::path& path, const KeySource& key, const Options& options) {
  if (!keys::sodium_ready()) {
    return fail(SecretStoreErrorKind::BackendUnavailable, "libsodium could not be initialised");
  }
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link counts as existing too. This early
  // test spares the derivation; whether the name is free is decided by the NoReplace write below.
  if (fs::exists(fs::symlink_status(path, ignored))) {
    return fail(SecretStoreErrorKind::WriteFailed, quoted(path) + " already exists");
  }
  if (auto unsafe = keys::unsafe_folder(path)) {
    return fail(SecretStoreErrorKind::WriteFailed,
                "refusing to create " + quoted(path) + ": " + *unsafe);
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = options;
  auto kek = keys::new_kek(key, options.cost, path);
  if (!kek) return std::unexpected(kek.error());
  state->data_key = keys::new_data_key();
  // The wrap needs the key-encryption key, so it comes before that key is moved into the state.
  const Slot slot = keys::wrap(state->data_key, *kek);
  state->kek = std::move(*kek);
  auto lock = take_lock(path, options.lock_timeout);
  if (!lock) return fail(SecretStoreErrorKind::WriteFailed, lock.error());
  // The first file has no entries, one slot and generation 1.
  const Bytes file = seal(state->data_key, {}, {slot}, 1);
  if (auto written = write_file(path, file, platform::Placement::NoReplace); !written) {
    return fail(SecretStoreErrorKind::WriteFailed, written.error());
  }
  // Goes through the same path as any read, which checks the seal and fills in the header, digest
  // and body.
  if (auto taken = take_in(*state, file, nullptr); !taken) return std::unexpected(taken.error());
  return EncryptedFileStore(std::move(state));
}

// Answers from memory without reading the file, so another process's change shows only after
// refresh or a write by this store. The value is returned as a copy because the kept views end
// when the body is replaced.
std::expected<std::string, SecretStoreError> EncryptedFileStore::get(
    std::string_view reference) const {
  if (state_->broken) return std::unexpected(*state_->broken);
  const Entry* found = find_kept(state_->entries, reference);
  if (found == nullptr) return std::unexpected(missing(reference, state_->path));
  return std::string(found->value);
}

std::expected<void, SecretStoreError> EncryptedFileStore::set(std::string_view reference,
                                                              std::string_view value) {
  // The span refers to this local pair, which is enough because set_many finishes its write before
  // returning.
  const std::pair<std::string_view, std::string_view> entry{reference, value};
  return set_many(std::span(&entry, 1));
}

// Every entry is checked before the lock is taken, and all go into one write, so either all are
// stored or none.
std::expected<void, SecretStoreError> EncryptedFileStore::set_many(
    std::span<const std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [reference, value] : entries) {
    if (auto checked = check_reference(reference); !checked) return checked;
    if (auto problem = new_reference_problem(reference)) {
      return fail(SecretStoreErrorKind::InvalidReference, std::string(*problem));
    }
    if (value.size() > format::kMaxTextBytes) {
      return fail(SecretStoreErrorKind::WriteFailed,
                  "a secret value is too long for " + quoted(state_->path));
    }
  }
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    // One time for the whole batch, so that entries set together carry the same stamp.
    const std::int64_t now = now_seconds();
    // A reference given twice is found again on its second turn, so the last value wins: ("a",
    // "1") then ("a", "2") stores "2" once. The search is repeated for each entry because an
    // insertion invalidates iterators.
    for (const auto& [reference, value] : entries) {
      auto at = find_entry(draft.entries, reference);
      if (at != draft.entries.end() && at->reference == reference) {
        // Only the value and the update time change; the entry's other stamp is kept.
        at->value = value;
        at->updated = now;
      } else {
        // Inserting at the found position keeps the list sorted. A new entry gets the same time
        // for both stamps.
        draft.entries.insert(at, Entry{reference, value, now, now});
      }
    }
    return {};
  });
}

// Returns copies in sorted order, from memory as get does.
std::expected<std::vector<std::string>, SecretStoreError> EncryptedFileStore::list() const {
  if (state_->broken) return std::unexpected(*state_->broken);
  std::vector<std::string> references;
  references.reserve(state_->entries.size());
  for (const Entry& entry : state_->entries) references.emplace_back(entry.reference);
  return references;
}

std::expected<void, SecretStoreError> EncryptedFileStore::remove(std::string_view reference) {
  if (auto checked = check_reference(reference); !checked) return checked;
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    auto at = find_entry(draft.entries, reference);
    // The end must be tested first, as it cannot be dereferenced. An unknown reference fails the
    // change, and so nothing is written.
    if (at == draft.entries.end() || at->reference != reference) {
      return std::unexpected(missing(reference, state_->path));
    }
    draft.entries.erase(at);
    return {};
  });
}

std::expected<void, SecretStoreError> EncryptedFileStore::rekey(const KeySource& new_key) {
  if (state_->broken) return std::unexpected(*state_->broken);
  // The derivation runs before write takes the lock, so other writers do not wait for Argon2id.
  auto kek = kek_for_new_slot(*state_, new_key);
  if (!kek) return std::unexpected(kek.error());
  // A new data key, so that whoever kept the old key (or the data key it unwraps, from an old
  // copy of the file) opens nothing written from now on.
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    draft.data_key = keys::new_data_key();
    // The single new slot replaces the whole list: all other passphrases and key files stop
    // opening the file and must be added again. The wrap uses `kek`, so it has to come before the
    // move below.
    draft.slots = {keys::wrap(*draft.data_key, *kek)};
    draft.kek = std::move(*kek);
    return {};
  });
}

std::expected<void, SecretStoreError> EncryptedFileStore::add_key(const KeySource& other_key) {
  if (state_->broken) return std::unexpected(*state_->broken);
  // Checked before Argon2id runs for the new slot, and again on the slots re-read under the lock.
  const Argon2Cost cost =
      other_key.kind() == KeySource::Kind::Passphrase ? state_->options.cost : Argon2Cost{};
  // This first test uses the slots last read, which may be out of date; it only avoids a pointless
  // derivation.
  if (auto refused = refuse_another_slot(*state_, state_->header.slots, cost); !refused) {
    return refused;
  }
  auto kek = kek_for_new_slot(*state_, other_key);
  if (!kek) return std::unexpected(kek.error());
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    // The deciding test: another process may have added a slot since the first one.
    if (auto refused = refuse_another_slot(*state_, draft.slots, kek->cost); !refused) {
      return refused;
    }
    // Wraps the data key that write has just confirmed against the file, so existing slots and the
    // new one open the same key.
    draft.slots.push_back(keys::wrap(state_->data_key, *kek));
    return {};
  });
}

// `index` counts from 0 in the slot list as re-read under the lock, while the message counts from
// 1: index 2 is reported as slot 3. The data key stays the same, so this store works on even if
// its own slot is the one removed.
std::expected<void, SecretStoreError> EncryptedFileStore::remove_key(std::size_t index) {
  if (state_->broken) return std::unexpected(*state_->broken);
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    if (index >= draft.slots.size()) {
      return fail(SecretStoreErrorKind::WriteFailed,
                  quoted(state_->path) + " has no key slot " + std::to_string(index + 1));
    }
    // With no slot left, the data key could not be recovered once the running stores had closed.
    if (draft.slots.size() == 1) {
      return fail(SecretStoreErrorKind::WriteFailed, "refusing to remove the last key slot of " +
                                                         quoted(state_->path) +
                                                         ": nothing would open it");
    }
    draft.slots.erase(draft.slots.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  });
}

// Takes in what other processes have written, with no lock, as open does. On failure the earlier
// contents stay in memory, and remain readable unless stick has marked the store broken.
std::expected<void, SecretStoreError> EncryptedFileStore::refresh() {
  if (state_->broken) return std::unexpected(*state_->broken);
  auto bytes = read_store_file(state_->path);
  if (!bytes) return stick(*state_, bytes.error());
  if (auto taken = take_in(*state_, *bytes, nullptr); !taken) {
    return stick(*state_, taken.error());
  }
  return {};
}

std::expected<FileSummary, SecretStoreError> EncryptedFileStore::summary() const {
  if (state_->broken) return std::unexpected(*state_->broken);
  FileSummary summary{kFormatVersion,
                      state_->header.generation,
                      state_->entries.size(),
                      state_->header.slots.size(),
                      {}};
  for (const Slot& slot : state_->header.slots) {
    // Only the slots that the kept key-encryption key fits are tried: no Argon2id runs here.
    const bool opens =
        state_->kek && state_->kek->fits(slot) && keys::unwrap(slot, *state_->kek).has_value();
    // `opens` tells whether the key this store holds really unwraps the slot, not merely whether
    // the kinds match.
    summary.slots.push_back(SlotSummary{
        slot.kind == SlotKind::Passphrase ? KeySource::Kind::Passphrase : KeySource::Kind::KeyFile,
        slot.cost, opens});
  }
  return summary;
}

// The reference points into the store's state, so it must not outlive the store.
const std::filesystem::path& EncryptedFileStore::path() const noexcept {
  return state_->path;
}

std::ostream& operator<<(std::ostream& out, const SlotSummary& slot) {
  service::detail::DebugStruct(out, "SlotSummary")
      .field("kind", slot.kind)
      .field("cost", slot.cost)
      .field("opened_by_this_key", slot.opened_by_this_key);
  return out;
}

std::ostream& operator<<(std::ostream& out, const FileSummary& summary) {
  service::detail::DebugStruct(out, "FileSummary")
      .field("format_version", summary.format_version)
      .field("generation", summary.generation)
      .field("entries", summary.entries)
      .field("key_slots", summary.key_slots)
      .field("slots", summary.slots.size());
  return out;
}

// Prints the path, counts and the broken flag, but no reference or value, so that a logged store
// does not reveal its secrets.
std::ostream& operator<<(std::ostream& out, const EncryptedFileStore& store) {
  // u8string gives char8_t text, which is copied into a plain string for printing.
  const std::u8string path = store.state_->path.u8string();
  service::detail::DebugStruct(out, "EncryptedFileStore")
      .field("path", std::string(path.begin(), path.end()))
      .field("generation", store.state_->header.generation)
      .field("entries", store.state_->entries.size())
      .field("broken", store.state_->broken.has_value());
  return out;
}

}  // namespace service::security::encrypted_file_store
