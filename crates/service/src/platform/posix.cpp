// The platform layer on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/files.hpp"

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace service::platform {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The random source

namespace {

[[noreturn]] void random_source_failed() noexcept {
  std::fputs("service: the operating system's random source failed\n", stderr);
  std::abort();
}

#if defined(__linux__)
// Kernels before 3.17, and some sandboxes, lack getrandom; /dev/urandom gives the same bytes.
void fill_from_urandom(std::span<std::byte> bytes) noexcept {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) random_source_failed();
  while (!bytes.empty()) {
    ssize_t got = ::read(fd, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) random_source_failed();
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
  ::close(fd);
}
#endif

std::error_code last_error() noexcept {
  return {errno, std::generic_category()};
}

// Closes a descriptor when the scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Opens `path` for `access` without following a last-part link, without waiting on a FIFO and
// without taking it as the controlling terminal; a link comes back as SymbolicLink.
int open_no_follow(const fs::path& path, int access, mode_t mode = 0) {
  return ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
}

std::error_code open_failure(const fs::path& path) {
  const int code = errno;
  // ELOOP is what O_NOFOLLOW gives for a link; Linux's O_PATH aside, no other case of a last
  // part is meant, but a loop further up the path is: tell them apart by looking.
  if (code == ELOOP) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return FileError::SymbolicLink;
    }
  }
  return {code, std::generic_category()};
}

// Blocking reads again, for a descriptor known to be a regular file.
void clear_non_blocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::error_code write_all(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return last_error();
    if (wrote == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace

void fill_random(std::span<std::byte> bytes) noexcept {
#if defined(__linux__)
  while (!bytes.empty()) {
    // Large requests come back short (at most 32 MiB per call), and a signal may interrupt one.
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EPERM) {
        fill_from_urandom(bytes);
        return;
      }
      random_source_failed();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
#else
  while (!bytes.empty()) {
    // getentropy serves at most 256 bytes per call.
    std::size_t chunk = bytes.size() < 256 ? bytes.size() : 256;
    if (::getentropy(bytes.data(), chunk) != 0) random_source_failed();
    bytes = bytes.subspan(chunk);
  }
#endif
}

// ---------------------------------------------------------------------------------------------
// Files

std::error_code native_error(int native) noexcept {
  return {native, std::generic_category()};
}

bool on_read_only_volume(const fs::path& path) {
  std::error_code error;
  fs::path probe = path;
  if (!fs::exists(fs::symlink_status(probe, error))) probe = probe.parent_path();
  if (probe.empty()) probe = ".";
  struct statvfs volume {};
  return ::statvfs(probe.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
}

std::error_code create_new_file(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  (void)::close(fd);
  return {};
}

std::error_code flush_folder(const fs::path& folder) {
  const fs::path name = folder.empty() ? fs::path(".") : folder;
  const Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

namespace {

Placed flushed(const fs::path& placed) {
  if (std::error_code failed = flush_folder(folder_of(placed))) return {failed, true};
  return {};
}

}  // namespace

Placed rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {last_error(), false};
  return flushed(to);
}

Placed place_new(const fs::path& from, const fs::path& to, NoReplaceWay way) {
  int failed = -1;
  int code = ENOSYS;
#ifdef __linux__
  if (way == NoReplaceWay::Rename) {
    failed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    code = failed != 0 ? errno : 0;
  }
#else
  (void)way;
#endif
  // Where the file system cannot refuse in the rename, a hard link refuses an existing name too.
  if (failed != 0 && (code == EINVAL || code == ENOSYS)) {
    failed = ::link(from.c_str(), to.c_str());
    code = failed != 0 ? errno : 0;
    // Both names now lead to the file; the temporary one goes. Should that fail, the file is in
    // place all the same, and the name left over is like that of a writer killed midway.
    if (failed == 0) (void)::unlink(from.c_str());
  }
  if (failed != 0) return {{code, std::generic_category()}, false};
  return flushed(to);
}

Placed write_durably(const fs::path& temporary, const fs::path& path,
                     std::span<const unsigned char> bytes, Placement placement, unsigned mode) {
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
  if (fd.get() < 0) return {last_error(), false};
  std::error_code failure = write_all(fd.get(), bytes);
  if (!failure && placement == Placement::Replace) {
    // Whoever owned the old file owns the new one: a write by root must not take a user's file.
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) failure = last_error();
    }
  }
  if (!failure && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) failure = last_error();
  if (!failure && ::fsync(fd.get()) != 0) failure = last_error();
  if (::close(fd.release()) != 0 && !failure) failure = last_error();
  if (failure) {
    (void)::unlink(temporary.c_str());
    return {failure, false};
  }
  const Placed placed =
      placement == Placement::Replace ? rename_over(temporary, path) : place_new(temporary, path);
  if (!placed && !placed.in_place) (void)::unlink(temporary.c_str());
  return placed;
}

std::error_code check_folder(const fs::path& folder) {
  struct stat status {};
  const fs::path name = folder.empty() ? fs::path(".") : folder;
  if (::stat(name.c_str(), &status) != 0) return last_error();
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return FileError::UnsafeFolder;
  }
  return {};
}

std::expected<std::vector<unsigned char>, std::error_code> read_private_file(
    const fs::path& path, const PrivateRead& rules, FileFacts* facts) {
  const Descriptor fd(open_no_follow(path, O_RDONLY));
  if (fd.get() < 0) return std::unexpected(open_failure(path));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
  if (facts != nullptr) {
    *facts = FileFacts{static_cast<unsigned>(status.st_mode & 07777),
                       static_cast<std::uint64_t>(status.st_uid),
                       static_cast<std::uintmax_t>(status.st_size)};
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(FileError::NotARegularFile);
  if (rules.caller_owns && status.st_uid != ::geteuid()) {
    return std::unexpected(FileError::OwnedByAnotherUser);
  }
  if (rules.owner_only && (status.st_mode & 077) != 0) {
    return std::unexpected(FileError::ReadableByOthers);
  }
  if (rules.safe_folder) {
    if (const std::error_code unsafe = check_folder(folder_of(path))) {
      return std::unexpected(unsafe);
    }
  }
  if (static_cast<std::uintmax_t>(status.st_size) > rules.max_bytes) {
    return std::unexpected(FileError::TooLarge);
  }
  clear_non_blocking(fd.get());
  // Read into the buffer that is handed back; a buffer outgrown (the file grew meanwhile) is
  // wiped before it goes, so no copy of a secret is left behind.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done > rules.max_bytes) {
        wipe(bytes);
        return std::unexpected(FileError::TooLarge);
      }
      std::vector<unsigned char> larger(bytes.size() * 2);
      std::copy(bytes.begin(), bytes.end(), larger.begin());
      wipe(bytes);
      bytes.swap(larger);
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::error_code failure = last_error();
      wipe(bytes);
      return std::unexpected(failure);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  if (done > rules.max_bytes) {
    wipe(bytes);
    return std::unexpected(FileError::TooLarge);
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Lock files

std::expected<LockFile, std::error_code> LockFile::take(const fs::path& path,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Descriptor fd(open_no_follow(path, O_RDWR | O_CREAT, 0600));
  if (fd.get() < 0) return std::unexpected(open_failure(path));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
  // Another user's lock file, held, would stop every write; a FIFO or device is no lock file.
  if (!S_ISREG(status.st_mode)) return std::unexpected(FileError::NotARegularFile);
  if (status.st_uid != ::geteuid()) return std::unexpected(FileError::OwnedByAnotherUser);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockFile(fd.release());
    const int code = errno;
    if (code != EWOULDBLOCK && code != EINTR) {
      return std::unexpected(std::error_code(code, std::generic_category()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LockFile::LockFile(LockFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LockFile::~LockFile() {
  if (handle_ >= 0) (void)::close(static_cast<int>(handle_));  // releases the flock
}

}  // namespace service::platform
