// The library's calls to the operating system for files: new files made exclusively, durable
// writes and renames, placement that never replaces, folder flushes, private file reads and lock
// files. One interface with a POSIX and a Windows source; every failure is a std::error_code, the
// system's own (generic or system category) or one of `FileError` below.
//
//   auto written = platform::write_durably(temporary, path, bytes, Placement::Replace);
//   if (!written) return report(path, written.error);  // in_place: only the flush failed
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace service::platform {

// The refusals that are this layer's own, not the system's.
enum class FileError {
  NotARegularFile = 1,  // a folder, a FIFO, a device: nothing to read as a file's bytes
  SymbolicLink,         // the last part of the name is a link, which is never followed
  OwnedByAnotherUser,   // the file (or lock file) belongs to a user other than the caller
  ReadableByOthers,     // group or others may read it
  TooLarge,             // above the caller's limit
  UnsafeFolder,         // group or others may write the folder, which is not sticky
};

[[nodiscard]] const std::error_category& file_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FileError error) noexcept;

// What a file turned out to be, for the caller's messages: the rights, the owner and the size.
struct FileFacts {
  unsigned mode = 0;        // the permission bits (0 on Windows)
  std::uint64_t owner = 0;  // the owner's user id (0 on Windows)
  std::uintmax_t size = 0;
};

// The system's own failure code `native` (errno; GetLastError on Windows) with its category.
[[nodiscard]] std::error_code native_error(int native) noexcept;

// Whether `path`, or the folder that would hold it, lies on a volume mounted read-only (never
// on Windows, where a read-only volume reports itself in the failure).
[[nodiscard]] bool on_read_only_volume(const std::filesystem::path& path);

// Makes `path` as a new, empty file with `mode` (POSIX permission bits), failing with
// errc::file_exists when any file of that name exists, a dangling link included.
[[nodiscard]] std::error_code create_new_file(const std::filesystem::path& path,
                                              unsigned mode = 0644);

// Makes a change of names in `folder` survive a power cut. A folder that cannot be opened to be
// flushed is a failure like any other: the rename in it may not be durable.
[[nodiscard]] std::error_code flush_folder(const std::filesystem::path& folder);

// What putting a file in place came to: no error, or the error and whether the new file was in
// place when it came (only the folder flush failed: the name may not survive a power cut).
struct Placed {
  std::error_code error;
  bool in_place = false;

  [[nodiscard]] explicit operator bool() const noexcept { return !error; }
};

// Puts `from` in the place of `to` in one step (`to` is the old file or the new one) and flushes
// the folder. A failed flush is reported after the rename has taken place.
[[nodiscard]] Placed rename_over(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

enum class NoReplaceWay {
  Rename,    // the rename itself refuses an existing name (Linux renameat2), else a hard link
  HardLink,  // a hard link, which fails on an existing name, then the old name removed
};

// Gives `from` the name `to` unless a file of that name exists, however late it appeared
// (errc::file_exists), and flushes the folder. On failure before the placement `from` is left
// for the caller to remove.
[[nodiscard]] Placed place_new(const std::filesystem::path& from, const std::filesystem::path& to,
                               NoReplaceWay way = NoReplaceWay::Rename);

enum class Placement { Replace, NoReplace };

// Writes `bytes` into `temporary`, made exclusively with `mode`, flushes it to the disk and puts
// it at `path` (replacing the file there or never), then flushes the folder. When `path` exists
// and is replaced, the new file keeps its owner and group where the caller may give them. On a
// failure before the placement `temporary` is removed and `path` untouched; a failed flush after
// it is reported with the new file in place.
[[nodiscard]] Placed write_durably(const std::filesystem::path& temporary,
                                   const std::filesystem::path& path,
                                   std::span<const unsigned char> bytes, Placement placement,
                                   unsigned mode = 0600);

// What a private read demands of the file beyond being a regular file reached without a link.
struct PrivateRead {
  std::uintmax_t max_bytes = std::uintmax_t{1} << 30;
  bool owner_only = true;   // no right of group or others to read it
  bool caller_owns = true;  // owned by the caller (root reads only its own too)
  bool safe_folder = true;  // its folder is not writable by group or others unless sticky
};

// Reads the whole of `path`: opened without following a last-part link and without blocking
// (a FIFO is refused at once, never waited on), checked to be a regular file as `rules` ask.
// `facts`, when given, receives what was learnt of the file, also on a refusal.
[[nodiscard]] std::expected<std::vector<unsigned char>, std::error_code> read_private_file(
    const std::filesystem::path& path, const PrivateRead& rules, FileFacts* facts = nullptr);

// Whether group or others could swap names in `folder`: writable by them and not sticky.
[[nodiscard]] std::error_code check_folder(const std::filesystem::path& folder);

// An exclusive lock on a lock file, held while the object lives. The file is opened without
// following a link and without blocking, must be a regular file owned by the caller, and stays
// behind, empty: removing it would let two holders lock two different files.
class LockFile {
 public:
  // Waits up to `timeout` for another holder to let go: errc::timed_out after that.
  [[nodiscard]] static std::expected<LockFile, std::error_code> take(
      const std::filesystem::path& path, std::chrono::milliseconds timeout);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
};

}  // namespace service::platform

template <>
struct std::is_error_code_enum<service::platform::FileError> : std::true_type {};
