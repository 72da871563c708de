/*
 * Keeps named secrets in one encrypted file that several processes may share. A random data key
 * seals the body, and each key slot in the header holds that data key wrapped under a key derived
 * from a passphrase or a 32-byte key. Reads come from the decrypted copy in State. Changes go
 * through write(), which takes the lock, re-reads the file, edits a Draft, seals it, replaces the
 * file and takes the result in. take_in() is where file bytes become state; a Corrupt or
 * BackendUnavailable failure around it sticks, and later reads and writes return it.
 */
#include "service/security/encrypted_file_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "debug_format.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace service::security::encrypted_file_store {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------------------------
// The format (version 1; the README gives it field by field). Integers are little-endian.

constexpr std::array<unsigned char, 8> kMagic{'S', 'V', 'S', 'E', 'C', 'R', 'E', 'T'};
// The sum is 8 + 2 + 2 + 8 + 2. With one slot the whole header is 22 + 108 + 24 = 154 bytes, the
// last 24 being the body's nonce.
constexpr std::size_t kFixedHeader = 22;  // magic, version, flags, generation, slot count
constexpr std::size_t kSlotBytes = 108;
constexpr std::size_t kSlotFieldsBytes = 36;  // kind, reserved, operations, memory, salt
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
// The data key is stored as ciphertext with its authentication tag behind it: 32 + 16 = 48 bytes.
constexpr std::size_t kWrappedBytes = kKeyBytes + kTagBytes;
// This also bounds the work of an open, since a passphrase may need one Argon2id run for each
// passphrase slot until one opens.
constexpr std::size_t kMaxSlots = 16;
// Bounds on what a file may ask of Argon2id: a changed file must not make an open run for hours
// or take all memory. libsodium's strongest named level (sensitive) is 4 passes over 1 GiB.
constexpr std::uint64_t kMaxOperations = 16;
constexpr std::uint64_t kMaxMemoryBytes = crypto_pwhash_MEMLIMIT_SENSITIVE;
// A file larger than this is not one this store wrote.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;
// The context of the key-file slot's key derivation: a key file's bytes never serve as a key
// directly, so the same file could key something else without the two meeting.
constexpr char kKeyFileContext[crypto_kdf_CONTEXTBYTES + 1] = "svsecrkf";

// The numbers are stored as the first byte of a slot, so changing one would make existing files
// unreadable. A raw key has no kind of its own: usable_key() maps it to KeyFile.
enum class SlotKind : unsigned char { Passphrase = 1, KeyFile = 2 };

// These tie the layout constants to the library's sizes: 1 + 3 + 8 + 8 + 16 = 36 for the fields
// and 36 + 24 + 48 = 108 for a slot. parse_file() computes its offsets from them, so a mismatch
// has to stop the build.
static_assert(kSlotFieldsBytes == 1 + 3 + 8 + 8 + kSaltBytes);
static_assert(kSlotBytes == kSlotFieldsBytes + kNonceBytes + kWrappedBytes);
static_assert(sizeof(kKeyFileContext) == crypto_kdf_CONTEXTBYTES + 1);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);

// sodium_init() returns 0 the first time, 1 when the library is already set up and a negative
// number on failure. The static makes it run once here even when threads race. It has to succeed
// before guarded memory or random bytes are asked for, so the entry points test it first.
bool sodium_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Low byte first whatever the machine's own order: 513 is 0x0201 and goes out as 01 02.
void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xff));
  out.push_back(static_cast<unsigned char>(value >> 8));
}
void put_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<unsigned char>((value >> shift) & 0xff));
  }
}
// Starts from the last byte, the most significant, and shifts each earlier one in below it: 01 02
// gives 2, then 2 * 256 + 1 = 513. The count may be at most 8, and the caller must have checked
// that the bytes exist.
std::uint64_t get_le(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// ---------------------------------------------------------------------------------------------
// Guarded memory: pages of their own, fenced by guard pages, kept out of swap where the system
// allows, and wiped when freed.

class Guarded {
 public:
  // A default-made region owns nothing. State relies on this: an empty data_key means that no file
  // has been taken in yet.
  Guarded() = default;
  explicit Guarded(std::size_t size) : size_(size) {
    // sodium_malloc(0) may hand back null; one spare byte keeps every region a real one.
    data_ = static_cast<unsigned char*>(sodium_malloc(size == 0 ? 1 : size));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  // The source is left with null, so that one object frees the region. The memory itself stays
  // where it is, and views into it remain valid, which take_in() needs for its entries.
  Guarded(Guarded&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Guarded& operator=(Guarded&& other) noexcept {
    // Without this test a self-move would free the region and lose its contents.
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() { release(); }

  [[nodiscard]] unsigned char* data() noexcept { return data_; }
  [[nodiscard]] const unsigned char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Tests the pointer, not the size: Guarded(0) holds a real region and is not empty, though its
  // size() is 0.
  [[nodiscard]] bool empty() const noexcept { return data_ == nullptr; }

  // The three calls below change the protection of the region's pages. An access that the current
  // protection forbids ends the process with a memory fault, so each use has to come after the
  // matching call.
  void read_only() noexcept {
    if (data_ != nullptr) (void)sodium_mprotect_readonly(data_);
  }
  void no_access() noexcept {
    if (data_ != nullptr) (void)sodium_mprotect_noaccess(data_);
  }
  void read_write() noexcept {
    if (data_ != nullptr) (void)sodium_mprotect_readwrite(data_);
  }

 private:
  void release() noexcept {
    // sodium_free makes the pages writable again by itself, so a region may be freed while
    // no_access() is in force.
    if (data_ != nullptr) sodium_free(data_);  // wipes the region
    data_ = nullptr;
    size_ = 0;
  }

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Opens a key region for the length of a scope and closes it again.
class Unlocked {
 public:
  // Holds a reference, so the region must outlive this object. Two scopes over the same region
  // must not nest: the end of the inner one would close it for the outer one too.
  explicit Unlocked(Guarded& key) noexcept : key_(key) { key_.read_write(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() { key_.no_access(); }

 private:
  Guarded& key_;
};

// u8string() gives UTF-8 on every platform, but as char8_t, so the characters are copied into a
// plain string for the messages.
std::string quoted(const fs::path& path) {
  const std::u8string text = path.u8string();
  return "\"" + std::string(text.begin(), text.end()) + "\"";
}

SecretStoreError error(SecretStoreErrorKind kind, std::string message) {
  return SecretStoreError{kind, std::move(message)};
}
std::unexpected<SecretStoreError> fail(SecretStoreErrorKind kind, std::string message) {
  return std::unexpected(error(kind, std::move(message)));
}

std::string system_message(int code) {
  return std::system_category().message(code);
}

// ---------------------------------------------------------------------------------------------
// Files

#ifndef _WIN32
// ssh's rule for private keys: what others may read is no secret.
std::optional<std::string> too_open(const struct stat& status) {
  // Just the nine permission bits count. Mode 0640 gives 0640 & 077 = 040, which is not zero, so
  // the file is refused; 0600 and 0400 give 0 and pass.
  const auto mode = static_cast<unsigned>(status.st_mode & 0777);
  if ((mode & 077) == 0) return std::nullopt;
  // Four digits and the terminating null fit, since the mode was masked to at most 0777.
  char octal[8];
  (void)std::snprintf(octal, sizeof octal, "%04o", mode);
  return std::string("permissions ") + octal +
         " let group or others read it; only its owner may (chmod 600)";
}
#endif

struct ReadFailure {
  bool missing = false;
  std::string message;  // already names the file
};

// The whole file, checked to be a regular file that only its owner may read.
std::expected<Bytes, ReadFailure> read_private_file(const fs::path& path, std::string_view what) {
  const std::string name = std::string(what) + " " + quoted(path);
#ifdef _WIN32
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return std::unexpected(
        ReadFailure{code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND,
                    "cannot open " + name + ": " + system_message(static_cast<int>(code))});
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) == 0 || size.QuadPart < 0 ||
      static_cast<std::uintmax_t>(size.QuadPart) > kMaxFileBytes) {
    CloseHandle(handle);
    return std::unexpected(ReadFailure{false, "cannot read " + name + ": too large or unsized"});
  }
  Bytes bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    // ReadFile takes a 32-bit length, so the request is capped at 1 GiB before the cast.
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    // A successful read of zero bytes means that the file ended before its stated size; without
    // this test the loop would not end.
    if (ReadFile(handle, bytes.data() + done, want, &got, nullptr) == 0 || got == 0) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      return std::unexpected(ReadFailure{
          false, "cannot read " + name + ": " + system_message(static_cast<int>(code))});
    }
    done += got;
  }
  CloseHandle(handle);
  return bytes;
#else
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    // Saved at once, because building the message or closing a descriptor may change errno.
    const int code = errno;
    return std::unexpected(
        ReadFailure{code == ENOENT, "cannot open " + name + ": " + system_message(code)});
  }
  struct stat status {};
  // The checks look at the open descriptor, not at the path, so they speak of the very file that
  // is read below, even if the name is given to another file meanwhile.
  if (::fstat(descriptor, &status) != 0) {
    const int code = errno;
    ::close(descriptor);
    return std::unexpected(ReadFailure{false, "cannot read " + name + ": " + system_message(code)});
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return std::unexpected(ReadFailure{false, name + " is not a regular file"});
  }
  if (auto reason = too_open(status)) {
    ::close(descriptor);
    return std::unexpected(ReadFailure{false, "refusing " + name + ": " + *reason});
  }
  // Tested before reading, so that an oversized file costs no memory, and again in the loop,
  // because a file may grow while it is read.
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxFileBytes) {
    ::close(descriptor);
    return std::unexpected(ReadFailure{false, "refusing " + name + ": larger than 1 GiB"});
  }
  Bytes bytes;
  std::array<unsigned char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(descriptor, chunk.data(), chunk.size());
    // A signal interrupted the call before it read anything, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(descriptor);
      return std::unexpected(
          ReadFailure{false, "cannot read " + name + ": " + system_message(code)});
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
    if (bytes.size() > kMaxFileBytes) {
      ::close(descriptor);
      return std::unexpected(ReadFailure{false, "refusing " + name + ": larger than 1 GiB"});
    }
  }
  ::close(descriptor);
  return bytes;
#endif
}

// Writes two digits per byte, high half first, so 8 bytes give 16 digits. That is the length
// remove_abandoned_copies() looks for.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const char byte : raw) {
    const auto value = static_cast<unsigned char>(byte);
    text += digits[value >> 4];
    text += digits[value & 0x0f];
  }
  return text;
}

// Writes `bytes` to a new file beside `path`, made exclusively and readable by its owner only,
// flushes it to the disk and renames it over `path`, then flushes the folder: after a crash at
// any moment `path` is the old file or the new one. With `exclusive`, an existing `path` is
// never replaced.
std::expected<void, std::string> write_durably(const fs::path& path,
                                               std::span<const unsigned char> bytes,
                                               bool exclusive) {
  // The copy lies in the same folder as its target, because a rename or a hard link works only
  // within one file system. The suffix is also the pattern by which remove_abandoned_copies()
  // knows these files, so the two have to change together.
  fs::path temporary = path;
  temporary += ".tmp-" + random_hex(8);
#ifdef _WIN32
  const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected("cannot create " + quoted(temporary) + ": " +
                           system_message(static_cast<int>(GetLastError())));
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    DWORD wrote = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    ok = WriteFile(handle, bytes.data() + done, want, &wrote, nullptr) != 0;
    done += wrote;
  }
  ok = ok && FlushFileBuffers(handle) != 0;
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (ok) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, which is what an
    // exclusive write asks for.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (exclusive ? 0 : MOVEFILE_REPLACE_EXISTING);
    // A reader that has the file open for a moment makes the replacement fail with a sharing
    // error; it is retried for up to a second.
    DWORD move_code = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (MoveFileExW(temporary.c_str(), path.c_str(), flags) != 0) return {};
      move_code = GetLastError();
      if (move_code != ERROR_ACCESS_DENIED && move_code != ERROR_SHARING_VIOLATION) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    DeleteFileW(temporary.c_str());
    return std::unexpected("cannot put the new file in place at " + quoted(path) + ": " +
                           system_message(static_cast<int>(move_code)));
  }
  DeleteFileW(temporary.c_str());
  return std::unexpected("cannot write " + quoted(temporary) + ": " +
                         system_message(static_cast<int>(code)));
#else
  // O_EXCL makes the call fail if the name is already taken, so an existing file is not written
  // to. Mode 0600 lets the result pass the owner-only test in read_private_file().
  const int descriptor =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    return std::unexpected("cannot create " + quoted(temporary) + ": " + system_message(errno));
  }
  int code = 0;
  std::size_t done = 0;
  // A write may accept just part of the data, so the loop goes on from done. A return of 0 is
  // turned into EIO, since repeating it might never end.
  while (code == 0 && done < bytes.size()) {
    const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) code = wrote < 0 ? errno : EIO;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  // The contents have to reach the disk before the new name does; otherwise a crash could leave
  // the final name on a file whose data was never stored.
  if (code == 0 && ::fsync(descriptor) != 0) code = errno;
  // Closing can report a write error that was held back. An error found earlier takes precedence.
  if (::close(descriptor) != 0 && code == 0) code = errno;
  if (code != 0) {
    (void)::unlink(temporary.c_str());
    return std::unexpected("cannot write " + quoted(temporary) + ": " + system_message(code));
  }
  // link() refuses an existing name where rename() would replace it.
  if (exclusive ? ::link(temporary.c_str(), path.c_str()) != 0
                : ::rename(temporary.c_str(), path.c_str()) != 0) {
    code = errno;
    (void)::unlink(temporary.c_str());
    return std::unexpected("cannot put the new file in place at " + quoted(path) + ": " +
                           system_message(code));
  }
  // link() leaves the file with two names, so the temporary one has to be removed; after rename()
  // there is nothing to remove.
  if (exclusive) (void)::unlink(temporary.c_str());
  // The name is stored in the folder, so the folder needs a flush of its own. A bare file name has
  // an empty parent path, which stands for the current folder.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int folder_descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_descriptor >= 0) {
    const int synced = ::fsync(folder_descriptor);
    code = synced != 0 ? errno : 0;
    ::close(folder_descriptor);
    // By now the file already carries its final name; an error from here concerns the flush of the
    // folder, not the contents.
    if (synced != 0) {
      return std::unexpected("cannot flush the folder of " + quoted(path) + ": " +
                             system_message(code));
    }
  }
  return {};
#endif
}

// The writers' lock: an exclusive lock on FILE.lock, held from the re-read to the rename. The
// lock file stays, empty: removing it would let two writers lock two different files.
class WriteLock {
 public:
  // Polls with non-blocking attempts, since a blocking call could not keep to the timeout. The
  // lock is tried before the clock is read, so a timeout of zero still makes one attempt. The
  // steady clock keeps the deadline independent of changes to the system time.
  static std::expected<WriteLock, std::string> take(const fs::path& path,
                                                    std::chrono::milliseconds timeout) {
    fs::path lock_path = path;
    lock_path += ".lock";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef _WIN32
    const HANDLE handle = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return std::unexpected("cannot open the lock file " + quoted(lock_path) + ": " +
                             system_message(static_cast<int>(GetLastError())));
    }
    for (;;) {
      OVERLAPPED overlapped{};
      // Locks one byte at offset 0. The range may lie beyond the end of the file, so the lock file
      // can stay empty.
      if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &overlapped) != 0) {
        return WriteLock(handle);
      }
      const DWORD code = GetLastError();
      if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
        CloseHandle(handle);
        return std::unexpected("cannot lock " + quoted(lock_path) + ": " +
                               system_message(static_cast<int>(code)));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        CloseHandle(handle);
        return std::unexpected(timeout_message(lock_path, timeout));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#else
    const int descriptor = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      return std::unexpected("cannot open the lock file " + quoted(lock_path) + ": " +
                             system_message(errno));
    }
    for (;;) {
      // The lock belongs to this opening of the file, not to the process, so two stores within one
      // process exclude each other as well.
      if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return WriteLock(descriptor);
      const int code = errno;
      if (code != EWOULDBLOCK && code != EINTR) {
        ::close(descriptor);
        return std::unexpected("cannot lock " + quoted(lock_path) + ": " + system_message(code));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(descriptor);
        return std::unexpected(timeout_message(lock_path, timeout));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
#endif
  }

  // The source gets kNone, so its destructor does not release the lock that has moved on.
  WriteLock(WriteLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  WriteLock& operator=(WriteLock&&) = delete;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    if (handle_ == kNone) return;
#ifdef _WIN32
    OVERLAPPED overlapped{};
    UnlockFileEx(handle_, 0, 1, 0, &overlapped);
    CloseHandle(handle_);
#else
    ::close(handle_);  // releases the flock
#endif
  }

 private:
#ifdef _WIN32
  using Handle = HANDLE;
  static inline const Handle kNone = INVALID_HANDLE_VALUE;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit WriteLock(Handle handle) noexcept : handle_(handle) {}

  static std::string timeout_message(const fs::path& lock_path, std::chrono::milliseconds timeout) {
    return "another writer held the lock " + quoted(lock_path) + " for longer than " +
           std::to_string(timeout.count()) + " ms";
  }

  Handle handle_;
};

// ---------------------------------------------------------------------------------------------
// The header

struct Slot {
  SlotKind kind = SlotKind::KeyFile;
  Argon2Cost cost{};  // zero in a key-file slot
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kNonceBytes> nonce{};
  // The data key sealed under one key-encryption key. The slots of a file wrap the same data key,
  // so opening any one of them is enough to read the body.
  std::array<unsigned char, kWrappedBytes> wrapped{};

  // The slot's own fields, which its wrapping authenticates: a changed cost or salt does not
  // open, even where Argon2id would round it to the same work.
  [[nodiscard]] Bytes associated_data() const {
    // wrap() and unwrap() have to arrive at the same 46 bytes, 10 for magic and version and 36 for
    // the fields, or the slot does not open.
    Bytes bytes(kMagic.begin(), kMagic.end());
    put_u16(bytes, kFormatVersion);
    append_fields(bytes);
    return bytes;
  }
  // Writes the fields in the order in which parse_file() reads them. The file and the associated
  // data both come from here, so they cannot drift apart.
  void append_fields(Bytes& out) const {
    out.push_back(static_cast<unsigned char>(kind));
    out.insert(out.end(), 3, 0);
    put_u64(out, cost.operations);
    put_u64(out, static_cast<std::uint64_t>(cost.memory_bytes));
    out.insert(out.end(), salt.begin(), salt.end());
  }
};

struct Header {
  // Counts the writes: create() seals generation 1 and each write() adds one. take_in() compares
  // it to notice a file older than the one already read.
  std::uint64_t generation = 0;
  std::vector<Slot> slots;
  std::array<unsigned char, kNonceBytes> body_nonce{};

  // The inverse of parse_file(). The body nonce comes last, so the sealed body starts right where
  // these bytes end, and the whole result serves as the body's associated data.
  [[nodiscard]] Bytes encode() const {
    Bytes bytes(kMagic.begin(), kMagic.end());
    put_u16(bytes, kFormatVersion);
    put_u16(bytes, 0);
    put_u64(bytes, generation);
    put_u16(bytes, static_cast<std::uint16_t>(slots.size()));
    for (const Slot& slot : slots) {
      slot.append_fields(bytes);
      bytes.insert(bytes.end(), slot.nonce.begin(), slot.nonce.end());
      bytes.insert(bytes.end(), slot.wrapped.begin(), slot.wrapped.end());
    }
    bytes.insert(bytes.end(), body_nonce.begin(), body_nonce.end());
    return bytes;
  }
};

struct ParsedFile {
  Header header;
  std::size_t header_bytes = 0;  // the associated data of the body: everything before it
};

std::expected<ParsedFile, SecretStoreError> parse_file(std::span<const unsigned char> file,
                                                       const fs::path& path) {
  const auto corrupt = [&](std::string_view why) {
    return fail(SecretStoreErrorKind::Corrupt, quoted(path) + " " + std::string(why));
  };
  // The size is tested first, so that the comparison does not read past the end of a short or
  // empty file.
  if (file.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return corrupt("is not a secrets file");
  }
  // Checks only the form of the header; nothing is authenticated at this stage. Each length is
  // therefore tested before the bytes behind it are touched, and the Argon2id cost is bounded
  // before derive_kek() acts on it.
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
  // With two slots this is 22 + 2 * 108 + 24 = 262, so such a file needs at least 278 bytes to
  // hold the body's tag as well. open_body() relies on this test when it subtracts the two sizes.
  parsed.header_bytes = kFixedHeader + slot_count * kSlotBytes + kNonceBytes;
  if (file.size() < parsed.header_bytes + kTagBytes) return corrupt("is cut short");
  for (std::size_t index = 0; index < slot_count; ++index) {
    // Offsets within a slot: kind 0, reserved 1, operations 4, memory 12, salt 20, nonce 36,
    // wrapped key 60. The second slot starts at 22 + 108 = 130.
    const unsigned char* at = &file[kFixedHeader + index * kSlotBytes];
    Slot slot;
    // The byte is checked before the cast, so a Slot never carries a kind without a name.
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
      // Argon2 counts memory in KiB, so a figure that is not a multiple of 1024 would be rounded
      // down and two different figures would mean the same work.
      if (operations < crypto_pwhash_OPSLIMIT_MIN || operations > kMaxOperations ||
          memory < crypto_pwhash_MEMLIMIT_MIN || memory > kMaxMemoryBytes || memory % 1024 != 0) {
        return corrupt("has a passphrase slot with an Argon2id cost out of bounds (" +
                       std::to_string(operations) + " passes over " + std::to_string(memory) +
                       " bytes)");
      }
      slot.cost = Argon2Cost{operations, static_cast<std::size_t>(memory)};
    } else if (operations != 0 || memory != 0 ||
               std::any_of(slot.salt.begin(), slot.salt.end(), [](auto b) { return b != 0; })) {
      // These fields have no meaning for a key file and wrap() leaves them zero, so other values
      // show that the slot was not written by this code.
      return corrupt("has a malformed key-file slot");
    }
    parsed.header.slots.push_back(slot);
  }
  std::copy_n(&file[parsed.header_bytes - kNonceBytes], kNonceBytes,
              parsed.header.body_nonce.begin());
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// The body: a count, then per entry (sorted by reference, each once) the reference, the value,
// and the times it was created and last set, in seconds since 1970.

struct Entry {
  // Both views point into memory owned elsewhere: the decrypted body after parsing, or the
  // caller's strings while set_many() edits a draft. An Entry must not outlive that memory.
  std::string_view reference;
  std::string_view value;
  std::int64_t created = 0;
  std::int64_t updated = 0;
};

constexpr std::size_t kEntryFixedBytes = 4 + 4 + 8 + 8;

// Accepts exactly the form that encode_body() writes and gives nullopt for anything else. The
// result holds views into the body, so the region has to live as long as the entries do.
std::optional<std::vector<Entry>> parse_body(std::span<const unsigned char> body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint64_t count = get_le(body.data(), 4);
  std::size_t at = 4;
  std::vector<Entry> entries;
  // An entry takes at least 24 bytes, so a body of 100 bytes has room for (100 - 4) / 24 = 4 and a
  // count of 5 is refused. This keeps reserve() from asking for memory on the word of a bad count.
  if (count > (body.size() - at) / kEntryFixedBytes) return std::nullopt;
  entries.reserve(static_cast<std::size_t>(count));
  // Reads one length and the text behind it and moves the position past both. The position never
  // exceeds the body's size, so these subtractions cannot wrap round, as adding a length to the
  // position might.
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
    // Strictly ascending order rules out duplicates as well, and find_entry() depends on it for
    // its binary search.
    if (!entries.empty() && !(entries.back().reference < entry.reference)) return std::nullopt;
    entries.push_back(entry);
  }
  // Bytes left over after the last entry are refused too.
  if (at != body.size()) return std::nullopt;
  return entries;
}

// The size is worked out in full first, because the writes below run forward without a bounds
// check. One entry with reference "db" and value "pw1" takes 24 + 2 + 3 = 29 bytes, and the body 4
// + 29 = 33. The plaintext goes straight into guarded memory, which is wiped when the result is
// dropped.
Guarded encode_body(const std::vector<Entry>& entries) {
  std::size_t size = 4;
  for (const Entry& entry : entries) {
    size += kEntryFixedBytes + entry.reference.size() + entry.value.size();
  }
  Guarded body(size);
  unsigned char* at = body.data();
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
  };
  const auto put_text = [&](std::string_view text) {
    put(text.size(), 4);
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(entries.size(), 4);
  for (const Entry& entry : entries) {
    put_text(entry.reference);
    put_text(entry.value);
    // The conversion to unsigned is undone in parse_body(), so a time before 1970, which is
    // negative, also comes back unchanged.
    put(static_cast<std::uint64_t>(entry.created), 8);
    put(static_cast<std::uint64_t>(entry.updated), 8);
  }
  return body;
}

// This is wall-clock time: if the system clock is set back, an entry can have an updated time
// before its created time. Nothing here sorts or compares by these times.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The longest value or reference a body can hold: its lengths are 32-bit.
constexpr std::size_t kMaxTextBytes = 0xffffffffu;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Argon2Cost

Argon2Cost Argon2Cost::minimum() noexcept {
  // These are the lower bounds that parse_file() and new_kek() enforce, so this cost is just
  // accepted.
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}
Argon2Cost Argon2Cost::interactive() noexcept {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}
Argon2Cost Argon2Cost::moderate() noexcept {
  return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}
Argon2Cost Argon2Cost::sensitive() noexcept {
  // The memory figure equals kMaxMemoryBytes. The bounds checks refuse only larger figures, so it
  // still passes.
  return {crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE};
}

std::ostream& operator<<(std::ostream& out, const Argon2Cost& cost) {
  detail::DebugStruct(out, "Argon2Cost")
      .field("operations", cost.operations)
      .field("memory_bytes", cost.memory_bytes);
  return out;
}

// ---------------------------------------------------------------------------------------------
// KeySource

struct KeySource::Secret {
  // The passphrase or the raw key. A key-file source has no Secret at all, just a path.
  Guarded bytes;
};

KeySource::KeySource(Kind kind, std::filesystem::path path, std::unique_ptr<Secret> secret) noexcept
    : kind_(kind), path_(std::move(path)), secret_(std::move(secret)) {}
// Defaulted at this point, where Secret is complete, because destroying or replacing the
// unique_ptr needs the full type.
KeySource::KeySource(KeySource&&) noexcept = default;
KeySource& KeySource::operator=(KeySource&&) noexcept = default;
KeySource::~KeySource() = default;

namespace {
// Gives null when libsodium is not available. The factories below cannot report an error, so
// usable_key() turns a null secret into a locked error later. A size of 0 is accepted here and
// refused there.
std::unique_ptr<KeySource::Secret> guarded_copy(const void* data, std::size_t size) {
  if (!sodium_ready()) return nullptr;
  auto secret = std::make_unique<KeySource::Secret>(KeySource::Secret{Guarded(size)});
  if (size != 0) std::memcpy(secret->bytes.data(), data, size);
  // Read-only, never closed: a source may open stores on several threads at once.
  secret->bytes.read_only();
  return secret;
}
}  // namespace

KeySource KeySource::passphrase(std::string_view text) {
  return KeySource(Kind::Passphrase, {}, guarded_copy(text.data(), text.size()));
}
// Stores just the path. The file is read when the key is put to use, so a missing or unfit file
// shows up in open(), create(), rekey() or add_key().
KeySource KeySource::key_file(std::filesystem::path path) {
  return KeySource(Kind::KeyFile, std::move(path), nullptr);
}
// The length is not tested here; usable_key() refuses a key that is not 32 bytes long.
KeySource KeySource::raw_key(std::span<const std::byte> key) {
  return KeySource(Kind::RawKey, {}, guarded_copy(key.data(), key.size()));
}

std::ostream& operator<<(std::ostream& out, KeySource::Kind kind) {
  switch (kind) {
    case KeySource::Kind::Passphrase: return out << "Passphrase";
    case KeySource::Kind::KeyFile: return out << "KeyFile";
    case KeySource::Kind::RawKey: return out << "RawKey";
  }
  // Reached for a number outside the enumeration, which a cast can produce.
  return out << "KeySource::Kind(" << static_cast<int>(kind) << ')';
}

// Prints the kind and, for a key file, the path. The secret's bytes and length are left out.
std::ostream& operator<<(std::ostream& out, const KeySource& source) {
  detail::DebugStruct debug(out, "KeySource");
  debug.field("kind", source.kind_);
  if (source.kind_ == KeySource::Kind::KeyFile) {
    const std::u8string text = source.path_.u8string();
    debug.field("path", std::string(text.begin(), text.end()));
  }
  return out;
}

// The file holds kKeyBytes random bytes and nothing else, the exact size usable_key() asks for.
// The write is exclusive, because replacing an existing key file would shut its owner out of the
// stores that depend on it.
std::expected<void, SecretStoreError> create_key_file(const std::filesystem::path& path) {
  if (!sodium_ready()) {
    return fail(SecretStoreErrorKind::WriteFailed, "libsodium could not be initialised");
  }
  Guarded key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  auto written = write_durably(path, std::span<const unsigned char>(key.data(), key.size()), true);
  if (!written) {
    return fail(SecretStoreErrorKind::WriteFailed,
                "cannot create key file " + quoted(path) + ": " + written.error());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The store's state

namespace {

// What the caller's key gave: a key-encryption key, for the kind of slot (and, for a
// passphrase, the salt and cost) it was derived for. Kept so that a refresh can follow a file
// whose data key changed without asking for the key again.
struct KeyEncryptionKey {
  SlotKind kind = SlotKind::KeyFile;
  Argon2Cost cost{};
  std::array<unsigned char, kSaltBytes> salt{};
  Guarded key;

  // A passphrase gives another key for each salt and cost, so a kept key can serve only a slot
  // with the same two. A key-file key does not depend on the slot, so each key-file slot is worth
  // trying.
  [[nodiscard]] bool fits(const Slot& slot) const {
    return slot.kind == kind &&
           (kind == SlotKind::KeyFile || (slot.cost == cost && slot.salt == salt));
  }
};

// The caller's key in usable form: a passphrase, or the key-file key already derived.
struct UsableKey {
  // The kind tells which of the other two is set: passphrase for Passphrase, file_key for KeyFile.
  // A borrowed passphrase requires the KeySource to outlive this object.
  SlotKind kind = SlotKind::KeyFile;
  const Guarded* passphrase = nullptr;  // borrowed from the KeySource
  Guarded file_key;                     // the derived key-file key
};

}  // namespace

// What an open store knows. header, body and entries describe one version of the file and are
// replaced together by take_in(). data_key and kek stay as they are unless a slot had to be
// opened. Both keys are kept closed with no_access() between uses.
struct EncryptedFileStore::State {
  fs::path path;
  Options options;
  std::optional<KeyEncryptionKey> kek;
  Guarded data_key;
  Header header;
  Guarded body;                // the decrypted body, read-only
  std::vector<Entry> entries;  // views into `body`, sorted by reference
  // Set by stick() and tested first by the calls that read or write secrets, which then return
  // this same error.
  std::optional<SecretStoreError> broken;
};

namespace {

using State = EncryptedFileStore::State;

// `why` names the file.
SecretStoreError locked(std::string_view why) {
  return error(SecretStoreErrorKind::BackendUnavailable, "locked: " + std::string(why));
}

// Turns the caller's key into what opens a slot. Reads a key file.
std::expected<UsableKey, SecretStoreError> usable_key(const KeySource& source,
                                                      const fs::path& path) {
  // Reduces three kinds of source to two kinds of slot. A raw key takes the same way as a key
  // file, so a store made with a key file also opens with the same 32 bytes given raw.
  UsableKey usable;
  const KeySource::Secret* secret = nullptr;
  Guarded from_file;
  switch (source.kind()) {
    case KeySource::Kind::Passphrase:
      usable.kind = SlotKind::Passphrase;
      // The secret is null if libsodium failed when the source was made. An empty passphrase is
      // refused here for opening a store and for making a new slot alike.
      if (source.secret() == nullptr || source.secret()->bytes.size() == 0) {
        return std::unexpected(locked("no passphrase given for " + quoted(path)));
      }
      usable.passphrase = &source.secret()->bytes;
      return usable;
    case KeySource::Kind::KeyFile: {
      auto bytes = read_private_file(source.path(), "key file");
      if (!bytes) {
        return std::unexpected(
            locked(bytes.error().message + " (the key of " + quoted(path) + ")"));
      }
      if (bytes->size() != kKeyBytes) {
        const std::size_t size = bytes->size();
        // The vector is not wiped when it is freed, so its contents are cleared on this path as
        // well as after the copy below.
        sodium_memzero(bytes->data(), bytes->size());
        return std::unexpected(
            locked("key file " + quoted(source.path()) + " holds " + std::to_string(size) +
                   " bytes, not a 32-byte key (the key of " + quoted(path) + ")"));
      }
      from_file = Guarded(kKeyBytes);
      std::memcpy(from_file.data(), bytes->data(), kKeyBytes);
      sodium_memzero(bytes->data(), bytes->size());
      break;
    }
    case KeySource::Kind::RawKey:
      secret = source.secret();
      if (secret == nullptr || secret->bytes.size() != kKeyBytes) {
        return std::unexpected(
            locked("the raw key given for " + quoted(path) + " is not 32 bytes"));
      }
      break;
  }
  usable.kind = SlotKind::KeyFile;
  usable.file_key = Guarded(kKeyBytes);
  // Whichever source the switch filled in; both hold 32 bytes by now, the length that the
  // derivation reads.
  const Guarded& raw = secret != nullptr ? secret->bytes : from_file;
  // The derivation has no random part: the same input yields the same key each time, which is why
  // a key-file slot needs no salt.
  crypto_kdf_derive_from_key(usable.file_key.data(), kKeyBytes, 1, kKeyFileContext, raw.data());
  usable.file_key.no_access();
  return usable;
}

// The key-encryption key for `slot` from the caller's key; Argon2id runs here for a passphrase.
std::expected<KeyEncryptionKey, SecretStoreError> derive_kek(UsableKey& usable, const Slot& slot,
                                                             const fs::path& path) {
  // The kinds of usable and slot must agree, since the passphrase pointer is null for a key-file
  // key and file_key is empty for a passphrase. take_in() skips the slots that differ, and
  // new_kek() makes its slot from the key's own kind.
  KeyEncryptionKey kek;
  kek.kind = slot.kind;
  kek.key = Guarded(kKeyBytes);
  // Copied, so that the result owns its key and usable can still serve further slots. file_key is
  // opened just for the copy.
  if (slot.kind == SlotKind::KeyFile) {
    usable.file_key.read_only();
    std::memcpy(kek.key.data(), usable.file_key.data(), kKeyBytes);
    usable.file_key.no_access();
  } else {
    kek.cost = slot.cost;
    kek.salt = slot.salt;
    const Guarded& passphrase = *usable.passphrase;
    const int result =
        crypto_pwhash(kek.key.data(), kKeyBytes, reinterpret_cast<const char*>(passphrase.data()),
                      passphrase.size(), slot.salt.data(), slot.cost.operations,
                      slot.cost.memory_bytes, crypto_pwhash_ALG_ARGON2ID13);
    // A run that fails says nothing about the passphrase, so it is reported as an error of its own
    // and not as a slot that did not open.
    if (result != 0) {
      return std::unexpected(
          error(SecretStoreErrorKind::BackendUnavailable,
                "locked: Argon2id could not run (out of memory?) for " + quoted(path)));
    }
  }
  kek.key.no_access();
  return kek;
}

// The data key that `slot` wraps, when `kek` opens it.
std::optional<Guarded> unwrap(const Slot& slot, KeyEncryptionKey& kek) {
  // A wrong key and a changed slot look alike here: the tag does not match and the result is
  // nullopt. The caller then goes on to the next slot.
  Guarded data_key(kKeyBytes);
  const Bytes ad = slot.associated_data();
  unsigned long long length = 0;
  Unlocked open_kek(kek.key);
  const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
      data_key.data(), &length, nullptr, slot.wrapped.data(), slot.wrapped.size(), ad.data(),
      ad.size(), slot.nonce.data(), kek.key.data());
  if (result != 0 || length != kKeyBytes) return std::nullopt;
  data_key.no_access();
  return data_key;
}

Slot wrap(Guarded& data_key, KeyEncryptionKey& kek) {
  Slot slot;
  slot.kind = kek.kind;
  // Cost and salt have to be in place before associated_data() is called below, because unwrap()
  // rebuilds those bytes from the finished slot.
  if (kek.kind == SlotKind::Passphrase) {
    slot.cost = kek.cost;
    slot.salt = kek.salt;
  }
  // A nonce must not serve twice under one key, and a key-encryption key may wrap more than once.
  // At 24 bytes, random nonces do not repeat in practice.
  randombytes_buf(slot.nonce.data(), slot.nonce.size());
  const Bytes ad = slot.associated_data();
  unsigned long long length = 0;
  Unlocked open_kek(kek.key);
  Unlocked open_data(data_key);
  crypto_aead_xchacha20poly1305_ietf_encrypt(slot.wrapped.data(), &length, data_key.data(),
                                             kKeyBytes, ad.data(), ad.size(), nullptr,
                                             slot.nonce.data(), kek.key.data());
  return slot;
}

// A key-encryption key for a new slot of `source`: a fresh salt for a passphrase.
std::expected<KeyEncryptionKey, SecretStoreError> new_kek(const KeySource& source,
                                                          const Options& options,
                                                          const fs::path& path) {
  auto usable = usable_key(source, path);
  if (!usable) return std::unexpected(usable.error());
  // A template, not yet a real slot: it carries the kind, cost and salt into derive_kek(), which
  // copies them into the key, and wrap() later writes them from there.
  Slot model;
  model.kind = usable->kind;
  if (model.kind == SlotKind::Passphrase) {
    const Argon2Cost cost = options.cost;
    // The same bounds as in parse_file(), so that a slot made with this cost can be read back.
    if (cost.operations < crypto_pwhash_OPSLIMIT_MIN || cost.operations > kMaxOperations ||
        cost.memory_bytes < crypto_pwhash_MEMLIMIT_MIN || cost.memory_bytes > kMaxMemoryBytes ||
        cost.memory_bytes % 1024 != 0) {
      return fail(SecretStoreErrorKind::WriteFailed,
                  "the Argon2id cost asked for is out of bounds for " + quoted(path));
    }
    model.cost = cost;
    randombytes_buf(model.salt.data(), model.salt.size());
  }
  return derive_kek(*usable, model, path);
}

// Decrypts a body under `data_key`; nullopt when it does not authenticate.
std::optional<Guarded> open_body(std::span<const unsigned char> file, std::size_t header_bytes,
                                 const Header& header, Guarded& data_key) {
  // parse_file() has made sure that at least a tag follows the header, so neither subtraction
  // wraps. header_bytes has to be the figure it gave for this same file.
  const std::size_t sealed = file.size() - header_bytes;
  Guarded body(sealed - kTagBytes);
  unsigned long long length = 0;
  Unlocked open_data(data_key);
  // The header goes in as associated data just as it stands in the file, so a change to a slot,
  // the generation or the nonce makes the body fail as much as a change to the body itself.
  const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
      body.data(), &length, nullptr, file.data() + header_bytes, sealed, file.data(), header_bytes,
      header.body_nonce.data(), data_key.data());
  if (result != 0) return std::nullopt;
  return body;
}

// Takes in the file's bytes: the slots are opened with `usable` (at open) or with the key the
// store already holds, the body is authenticated and decrypted, and the store's state replaced.
// Nothing changes when any step fails.
std::expected<void, SecretStoreError> take_in(State& state, std::span<const unsigned char> file,
                                              UsableKey* usable) {
  auto parsed = parse_file(file, state.path);
  if (!parsed) return std::unexpected(parsed.error());
  const Header& header = parsed->header;
  // An equal generation passes, because a re-read often finds the file unchanged: a store at 7
  // refuses 6 and accepts 7 or 8. Before the first data key there is nothing to compare with.
  if (!state.data_key.empty() && header.generation < state.header.generation) {
    return fail(SecretStoreErrorKind::Corrupt,
                quoted(state.path) +
                    " is older than the copy this store already read (generation " +
                    std::to_string(header.generation) + " after " +
                    std::to_string(state.header.generation) + "): it was rolled back or replaced");
  }
  std::optional<Guarded> body;
  std::optional<Guarded> new_data_key;
  std::optional<KeyEncryptionKey> new_kek_found;
  // The usual case for a refresh or a write: the data key still fits and no slot has to be opened.
  // It also lets create() and rekey() take in their own new file without going through its slots.
  if (!state.data_key.empty()) {
    body = open_body(file, parsed->header_bytes, header, state.data_key);
  }
  if (!body) {
    // Open the slots: with the key the store keeps, or with the caller's key at open.
    bool any_slot_for_key = false;
    for (const Slot& slot : header.slots) {
      if (usable != nullptr) {
        if (slot.kind != usable->kind) continue;
        any_slot_for_key = true;
        // For a passphrase this is a full Argon2id run, repeated for each passphrase slot until
        // one opens.
        auto kek = derive_kek(*usable, slot, state.path);
        if (!kek) return std::unexpected(kek.error());
        if (auto opened = unwrap(slot, *kek)) {
          new_data_key = std::move(*opened);
          new_kek_found = std::move(*kek);
          break;
        }
      } else if (state.kek && state.kek->fits(slot)) {
        // The store keeps the derived key, not the passphrase, so a slot with another salt or cost
        // cannot even be tried and is passed over.
        any_slot_for_key = true;
        if (auto opened = unwrap(slot, *state.kek)) {
          new_data_key = std::move(*opened);
          break;
        }
      }
    }
    if (!new_data_key) {
      if (usable == nullptr) {
        return std::unexpected(locked("the key this store was opened with no longer opens " +
                                      quoted(state.path) + " (re-keyed by another process?)"));
      }
      // A raw key is called a key file here too, because usable_key() gives both the same kind.
      const std::string_view what =
          usable->kind == SlotKind::Passphrase ? "passphrase" : "key file";
      if (!any_slot_for_key) {
        return std::unexpected(
            locked("no key slot for a " + std::string(what) + " in " + quoted(state.path)));
      }
      return std::unexpected(
          locked("the " + std::string(what) + " opens no key slot of " + quoted(state.path)));
    }
    body = open_body(file, parsed->header_bytes, header, *new_data_key);
    // A slot that opened has proved the key, so a body that still fails points to the file. That
    // makes it Corrupt and not locked.
    if (!body) {
      return fail(SecretStoreErrorKind::Corrupt,
                  quoted(state.path) + " fails authentication: it was changed or damaged");
    }
  }
  // The views point into the region that body owns. Moving a Guarded hands over the same memory,
  // so they are still valid once both have been moved into the state.
  auto entries = parse_body(std::span<const unsigned char>(body->data(), body->size()));
  if (!entries) {
    return fail(SecretStoreErrorKind::Corrupt,
                quoted(state.path) + " holds a malformed list of entries");
  }
  body->read_only();
  // This frees the former region, so views taken from the earlier entries, a Draft's among them,
  // must not be used from here on.
  state.body = std::move(*body);
  state.entries = std::move(*entries);
  state.header = parsed->header;
  if (new_data_key) state.data_key = std::move(*new_data_key);
  if (new_kek_found) state.kek = std::move(*new_kek_found);
  return {};
}

std::expected<Bytes, SecretStoreError> read_store_file(const fs::path& path) {
  // Any failure, a missing file included, becomes BackendUnavailable, which stick() makes lasting
  // when it happens in write() or refresh().
  auto bytes = read_private_file(path, "secrets file");
  if (!bytes) return fail(SecretStoreErrorKind::BackendUnavailable, bytes.error().message);
  return std::move(*bytes);
}

// Seals `entries` under the data key behind a new header (generation raised, a fresh nonce,
// `slots`) and writes the file durably.
std::expected<Bytes, SecretStoreError> seal(State& state, const std::vector<Entry>& entries,
                                            std::vector<Slot> slots, std::uint64_t generation) {
  // Builds the file in memory and returns its bytes; create() and write() pass them to
  // write_durably() themselves.
  Header header;
  header.generation = generation;
  header.slots = std::move(slots);
  // Drawn anew for each seal, because the data key stays the same from write to write and must not
  // meet the same nonce twice.
  randombytes_buf(header.body_nonce.data(), header.body_nonce.size());
  Bytes file = header.encode();
  const std::size_t header_bytes = file.size();
  Guarded body = encode_body(entries);
  // Makes room for the ciphertext, which is as long as the body, and the tag. The header is
  // authenticated where it lies at the front of this buffer. The pointers below are taken after
  // this call, since it may move the buffer.
  file.resize(header_bytes + body.size() + kTagBytes);
  unsigned long long length = 0;
  Unlocked open_data(state.data_key);
  crypto_aead_xchacha20poly1305_ietf_encrypt(file.data() + header_bytes, &length, body.data(),
                                             body.size(), file.data(), header_bytes, nullptr,
                                             header.body_nonce.data(), state.data_key.data());
  return file;
}

// What a write does to the entries and slots it re-read under the lock.
struct Draft {
  // The entries still view the state's body or the caller's strings, so both have to stay alive
  // until seal() has copied from them.
  std::vector<Entry> entries;
  std::vector<Slot> slots;
};

using Change = std::function<std::expected<void, SecretStoreError>(Draft&)>;

// These two kinds mean that the store can no longer stand by its copy of the file, so the error is
// kept and nothing here clears it. Other kinds pass through and leave the store usable.
std::expected<void, SecretStoreError> stick(State& state, SecretStoreError failure) {
  if (failure.kind == SecretStoreErrorKind::Corrupt ||
      failure.kind == SecretStoreErrorKind::BackendUnavailable) {
    state.broken = failure;
  }
  return std::unexpected(std::move(failure));
}

// Removes the copies that writers killed midway left beside the file. Only under the lock: a
// writer holds it for as long as its copy exists, so every copy found then is abandoned.
void remove_abandoned_copies(const fs::path& path) {
  const std::u8string prefix = path.filename().u8string() + u8".tmp-";
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  // The forms that take an error_code are used because a failed clean-up should not stop the write
  // that follows.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::u8string name = entry->path().filename().u8string();
    // For a store named "a" this matches "a.tmp-" and exactly 16 more characters, the names that
    // write_durably() makes, and passes over the lock file and the store itself.
    if (name.size() == prefix.size() + 16 && name.starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(entry->path(), ignored);
    }
  }
}

// The common path of set_many(), remove(), rekey() and add_key(). The lock is held until this
// function returns, so to other writers the re-read, the change and the replacement are one step.
std::expected<void, SecretStoreError> write(State& state, const Change& change) {
  if (state.broken) return std::unexpected(*state.broken);
  auto lock = WriteLock::take(state.path, state.options.lock_timeout);
  // Not passed to stick(): nothing has been read or changed yet, so the caller may try again.
  if (!lock) return fail(SecretStoreErrorKind::WriteFailed, lock.error());
  remove_abandoned_copies(state.path);
  // Another process may have written since this store last read: start from its file.
  auto bytes = read_store_file(state.path);
  if (!bytes) return stick(state, bytes.error());
  if (auto taken = take_in(state, *bytes, nullptr); !taken) return stick(state, taken.error());
  // Copied after take_in(), so the change works on the entries and slots now in the file and
  // another process's additions are kept.
  Draft draft{state.entries, state.header.slots};
  // A refused change leaves the file alone and the store usable, although the state has by now
  // moved on to the newest file.
  if (auto changed = change(draft); !changed) return changed;
  // The state has just taken on the file's generation, so 7 on disk becomes 8, even if this store
  // had last seen 5.
  auto file = seal(state, draft.entries, std::move(draft.slots), state.header.generation + 1);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_durably(state.path, *file, false); !written) {
    return fail(SecretStoreErrorKind::WriteFailed, written.error());
  }
  // What was written is what this store now holds; reading it back checks the seal as well.
  if (auto taken = take_in(state, *file, nullptr); !taken) return stick(state, taken.error());
  return {};
}

// parse_body() refuses an empty reference, so writing one would produce a file that cannot be read
// back. get() does without this check: an empty reference is never stored and simply comes out as
// Missing.
std::expected<void, SecretStoreError> check_reference(std::string_view reference) {
  if (reference.empty()) {
    return fail(SecretStoreErrorKind::InvalidReference, "a secret reference cannot be empty");
  }
  if (reference.size() > kMaxTextBytes) {
    return fail(SecretStoreErrorKind::InvalidReference, "a secret reference is too long");
  }
  return {};
}

bool entry_before(const Entry& entry, std::string_view key) {
  return entry.reference < key;
}
// Gives the first entry that does not sort before the reference. That may be another entry or the
// end, so the caller has to compare: with "a" and "c" stored, a search for "b" gives "c", which is
// also the place where inserting "b" keeps the order.
std::vector<Entry>::const_iterator find_entry(const std::vector<Entry>& entries,
                                              std::string_view reference) {
  return std::lower_bound(entries.begin(), entries.end(), reference, entry_before);
}
std::vector<Entry>::iterator find_entry_mutable(std::vector<Entry>& entries,
                                                std::string_view reference) {
  return std::lower_bound(entries.begin(), entries.end(), reference, entry_before);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EncryptedFileStore

EncryptedFileStore::EncryptedFileStore(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
// A moved-from store has a null state_, which the other members use without a test, so it may then
// only be assigned to or destroyed.
EncryptedFileStore::EncryptedFileStore(EncryptedFileStore&&) noexcept = default;
EncryptedFileStore& EncryptedFileStore::operator=(EncryptedFileStore&&) noexcept = default;
EncryptedFileStore::~EncryptedFileStore() = default;

std::expected<EncryptedFileStore, SecretStoreError> EncryptedFileStore::open(
    const std::filesystem::path& path, const KeySource& key, const Options& options) {
  if (!sodium_ready()) {
    return fail(SecretStoreErrorKind::BackendUnavailable, "libsodium could not be initialised");
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = options;
  // Reads without the lock: a writer puts a complete file in place under the name, so this sees
  // either the old one or the new one.
  auto bytes = read_store_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Test the file before deriving anything: a file that is no secrets file costs no Argon2id.
  if (auto parsed = parse_file(*bytes, path); !parsed) return std::unexpected(parsed.error());
  // Needed for this call alone. The store keeps derived keys, so the KeySource may be destroyed
  // once open() returns.
  auto usable = usable_key(key, path);
  if (!usable) return std::unexpected(usable.error());
  if (auto taken = take_in(*state, *bytes, &*usable); !taken) {
    return std::unexpected(taken.error());
  }
  return EncryptedFileStore(std::move(state));
}

std::expected<EncryptedFileStore, SecretStoreError> EncryptedFileStore::create(
    const std::filesystem::path& path, const KeySource& key, const Options& options) {
  if (!sodium_ready()) {
    return fail(SecretStoreErrorKind::BackendUnavailable, "libsodium could not be initialised");
  }
  std::error_code ignored;
  // symlink_status looks at the link itself, so a link that leads nowhere also counts as existing.
  // The test gives an early answer before the key derivation; the exclusive write below is what
  // protects a file that appears in between.
  if (fs::exists(fs::symlink_status(path, ignored))) {
    return fail(SecretStoreErrorKind::WriteFailed, quoted(path) + " already exists");
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = options;
  auto kek = new_kek(key, options, path);
  if (!kek) return std::unexpected(kek.error());
  // The data key is random and owes nothing to the caller's key. That is why rekey() can replace
  // the slots while the data key stays.
  state->data_key = Guarded(kKeyBytes);
  crypto_aead_xchacha20poly1305_ietf_keygen(state->data_key.data());
  state->data_key.no_access();
  const Slot slot = wrap(state->data_key, *kek);
  state->kek = std::move(*kek);
  // Taken after the key derivation, so that other writers do not wait for Argon2id.
  auto lock = WriteLock::take(path, options.lock_timeout);
  if (!lock) return fail(SecretStoreErrorKind::WriteFailed, lock.error());
  auto file = seal(*state, {}, {slot}, 1);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_durably(path, *file, true); !written) {
    return fail(SecretStoreErrorKind::WriteFailed, written.error());
  }
  // The state still has generation 0, so generation 1 passes the age check, and the data key is
  // already set, so the body opens without trying the slot.
  if (auto taken = take_in(*state, *file, nullptr); !taken) return std::unexpected(taken.error());
  return EncryptedFileStore(std::move(state));
}

std::expected<std::string, SecretStoreError> EncryptedFileStore::get(
    std::string_view reference) const {
  if (state_->broken) return std::unexpected(*state_->broken);
  // Answers from the copy in memory. What another process wrote shows up after refresh() or after
  // this store's own next write.
  const auto found = find_entry(state_->entries, reference);
  if (found == state_->entries.end() || found->reference != reference) {
    return fail(SecretStoreErrorKind::Missing,
                "no secret " + std::string(reference) + " in " + quoted(state_->path));
  }
  // Copied out, because the view would dangle as soon as take_in() replaces the body.
  return std::string(found->value);
}

std::expected<void, SecretStoreError> EncryptedFileStore::set(std::string_view reference,
                                                              std::string_view value) {
  // The span covers this local pair, which is enough because set_many() has finished with it when
  // it returns.
  const std::pair<std::string_view, std::string_view> entry{reference, value};
  return set_many(std::span(&entry, 1));
}

std::expected<void, SecretStoreError> EncryptedFileStore::set_many(
    std::span<const std::pair<std::string_view, std::string_view>> entries) {
  // The whole list is checked before the lock is taken, so one unfit entry means that none is
  // written.
  for (const auto& [reference, value] : entries) {
    if (auto checked = check_reference(reference); !checked) return checked;
    if (value.size() > kMaxTextBytes) {
      return fail(SecretStoreErrorKind::WriteFailed,
                  "a secret value is too long for " + quoted(state_->path));
    }
  }
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    const std::int64_t now = now_seconds();
    for (const auto& [reference, value] : entries) {
      // Searches the draft, which already holds the earlier items of this list, so a reference
      // given twice ends up once, with its last value.
      auto at = find_entry_mutable(draft.entries, reference);
      if (at != draft.entries.end() && at->reference == reference) {
        at->value = value;
        at->updated = now;
      } else {
        // The position keeps the draft sorted, without which parse_body() would refuse the file.
        // The new entry views the caller's strings, which live until the write is over.
        draft.entries.insert(at, Entry{reference, value, now, now});
      }
    }
    return {};
  });
}

std::expected<std::vector<std::string>, SecretStoreError> EncryptedFileStore::list() const {
  if (state_->broken) return std::unexpected(*state_->broken);
  std::vector<std::string> references;
  references.reserve(state_->entries.size());
  // The references come out in ascending byte order, the order in which the entries are kept.
  for (const Entry& entry : state_->entries) references.emplace_back(entry.reference);
  return references;
}

std::expected<void, SecretStoreError> EncryptedFileStore::remove(std::string_view reference) {
  if (auto checked = check_reference(reference); !checked) return checked;
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    auto at = find_entry_mutable(draft.entries, reference);
    if (at == draft.entries.end() || at->reference != reference) {
      // Returned from inside the change, so write() stops before anything is sealed and the file
      // keeps its generation.
      return fail(SecretStoreErrorKind::Missing,
                  "no secret " + std::string(reference) + " in " + quoted(state_->path));
    }
    draft.entries.erase(at);
    return {};
  });
}

std::expected<void, SecretStoreError> EncryptedFileStore::rekey(const KeySource& new_key) {
  // write() tests this as well; asking here first saves a pointless Argon2id run.
  if (state_->broken) return std::unexpected(*state_->broken);
  // Derived before write() takes the lock, since Argon2id may be slow and other writers would have
  // to wait.
  auto kek = new_kek(new_key, state_->options, state_->path);
  if (!kek) return std::unexpected(kek.error());
  auto written = write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    // Replaces the whole list, so the slots that add_key() made are dropped too. The wrapping
    // happens inside the change because the re-read in write() may just have brought in another
    // data key.
    draft.slots = {wrap(state_->data_key, *kek)};
    return {};
  });
  // Done only after success. Until then the file may still have the former slots, which the former
  // key opens.
  if (written) state_->kek = std::move(*kek);
  return written;
}

std::expected<void, SecretStoreError> EncryptedFileStore::add_key(const KeySource& other_key) {
  if (state_->broken) return std::unexpected(*state_->broken);
  auto kek = new_kek(other_key, state_->options, state_->path);
  if (!kek) return std::unexpected(kek.error());
  return write(*state_, [&](Draft& draft) -> std::expected<void, SecretStoreError> {
    // Counted on the slots just re-read, since another process may have added some. A seventeenth
    // slot would make parse_file() refuse the file.
    if (draft.slots.size() >= kMaxSlots) {
      return fail(SecretStoreErrorKind::WriteFailed, quoted(state_->path) + " already has " +
                                                         std::to_string(kMaxSlots) + " key slots");
    }
    // The new slot wraps the same data key as the others, so the earlier keys go on working. The
    // store itself keeps the key it was opened with.
    draft.slots.push_back(wrap(state_->data_key, *kek));
    return {};
  });
}

std::expected<void, SecretStoreError> EncryptedFileStore::refresh() {
  if (state_->broken) return std::unexpected(*state_->broken);
  auto bytes = read_store_file(state_->path);
  if (!bytes) return stick(*state_, bytes.error());
  // No caller's key is at hand here, so a changed data key can be followed only through a slot
  // that the kept key fits.
  if (auto taken = take_in(*state_, *bytes, nullptr); !taken) {
    return stick(*state_, taken.error());
  }
  return {};
}

std::expected<FileSummary, SecretStoreError> EncryptedFileStore::summary() const {
  if (state_->broken) return std::unexpected(*state_->broken);
  // Describes the file as this store last took it in, without looking at the disk.
  return FileSummary{kFormatVersion, state_->header.generation, state_->entries.size(),
                     state_->header.slots.size()};
}

// The reference points into the state and lives as long as that does. It works for a broken store
// as well.
const std::filesystem::path& EncryptedFileStore::path() const noexcept {
  return state_->path;
}

std::ostream& operator<<(std::ostream& out, const FileSummary& summary) {
  detail::DebugStruct(out, "FileSummary")
      .field("format_version", summary.format_version)
      .field("generation", summary.generation)
      .field("entries", summary.entries)
      .field("key_slots", summary.key_slots);
  return out;
}

// Prints no references and no values. It reads the state directly and not through summary(), so a
// broken store can be printed too.
std::ostream& operator<<(std::ostream& out, const EncryptedFileStore& store) {
  const std::u8string path = store.state_->path.u8string();
  detail::DebugStruct(out, "EncryptedFileStore")
      .field("path", std::string(path.begin(), path.end()))
      .field("generation", store.state_->header.generation)
      .field("entries", store.state_->entries.size())
      .field("broken", store.state_->broken.has_value());
  return out;
}

}  // namespace service::security::encrypted_file_store
