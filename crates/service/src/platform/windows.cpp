// The platform layer on Windows. Rights there are ACLs, which a new file inherits from its
// folder: the owner and mode checks of the POSIX source have no counterpart and are not made.
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/files.hpp"

namespace service::platform {
namespace fs = std::filesystem;

namespace {

// Ends the process rather than returning: fill_random is noexcept and returns nothing, so a caller
// could not learn that its key or id was never filled.
[[noreturn]] void random_source_failed() noexcept {
  std::fputs("service: the operating system's random source failed\n", stderr);
  std::abort();
}

// Call this straight after the failing call, since a later Windows call may overwrite the thread's
// last error.
std::error_code last_error() noexcept {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

// Owns one file handle and closes it on every way out of a function. Copying is deleted because
// two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that is the value tested
  // here and the one that marks a handle given away.
  [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  // Gives up ownership: the caller must close the result, and the destructor then does nothing.
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// A name already taken comes back as errc::file_exists, as on POSIX.
std::error_code exists_or(std::error_code error) {
  if (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return error;
}

// A moment's reader of the file makes a replacement fail with a sharing error; it is retried
// for up to a second.
std::error_code move_file(const fs::path& from, const fs::path& to, DWORD flags) {
  // Holds the code of the latest failed attempt, which is what the caller gets once the loop gives
  // up.
  DWORD code = 0;
  // 200 attempts with 5 ms between them make up the second; the sleeps may run longer than asked.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH) != 0) return {};
    code = GetLastError();
    // Only these two codes can come from another process having the file open. Others, such as a
    // name already taken, end the loop at once. A lasting denial of access is reported only after
    // the full run of attempts.
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exists_or({static_cast<int>(code), std::system_category()});
}

}  // namespace

// An empty span makes no call at all. As an example, 5 GiB (5368709120 bytes) is filled by a call
// for 4294967295 bytes and a second for the remaining 1073741825.
void fill_random(std::span<std::byte> bytes) noexcept {
  while (!bytes.empty()) {
    // The call takes a ULONG length; larger requests go in pieces.
    ULONG chunk = bytes.size() > 0xffffffffu ? 0xffffffffu : static_cast<ULONG>(bytes.size());
    // The null algorithm handle goes with BCRYPT_USE_SYSTEM_PREFERRED_RNG: the flag picks the
    // system's generator, so no provider has to be opened or closed.
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), chunk,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) random_source_failed();
    bytes = bytes.subspan(chunk);
  }
}

// Takes a Win32 code, as GetLastError gives it; on Windows the system category reads its values
// that way.
std::error_code native_error(int native) noexcept {
  return {native, std::system_category()};
}

// The volume is not looked at, so false says nothing about it; a read-only one shows itself when a
// write fails.
bool on_read_only_volume(const fs::path& path) {
  (void)path;
  return false;
}

// CREATE_NEW makes the test for an existing name and the creation one step, so of two callers
// racing for a name just one succeeds. The file is left empty, and its handle closes on return.
std::error_code create_new_file(const fs::path& path, unsigned mode) {
  (void)mode;
  const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return exists_or(last_error());
  return {};
}

// Windows has no flush of a folder: its renames ask for MOVEFILE_WRITE_THROUGH instead.
std::error_code flush_folder(const fs::path& folder) {
  std::error_code error;
  // An empty folder stands for the current one, which is what parent_path() gives for a bare file
  // name.
  if (!fs::is_directory(folder.empty() ? fs::path(".") : folder, error)) {
    return error ? error : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

// An existing file at `to` is replaced; move_file does the waiting for readers.
Placed rename_over(const fs::path& from, const fs::path& to) {
  return {move_file(from, to, MOVEFILE_REPLACE_EXISTING), false};
}

// With no replace flag a taken name fails, and move_file turns that into errc::file_exists without
// retrying.
Placed place_new(const fs::path& from, const fs::path& to, NoReplaceWay way) {
  (void)way;  // MoveFileExW without REPLACE_EXISTING refuses an existing name itself
  return {move_file(from, to, 0), false};
}

// Writes the whole content under the temporary name, flushes it, and only then moves it to `path`,
// so that `path` does not come to name a half-written file. The order of flush, close and move
// matters.
Placed write_durably(const fs::path& temporary, const fs::path& path,
                     std::span<const unsigned char> bytes, Placement placement, unsigned mode) {
  (void)mode;
  Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  // Returns without deleting anything: if the name was taken, the file there is not this call's to
  // remove.
  if (!file.valid()) return {exists_or(last_error()), false};
  std::error_code failure;
  std::size_t done = 0;
  while (!failure && done < bytes.size()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit length, so a request is capped at 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5 GiB. `done` moves on by what was really written.
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (WriteFile(file.get(), bytes.data() + done, want, &wrote, nullptr) == 0) {
      failure = last_error();
    }
    done += wrote;
  }
  // The error is read before the handle is closed, as closing could replace it.
  if (!failure && FlushFileBuffers(file.get()) == 0) failure = last_error();
  // Closed before the move because the file was opened with no sharing, which would make this
  // process's own rename fail. release() keeps the destructor from closing it again.
  CloseHandle(file.release());
  Placed placed{failure, false};
  if (!failure) {
    placed =
        placement == Placement::Replace ? rename_over(temporary, path) : place_new(temporary, path);
  }
  // Reached for a failed write, flush or move alike, so the temporary file does not stay behind.
  if (!placed) DeleteFileW(temporary.c_str());
  return placed;
}

// Nothing is looked up, so success does not mean that the folder exists.
std::error_code check_folder(const fs::path& folder) {
  (void)folder;
  return {};
}

std::expected<std::vector<unsigned char>, std::error_code> read_private_file(
    const fs::path& path, const PrivateRead& rules, FileFacts* facts) {
  // The reparse point itself is opened, never its target, so a link is seen for what it is.
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Sharing leaves out FILE_SHARE_WRITE: the open fails while a writer has the file open, and no
  // writer can open it during the read. FILE_SHARE_DELETE still lets it be renamed or replaced
  // meanwhile.
  if (!file.valid()) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file.get(), &information) == 0) {
    return std::unexpected(last_error());
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  const std::uintmax_t size =
      (static_cast<std::uintmax_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  // Filled in before the checks below, so a caller learns the size even of a file that is then
  // refused.
  if (facts != nullptr) *facts = FileFacts{0, 0, size};
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(FileError::SymbolicLink);
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(FileError::NotARegularFile);
  }
  // Tested before the buffer is allocated, so the file's size cannot force an allocation beyond
  // the caller's limit.
  if (size > rules.max_bytes) return std::unexpected(FileError::TooLarge);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    // Reading no bytes before `done` reaches the size means that the file ended early; without
    // this test the loop would never finish.
    if (ReadFile(file.get(), bytes.data() + done, want, &got, nullptr) == 0 || got == 0) {
      const std::error_code failure =
          got == 0 ? std::make_error_code(std::errc::io_error) : last_error();
      // The part already read may be secret, so it is wiped before the buffer is freed. The error
      // was taken first, so wiping cannot disturb it.
      wipe(bytes);
      return std::unexpected(failure);
    }
    done += got;
  }
  return bytes;
}

// Opens the lock file, creating it if need be, then tries for an exclusive lock every 5 ms until
// the deadline. The deadline is tested after an attempt, so a zero timeout still tries once. The
// steady clock keeps changes of the system time out of the wait.
std::expected<LockFile, std::error_code> LockFile::take(const fs::path& path,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  // The file is opened with full sharing so that rivals get past the open and compete for the lock
  // itself.
  if (!file.valid()) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file.get(), &information) == 0) {
    return std::unexpected(last_error());
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(FileError::SymbolicLink);
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(FileError::NotARegularFile);
  }
  for (;;) {
    // The zeroed structure gives offset 0, and the length is one byte. Windows allows locking past
    // the end of a file, so an empty lock file works.
    OVERLAPPED overlapped{};
    if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &overlapped) != 0) {
      // The handle passes to the LockFile, which now has to unlock and close it.
      return LockFile(reinterpret_cast<std::intptr_t>(file.release()));
    }
    const DWORD code = GetLastError();
    // These codes mean that someone else holds the lock; any other error will not clear by
    // waiting.
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The source is left with the invalid handle, so its destructor neither unlocks nor closes what
// has moved here.
LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {
}

LockFile::~LockFile() {
  const auto handle = reinterpret_cast<HANDLE>(handle_);
  if (handle == INVALID_HANDLE_VALUE) return;
  OVERLAPPED overlapped{};
  // The range must match the one locked in take: one byte at offset 0. Unlocking before closing
  // frees it at once, where Windows may release a closed handle's locks later. The file itself
  // stays on disk.
  UnlockFileEx(handle, 0, 1, 0, &overlapped);
  CloseHandle(handle);
}

}  // namespace service::platform
