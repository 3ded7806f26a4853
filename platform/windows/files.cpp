#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os_text.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/read_cap.hpp"
#include "platform/shared/file_system.hpp"
#include "platform/windows/wide.hpp"

// The modes of the interface are POSIX permission bits; a Windows file gets
// the access list of its folder instead (the per-user application-data folder
// is the user's alone), so they are not applied here.

namespace tv::platform {
namespace {

HANDLE handle_of(const Fd& fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get())); }

// The temporary file's handle as a C runtime descriptor, which the
// interface's Fd owns (closing it closes the handle).
Fd adopt(HANDLE h) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return Fd(fd);
}

std::wstring random_suffix() {
  static constexpr wchar_t kChars[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  (void)random_bytes(bytes);  // cannot fail on the systems we run on; a clash is retried anyway
  std::wstring out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars / sizeof kChars[0] - 1)];
  return out;
}

bool is_dir(const std::filesystem::path& p) {
  const DWORD a = ::GetFileAttributesW(win::api_path(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

Result<void> make_dirs(const std::filesystem::path& dir) {
  if (::CreateDirectoryW(win::api_path(dir).c_str(), nullptr)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_PATH_NOT_FOUND && dir.has_relative_path() && dir.parent_path() != dir &&
      !dir.parent_path().empty()) {
    if (auto up = make_dirs(dir.parent_path()); !up) return up;
    if (::CreateDirectoryW(win::api_path(dir).c_str(), nullptr)) return {};
    err = ::GetLastError();
  }
  if ((err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) && is_dir(dir)) return {};
  return fail(os_error_text(static_cast<int>(err)));
}

// Scanners and indexers open a file for a moment without allowing its
// deletion or replacement, so a step that fails with an error `transient`
// calls for is tried again for a while before it counts as failed. `op`
// answers 0 or its error; the last error comes back.
template <class Op, class Transient>
DWORD retrying(const Op& op, const Transient& transient) {
  for (int attempt = 0;; ++attempt) {
    const DWORD err = op();
    if (err == 0 || !transient(err) || attempt == 20) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What a move answers while another program has one of its files open.
bool in_use(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

// What a replace with a backup (ReplaceFileW) answers when both files kept
// their names and trying again soon may work: a scanner holding one of them.
bool replace_in_use(DWORD err) {
  return in_use(err) || err == ERROR_UNABLE_TO_REMOVE_REPLACED || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Moves `from` onto `to`; 0, or the error.
DWORD replace_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return retrying([&]() -> DWORD { return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : ::GetLastError(); },
                  in_use);
}

// Gives the open file `h` (opened with DELETE access) the name `to`,
// replacing what stands there; 0, or the error. Its writer holds it all
// along, so nobody takes it for the leftover of a write cut off meanwhile.
DWORD rename_open(HANDLE h, const std::wstring& to) {
  const auto name_bytes = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  // The fixed fields, then the name and its NUL, aligned as the fields want.
  std::vector<std::uint64_t> buf((sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(std::uint64_t) - 1) /
                                 sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
  const auto size = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
  return retrying(
      [&]() -> DWORD { return ::SetFileInformationByHandle(h, FileRenameInfo, info, size) ? 0 : ::GetLastError(); },
      in_use);
}

// Puts `temp` at `dest` and what `dest` held at `backup` in one call; 0, or
// the error, with `dest` keeping its file. The new file would take over the
// old one's attributes and access list; where it cannot, it keeps its own,
// which its folder gave it.
DWORD replace_keeping(const std::wstring& dest, const std::wstring& temp, const std::wstring& backup) {
  constexpr DWORD kFlags = REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS;
  const DWORD err = retrying(
      [&]() -> DWORD {
        return ::ReplaceFileW(dest.c_str(), temp.c_str(), backup.c_str(), kFlags, nullptr, nullptr) ? 0
                                                                                                    : ::GetLastError();
      },
      replace_in_use);
  if (err != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) return err;
  // DEST's file already has the backup name and only the move of the new
  // one failed: it is tried once more, else the old one goes back.
  const DWORD move_err = replace_file(temp, dest, MOVEFILE_WRITE_THROUGH);
  if (move_err != 0) ::MoveFileExW(backup.c_str(), dest.c_str(), MOVEFILE_WRITE_THROUGH);
  return move_err;
}

// ReplaceFileW takes no write-through flag: flushing the file under its new
// name makes the file system write its log, which holds the renames.
void flush_name(const std::wstring& path) {
  win::Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h) ::FlushFileBuffers(h.get());
}

// Lifts the read-only attribute of a file, which stops both its removal and
// its replacement, and puts it back when dropped unless keep() was called.
class ReadOnlyLifted {
 public:
  explicit ReadOnlyLifted(const std::wstring& path) : path_(path), attributes_(::GetFileAttributesW(path.c_str())) {
    if (!lifted()) return;
    const DWORD writable = attributes_ & ~FILE_ATTRIBUTE_READONLY;
    if (!::SetFileAttributesW(path_.c_str(), writable ? writable : FILE_ATTRIBUTE_NORMAL))
      attributes_ = INVALID_FILE_ATTRIBUTES;
  }
  ~ReadOnlyLifted() {
    if (lifted() && !kept_) ::SetFileAttributesW(path_.c_str(), attributes_);
  }
  ReadOnlyLifted(const ReadOnlyLifted&) = delete;
  ReadOnlyLifted& operator=(const ReadOnlyLifted&) = delete;

  // Whether the file was read-only and is writable now.
  [[nodiscard]] bool lifted() const {
    return attributes_ != INVALID_FILE_ATTRIBUTES && (attributes_ & FILE_ATTRIBUTE_READONLY) &&
           !(attributes_ & FILE_ATTRIBUTE_DIRECTORY);
  }
  // The file at the path is gone or another one now: nothing is put back.
  void keep() { kept_ = true; }

 private:
  std::wstring path_;
  DWORD attributes_;
  bool kept_ = false;
};

// What stands at a name a held file may have, opened for its deletion (a
// link as itself, not followed): that fails while its writer holds it.
struct Standing {
  Hold hold = Hold::none;
  win::Handle handle;
};

Result<Standing> standing_at(const std::filesystem::path& path) {
  win::Handle h(::CreateFileW(win::api_path(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return Standing{.hold = Hold::held};
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Standing{};
    return fail(os_error_text(static_cast<int>(err)));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(win::last_error_text());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(os_error_text(ERROR_ACCESS_DENIED));
  return Standing{.hold = Hold::unheld, .handle = std::move(h)};
}

// The file standing_at found unheld is gone once its handle closes.
Result<void> remove_standing(const Standing& s) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!::SetFileInformationByHandle(s.handle.get(), FileDispositionInfo, &dispose, sizeof dispose))
    return fail(win::last_error_text());
  return {};
}

}  // namespace

Result<Hold> shared::hold_at(const std::filesystem::path& path) {
  auto s = standing_at(path);
  if (!s) return fail(std::move(s.error()));
  return s->hold;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (holds_nul(dir)) return fail(std::string(kNulPath));
  if (dir.empty()) return fail(os_error_text(ERROR_PATH_NOT_FOUND));
  return make_dirs(dir);
}

void TempFile::discard() {
  fd_.reset();
  if (!temp_.empty()) ::DeleteFileW(win::api_path(temp_).c_str());
  temp_.clear();
}

Result<TempFile> TempFile::opened(Fd fd, std::filesystem::path temp, std::filesystem::path dest, mode_t) {
  if (!fd) return fail(os_error_text(ERROR_INVALID_HANDLE));
  return TempFile(std::move(fd), std::move(temp), std::move(dest));
}

Result<TempFile> TempFile::create_named(const std::filesystem::path& dest, const TempName& name, mode_t mode) {
  if (dest.empty()) return fail("no file name given");
  if (holds_nul(dest) || holds_nul(name.prefix) || holds_nul(name.suffix)) return fail(std::string(kNulPath));
  const std::wstring prefix = win::widen(name.prefix), suffix = win::widen(name.suffix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path temp = dest.parent_path() / (prefix + random_suffix() + suffix);
    // CREATE_NEW: whatever stands at the name, link or file, is never
    // opened. Others may read it (sharing its writing and deletion), but
    // nobody can write or delete it while it is held: that marks it as in
    // use (see remove_stale_temporaries). DELETE lets commit() rename it
    // through this handle.
    HANDLE h = ::CreateFileW(win::api_path(temp).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return opened(adopt(h), temp, dest, mode);
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(os_error_text(static_cast<int>(err)));
  }
  return fail(os_error_text(ERROR_FILE_EXISTS));
}

Result<TempFile> TempFile::create_as(const std::filesystem::path& temp, const std::filesystem::path& dest,
                                     mode_t mode) {
  if (temp.empty() || dest.empty()) return fail("no file name given");
  if (holds_nul(temp) || holds_nul(dest)) return fail(std::string(kNulPath));
  HANDLE h = ::CreateFileW(win::api_path(temp).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_error_text());
  return opened(adopt(h), temp, dest, mode);
}

Result<std::optional<TempFile>> TempFile::create_held(const std::filesystem::path& temp,
                                                      const std::filesystem::path& dest, mode_t mode) {
  if (temp.empty() || dest.empty()) return fail("no file name given");
  if (holds_nul(temp) || holds_nul(dest)) return fail(std::string(kNulPath));
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Held from its creation: while the handle is open, nobody else may
    // write or delete the file (see create_named).
    HANDLE h = ::CreateFileW(win::api_path(temp).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto file = opened(adopt(h), temp, dest, mode);
      if (!file) return fail(std::move(file.error()));
      return std::optional<TempFile>(std::move(*file));
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(os_error_text(static_cast<int>(err)));
    auto old = standing_at(temp);
    if (!old) return fail(std::move(old.error()));
    if (old->hold == Hold::held) return std::optional<TempFile>{};
    // The leftover of a write cut off: gone once this handle closes.
    if (old->hold == Hold::unheld)
      if (auto removed = remove_standing(*old); !removed) return fail(std::move(removed.error()));
  }
  return fail(os_error_text(ERROR_FILE_EXISTS));
}

Result<Hold> remove_unheld(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  auto s = standing_at(path);
  if (!s) return fail(std::move(s.error()));
  if (s->hold == Hold::unheld)
    if (auto removed = remove_standing(*s); !removed) return fail(std::move(removed.error()));
  return s->hold;
}

Result<void> TempFile::write(std::string_view bytes) {
  if (!fd_) return fail("the file is already closed");
  const HANDLE h = handle_of(fd_);
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail(win::last_error_text());
    done += written;
  }
  flushed_ = false;
  return {};
}

Result<void> shared::put_on_disk(const Fd& fd) {
  if (!::FlushFileBuffers(handle_of(fd))) return fail(win::last_error_text());
  return {};
}

Result<void> shared::close_written(Fd& fd) {
  if (fd.close() != 0) return fail(os_error_text(ERROR_WRITE_FAULT));
  return {};
}

Result<void> TempFile::commit() {
  if (temp_.empty()) return fail("the file is already closed");
  if (auto s = sync(); !s) return s;
  const std::wstring dest = win::api_path(dest_);
  if (!fd_) {
    // Closed by an earlier flush(). Write-through: the call returns once the
    // new name is on disk.
    if (const DWORD err = replace_file(win::api_path(temp_), dest, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        err != 0)
      return fail(os_error_text(static_cast<int>(err)));
    temp_.clear();
    return {};
  }
  // Held until it has its new name: a file nobody holds is taken for the
  // leftover of a write cut off, and another process would remove it.
  if (const DWORD err = rename_open(handle_of(fd_), dest); err != 0) return fail(os_error_text(static_cast<int>(err)));
  temp_.clear();
  // Flushing the file under its new name makes the file system write its
  // log, which holds the rename. Its bytes are on disk already: a failing
  // close loses none of them.
  ::FlushFileBuffers(handle_of(fd_));
  fd_.reset();
  return {};
}

Result<void> TempFile::commit_keeping(const std::filesystem::path& backup) {
  if (temp_.empty()) return fail("the file is already closed");
  if (holds_nul(backup)) return fail(std::string(kNulPath));
  if (auto f = flush(); !f) return f;
  const std::wstring dest = win::api_path(dest_);
  // The replace refuses a read-only file at DEST. The new file stays as it
  // was written, writable.
  ReadOnlyLifted writable(dest);
  if (const DWORD err = replace_keeping(dest, win::api_path(temp_), win::api_path(backup)); err != 0)
    return fail(os_error_text(static_cast<int>(err)));
  writable.keep();
  temp_.clear();
  flush_name(dest);
  return {};
}

Result<bool> TempFile::publish_new(const std::filesystem::path& path) {
  if (temp_.empty()) return fail("the file is already closed");
  if (holds_nul(path)) return fail(std::string(kNulPath));
  if (auto f = flush(); !f) return fail(std::move(f.error()));
  // Without MOVEFILE_REPLACE_EXISTING the move fails instead of replacing,
  // whatever stands there; unlike a hard link it works on every file system.
  if (::MoveFileExW(win::api_path(temp_).c_str(), win::api_path(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    temp_.clear();
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  if (err == ERROR_ACCESS_DENIED && ::GetFileAttributesW(win::api_path(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return false;  // a folder stands there
  return fail(os_error_text(static_cast<int>(err)));
}

void remove_stale_temporaries(const std::filesystem::path& folder, const TempName& name) {
  if (holds_nul(folder) || holds_nul(name.prefix) || holds_nul(name.suffix)) return;
  const std::wstring prefix = win::widen(name.prefix), suffix = win::widen(name.suffix);
  constexpr std::size_t kRandom = 6;  // the random part of TempFile::create_named's name
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(win::api_path(dir / (prefix + L"*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_ft;
  ::GetSystemTimeAsFileTime(&now_ft);
  const auto ticks = [](FILETIME t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  constexpr ULONGLONG kTenSeconds = 10ULL * 10'000'000ULL;  // in 100 ns units
  do {
    const std::wstring file = found.cFileName;
    if (file.size() != prefix.size() + kRandom + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
      continue;
    // Opening for deletion without sharing write or delete access fails while
    // a writer holds the file; a link is opened as itself, not followed.
    win::Handle h(::CreateFileW(win::api_path(dir / file).c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) continue;
    const bool plain = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    // A file just created may not be held by its writer yet; give it time.
    const bool old = ticks(info.ftLastWriteTime) + kTenSeconds < ticks(now_ft);
    if (!plain || !old) continue;
    FILE_DISPOSITION_INFO dispose{TRUE};
    ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  const std::wstring p = win::api_path(path);
  if (::DeleteFileW(p.c_str())) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  if (err == ERROR_ACCESS_DENIED) {
    ReadOnlyLifted writable(p);
    if (writable.lifted() && ::DeleteFileW(p.c_str())) {
      writable.keep();
      return {};
    }
  }
  return fail(os_error_text(static_cast<int>(err)));
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  // Sharing every access: a writer replacing the file meanwhile is not held up.
  win::Handle h(::CreateFileW(win::api_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::last_error_text());
  ReadCap cap(max_bytes);
  std::string out;
  // A file's length is known before it is read: one past the bound is
  // refused unread, and one within it is read into a buffer of its size.
  LARGE_INTEGER size;
  if (::GetFileType(h.get()) == FILE_TYPE_DISK && ::GetFileSizeEx(h.get(), &size)) {
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return fail(cap.file_past_text(path_to_utf8(path)));
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD r = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &r, nullptr)) return fail(win::last_error_text());
    if (r == 0) break;
    if (!cap.take(r)) return fail(cap.file_past_text(path_to_utf8(path)));
    out.append(buf, r);
  }
  return out;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  // Sharing every access, as read_file does. A folder is refused by the
  // open itself; a device or pipe name by its type before anything is read.
  HANDLE h =
      ::CreateFileW(win::api_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && is_dir(path)) return fail(os_error_text(ERROR_DIRECTORY));
    return fail(os_error_text(static_cast<int>(err)));
  }
  Fd fd = adopt(h);
  if (!fd) return fail(os_error_text(ERROR_INVALID_HANDLE));
  if (::GetFileType(h) != FILE_TYPE_DISK) return fail("Not a regular file");
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) return fail(win::last_error_text());
  // The copy gets its folder's access list, as every file written here does.
  return ReadOnlyFile(std::move(fd), static_cast<std::uint64_t>(size.QuadPart), 0644);
}

Result<std::size_t> ReadOnlyFile::read_some(std::span<char> out) {
  DWORD r = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!::ReadFile(handle_of(fd_), out.data(), want, &r, nullptr)) return fail(win::last_error_text());
  return static_cast<std::size_t>(r);
}

}  // namespace tv::platform
