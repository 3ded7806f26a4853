#include "platform/file_tree.hpp"

#include <windows.h>

#include <cstring>

#include "platform/files.hpp"
#include "platform/os_text.hpp"
#include "platform/windows/wide.hpp"

// A link here is any name-surrogate reparse point: a symbolic link or a
// junction (mount point). Other reparse points (deduplicated files, cloud
// placeholders) are the files they stand for.

namespace tv::platform {
namespace {

bool is_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

bool gone(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH || err == ERROR_DIRECTORY;
}

// Opens `path` to look at it only: no read or write access, every sharing
// allowed, folders too (backup semantics).
win::Handle open_for_info(const std::filesystem::path& path, bool own_link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (own_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win::Handle(::CreateFileW(win::api_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   flags, nullptr));
}

FileId id_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  // ReFS gives 128-bit file ids; the 64-bit index of the older call may then
  // not tell files apart. Systems without the newer call keep the older one.
  FILE_ID_INFO wide{};
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &wide, sizeof wide)) {
    std::uint64_t low = 0, high = 0;
    static_assert(sizeof wide.FileId.Identifier == 16);
    std::memcpy(&low, wide.FileId.Identifier, 8);
    std::memcpy(&high, wide.FileId.Identifier + 8, 8);
    return FileId{wide.VolumeSerialNumber, low, high};
  }
  return FileId{info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                0};
}

Result<void> remove_one(const std::filesystem::path& path, DWORD attributes) {
  // A link to a folder (or a junction) is removed as a folder, which removes
  // the link and never what it leads to.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return remove_file(path);
  const std::wstring p = win::api_path(path);
  if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (::RemoveDirectoryW(p.c_str())) return {};
  const DWORD err = ::GetLastError();
  if (gone(err)) return {};
  return fail(os_error_text(static_cast<int>(err)));
}

}  // namespace

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path, Links links) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  const win::Handle h = open_for_info(path, links == Links::own);
  if (!h) {
    const DWORD err = ::GetLastError();
    if (gone(err)) return std::optional<FileInfo>{};
    return fail(os_error_text(static_cast<int>(err)));
  }
  FileInfo out;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return out;  // a device, a pipe: "other"
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(win::last_error_text());
  out.id = id_of(h.get(), info);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool tagged = ::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag);
  if (links == Links::own && tagged && is_link(tag.FileAttributes, tag.ReparseTag)) {
    out.kind = FileKind::link;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = FileKind::directory;
  } else {
    out.kind = FileKind::regular;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return out;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = file_info(a), ib = file_info(b);
  return ia && ib && *ia && *ib && (*ia)->id == (*ib)->id;
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  const win::Handle h = open_for_info(path, false);
  if (!h) return fail(win::last_error_text());
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(win::last_error_text());
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  // The answer is in the "\\?\" form; the plain form is what users see.
  if (out.starts_with(L"\\\\?\\UNC\\"))
    out = L"\\\\" + out.substr(8);
  else if (out.starts_with(L"\\\\?\\"))
    out = out.substr(4);
  return std::filesystem::path(out);
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  if (holds_nul(folder)) return fail(std::string(kNulPath));
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(win::api_path(folder / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // An empty root lists nothing at all, not even "." and "..".
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};
    return fail(os_error_text(static_cast<int>(err)));
  }
  std::vector<FolderEntry> out;
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      FolderEntry entry;
      entry.name = win::narrow(name);
      // Only text that goes back to the same UTF-16 names the entry.
      entry.exact_name = win::widen(entry.name) == name;
      if (is_link(found.dwFileAttributes, found.dwReserved0))
        entry.kind = FileKind::link;
      else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        entry.kind = FileKind::directory;
      else
        entry.kind = FileKind::regular;
      out.push_back(std::move(entry));
    }
    if (!::FindNextFileW(search, &found)) {
      const DWORD err = ::GetLastError();
      ::FindClose(search);
      if (err == ERROR_NO_MORE_FILES) return out;
      return fail(os_error_text(static_cast<int>(err)));
    }
  }
}

Result<void> remove_tree(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail(std::string(kNulPath));
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(win::api_path(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    if (gone(err)) return {};
    return fail(os_error_text(static_cast<int>(err)));
  }
  const bool folder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto entries = list_folder(path);
    if (!entries) return fail(std::move(entries.error()));
    for (const FolderEntry& e : *entries) {
      if (!e.exact_name) return fail("A name in " + win::narrow(path.native()) + " has no UTF-8 form: " + e.name);
      if (auto r = remove_tree(path / win::widen(e.name)); !r) return r;
    }
  }
  // Any reparse point is removed as itself: a folder link as a folder, a
  // file link as a file; its target stays.
  return remove_one(path, data.dwFileAttributes);
}

}  // namespace tv::platform
