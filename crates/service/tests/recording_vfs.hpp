// A SQLite VFS over the platform's own that keeps, for every database, log and journal file,
// what was written since the file's last sync, so that a test can play a power cut: from a
// chosen write, sync or truncate on, every such call fails, and `power_cut` then puts each file
// back as its last sync left it (optionally keeping a torn part of the last write). It can also
// fail every write of chosen files. Registered as the default VFS while it lives, so a store
// opened meanwhile uses it without knowing. One at a time; not for use from several threads.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::db::sqlite::testing {

class RecordingVfs {
 public:
  RecordingVfs() {
    if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("sqlite3_initialize failed");
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) throw std::runtime_error("no default VFS");
    instance() = this;
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "recording";
    vfs_.pAppData = this;
    vfs_.xOpen = &RecordingVfs::open;
    vfs_.xDelete = &RecordingVfs::remove;
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return self().real_->xAccess(self().real_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
      return self().real_->xFullPathname(self().real_, name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs*, const char* name) {
      return self().real_->xDlOpen(self().real_, name);
    };
    vfs_.xDlError = [](sqlite3_vfs*, int size, char* out) {
      self().real_->xDlError(self().real_, size, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs*, void* library, const char* symbol) {
      return self().real_->xDlSym(self().real_, library, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs*, void* library) {
      self().real_->xDlClose(self().real_, library);
    };
    vfs_.xRandomness = [](sqlite3_vfs*, int size, char* out) {
      return self().real_->xRandomness(self().real_, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs*, int microseconds) {
      return self().real_->xSleep(self().real_, microseconds);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* now) {
      return self().real_->xCurrentTime(self().real_, now);
    };
    vfs_.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
      return self().real_->xGetLastError(self().real_, size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* now) {
      return self().real_->xCurrentTimeInt64(self().real_, now);
    };
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
      throw std::runtime_error("cannot register the recording VFS");
    }
  }
  RecordingVfs(const RecordingVfs&) = delete;
  RecordingVfs& operator=(const RecordingVfs&) = delete;
  ~RecordingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    instance() = nullptr;
  }

  // Calls that change a tracked file (write, truncate, sync), counted from 1 since the start.
  [[nodiscard]] std::int64_t changes() const noexcept { return changes_; }
  // The power goes at the `change`th such call: it and every later one fail.
  void cut_at(std::int64_t change) noexcept { cut_at_ = change; }
  [[nodiscard]] bool cut() const noexcept { return cut_; }
  // Writes to files whose name holds `part` fail with SQLITE_IOERR_WRITE.
  void fail_writes_to(std::string part) { failing_part_ = std::move(part); }
  // Runs `action` once, just before the first file whose name holds `part` is opened: another
  // process's doing at that moment.
  void before_opening(std::string part, std::function<void()> action) {
    opening_part_ = std::move(part);
    before_opening_ = std::move(action);
  }

  // After every connection has closed: every tracked file as its last sync left it; with
  // `torn_bytes`, that many leading bytes of the last write since then (to whichever file)
  // reached the disk as well. The shared-memory index lives in memory and goes too.
  void power_cut(std::size_t torn_bytes = 0) {
    const Write* torn = nullptr;
    std::string torn_path;
    for (auto& [path, state] : files_) {
      if (!state.writes.empty() && (torn == nullptr || state.writes.back().order > torn->order)) {
        torn = &state.writes.back();
        torn_path = path;
      }
    }
    std::optional<Write> keep;
    if (torn != nullptr && torn_bytes > 0 && torn_bytes < torn->written.size()) keep = *torn;
    for (auto& [path, state] : files_) {
      for (auto write = state.writes.rbegin(); write != state.writes.rend(); ++write) {
        put(path, write->offset, write->previous);
      }
      std::error_code ignored;
      if (state.size_at_sync) {
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(*state.size_at_sync),
                                     ignored);
      }
      state = {};
      std::filesystem::remove(path + "-shm", ignored);
    }
    if (keep) put(torn_path, keep->offset, keep->written.substr(0, torn_bytes));
  }

 private:
  struct Write {
    std::int64_t order = 0;
    sqlite3_int64 offset = 0;
    std::string previous;  // what the file held there, up to its end then
    std::string written;
  };
  struct FileState {
    std::vector<Write> writes;                  // since the last sync
    std::optional<sqlite3_int64> size_at_sync;  // set by the first change after a sync
  };
  // The platform's own file object follows this one in the memory SQLite gives for a file.
  struct File {
    sqlite3_file base;
    FileState* state;  // null for files not tracked
    bool failing;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static RecordingVfs*& instance() {
    static RecordingVfs* current = nullptr;
    return current;
  }
  static RecordingVfs& self() { return *instance(); }
  static File& file(sqlite3_file* base) { return *reinterpret_cast<File*>(base); }

  static void put(const std::string& path, sqlite3_int64 offset, const std::string& bytes) {
    if (bytes.empty()) return;
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Counts a change; false when the power is gone by now.
  bool powered() {
    if (cut_) return false;
    ++changes_;
    if (cut_at_ != 0 && changes_ >= cut_at_) cut_ = true;
    return !cut_;
  }

  // The file's bytes in [offset, offset + size) that exist, and its size, before a change.
  static void remember(File& f, sqlite3_int64 offset, std::size_t size, Write& write) {
    sqlite3_int64 length = 0;
    (void)f.real()->pMethods->xFileSize(f.real(), &length);
    if (!f.state->size_at_sync) f.state->size_at_sync = length;
    if (offset < length) {
      write.previous.resize(
          static_cast<std::size_t>(std::min<sqlite3_int64>(length - offset, sqlite3_int64(size))));
      (void)f.real()->pMethods->xRead(f.real(), write.previous.data(),
                                      static_cast<int>(write.previous.size()), offset);
    }
  }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* base, int flags, int* out) {
    File& f = file(base);
    f.state = nullptr;
    f.failing = false;
    if (self().before_opening_ && name != nullptr &&
        std::string_view(name).find(self().opening_part_) != std::string_view::npos) {
      std::exchange(self().before_opening_, nullptr)();
    }
    const int opened = self().real_->xOpen(self().real_, name, f.real(), flags, out);
    if (opened != SQLITE_OK) {
      base->pMethods = nullptr;
      return opened;
    }
    base->pMethods = &methods;
    constexpr int tracked = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
    if (name != nullptr && (flags & tracked) != 0) {
      f.state = &self().files_[name];
      f.failing = !self().failing_part_.empty() &&
                  std::string_view(name).find(self().failing_part_) != std::string_view::npos;
    }
    return SQLITE_OK;
  }

  static int remove(sqlite3_vfs*, const char* name, int sync_folder) {
    if (self().cut_) return SQLITE_IOERR_DELETE;
    self().files_.erase(name);
    return self().real_->xDelete(self().real_, name, sync_folder);
  }

  static int write(sqlite3_file* base, const void* data, int size, sqlite3_int64 offset) {
    File& f = file(base);
    if (f.failing) return SQLITE_IOERR_WRITE;
    if (f.state != nullptr) {
      if (!self().powered()) return SQLITE_IOERR_WRITE;
      Write record{self().changes_, offset, {}, {}};
      remember(f, offset, static_cast<std::size_t>(size), record);
      record.written.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
      f.state->writes.push_back(std::move(record));
    }
    return f.real()->pMethods->xWrite(f.real(), data, size, offset);
  }

  static int truncate(sqlite3_file* base, sqlite3_int64 size) {
    File& f = file(base);
    if (f.state != nullptr) {
      if (!self().powered()) return SQLITE_IOERR_TRUNCATE;
      sqlite3_int64 length = 0;
      (void)f.real()->pMethods->xFileSize(f.real(), &length);
      if (size < length) {
        Write record{self().changes_, size, {}, {}};
        remember(f, size, static_cast<std::size_t>(length - size), record);
        f.state->writes.push_back(std::move(record));
      } else if (!f.state->size_at_sync) {
        f.state->size_at_sync = length;
      }
    }
    return f.real()->pMethods->xTruncate(f.real(), size);
  }

  // What reached the disk stays; the real sync is left out, as the power cut is played here.
  static int sync(sqlite3_file* base, int) {
    File& f = file(base);
    if (f.state != nullptr) {
      if (!self().powered()) return SQLITE_IOERR_FSYNC;
      *f.state = {};
    }
    return SQLITE_OK;
  }

  static constexpr sqlite3_io_methods methods = {
      3,
      [](sqlite3_file* base) {
        const int closed = file(base).real()->pMethods->xClose(file(base).real());
        return closed;
      },
      [](sqlite3_file* base, void* data, int size, sqlite3_int64 offset) {
        return file(base).real()->pMethods->xRead(file(base).real(), data, size, offset);
      },
      &RecordingVfs::write,
      &RecordingVfs::truncate,
      &RecordingVfs::sync,
      [](sqlite3_file* base, sqlite3_int64* size) {
        return file(base).real()->pMethods->xFileSize(file(base).real(), size);
      },
      [](sqlite3_file* base, int level) {
        return file(base).real()->pMethods->xLock(file(base).real(), level);
      },
      [](sqlite3_file* base, int level) {
        return file(base).real()->pMethods->xUnlock(file(base).real(), level);
      },
      [](sqlite3_file* base, int* out) {
        return file(base).real()->pMethods->xCheckReservedLock(file(base).real(), out);
      },
      [](sqlite3_file* base, int operation, void* argument) {
        return file(base).real()->pMethods->xFileControl(file(base).real(), operation, argument);
      },
      [](sqlite3_file* base) {
        return file(base).real()->pMethods->xSectorSize(file(base).real());
      },
      [](sqlite3_file* base) {
        return file(base).real()->pMethods->xDeviceCharacteristics(file(base).real());
      },
      [](sqlite3_file* base, int region, int size, int extend, void volatile** out) {
        return file(base).real()->pMethods->xShmMap(file(base).real(), region, size, extend, out);
      },
      [](sqlite3_file* base, int offset, int count, int flags) {
        return file(base).real()->pMethods->xShmLock(file(base).real(), offset, count, flags);
      },
      [](sqlite3_file* base) { file(base).real()->pMethods->xShmBarrier(file(base).real()); },
      [](sqlite3_file* base, int delete_flag) {
        return file(base).real()->pMethods->xShmUnmap(file(base).real(), delete_flag);
      },
      // No memory mapping: every read goes through xRead.
      [](sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
      },
      [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; },
  };

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::map<std::string, FileState> files_;
  std::int64_t changes_ = 0;
  std::int64_t cut_at_ = 0;
  bool cut_ = false;
  std::string failing_part_;
  std::string opening_part_;
  std::function<void()> before_opening_;
};

}  // namespace service::db::sqlite::testing
