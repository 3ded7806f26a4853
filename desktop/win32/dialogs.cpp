#include "desktop/win32/dialogs.hpp"

#include <shobjidl.h>

#include <filesystem>

#include "desktop/win32/com.hpp"
#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"

namespace tv::win32 {
namespace {

using platform::win::narrow;
using platform::win::widen;
using shell::Json;

// The file-system path of a chosen item; nothing for an item that has none
// (a library or a device), which the dialog's options already rule out.
std::optional<std::string> item_path(IShellItem* item) {
  LPWSTR raw = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || !raw) return std::nullopt;
  std::string path = narrow(raw);
  ::CoTaskMemFree(raw);
  return path;
}

Com<IShellItem> folder_item(const std::filesystem::path& folder) {
  Com<IShellItem> item;
  if (FAILED(
          ::SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(item.out()))))
    return {};
  return item;
}

// Starts the dialog at `defaultPath`: a folder opens there; a file opens in
// its folder with its name filled in.
void start_at(IFileDialog* dialog, const std::string& default_path) {
  if (default_path.empty()) return;
  const std::filesystem::path start = platform::path_from_utf8(default_path);
  std::error_code ec;
  if (std::filesystem::is_directory(start, ec)) {
    if (auto item = folder_item(start)) dialog->SetFolder(item.get());
    return;
  }
  if (start.has_parent_path())
    if (auto item = folder_item(start.parent_path())) dialog->SetFolder(item.get());
  dialog->SetFileName(start.filename().c_str());
}

Json choose_file(HWND parent, bool save, const Json& options) {
  const bool directory = !save && options.value("directory", false);
  const bool multiple = !save && options.value("multiple", false);
  Com<IFileDialog> dialog;
  const HRESULT made = save ? ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                 IID_IFileSaveDialog, reinterpret_cast<void**>(dialog.out()))
                            : ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                 IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.out()));
  if (FAILED(made) || !dialog) return nullptr;

  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  flags |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  if (save) flags |= FOS_OVERWRITEPROMPT;
  if (directory) flags |= FOS_PICKFOLDERS;
  if (multiple) flags |= FOS_ALLOWMULTISELECT;
  dialog->SetOptions(flags);
  const std::string title = shell::dialog_text(options, "title", "");
  if (!title.empty()) dialog->SetTitle(widen(title).c_str());
  start_at(dialog.get(), shell::dialog_text(options, "defaultPath", ""));

  // Cancelled or failed alike: no path.
  if (FAILED(dialog->Show(parent))) return nullptr;
  if (multiple) {
    Com<IFileOpenDialog> open;
    Com<IShellItemArray> items;
    if (FAILED(dialog->QueryInterface(IID_IFileOpenDialog, reinterpret_cast<void**>(open.out()))) ||
        FAILED(open->GetResults(items.out())))
      return nullptr;
    DWORD count = 0;
    items->GetCount(&count);
    Json list = Json::array();
    for (DWORD i = 0; i < count; ++i) {
      Com<IShellItem> item;
      if (SUCCEEDED(items->GetItemAt(i, item.out())))
        if (auto path = item_path(item.get())) list.push_back(std::move(*path));
    }
    return list;
  }
  Com<IShellItem> item;
  if (FAILED(dialog->GetResult(item.out()))) return nullptr;
  auto path = item_path(item.get());
  return path ? Json(std::move(*path)) : Json(nullptr);
}

Json ask(HWND parent, const std::string& kind, const Json& options) {
  // Without a title of its own the box takes the window's, the product's name.
  std::wstring title = widen(shell::dialog_text(options, "title", ""));
  if (title.empty() && parent) {
    wchar_t own[256] = {};
    ::GetWindowTextW(parent, own, 256);
    title = own;
  }
  const int answer = ::MessageBoxW(parent, widen(shell::dialog_text(options, "message", "")).c_str(), title.c_str(),
                                   message_box_style(kind, options));
  if (kind == "ask") return answer == IDYES;
  if (kind == "confirm") return answer == IDOK;
  return nullptr;
}

}  // namespace

UINT message_box_style(const std::string& kind, const Json& options) {
  const std::string level = shell::dialog_text(options, "kind", "info");
  const UINT icon = level == "warning"  ? MB_ICONWARNING
                    : level == "error"  ? MB_ICONERROR
                    : kind == "message" ? MB_ICONINFORMATION
                                        : MB_ICONQUESTION;
  const UINT buttons = kind == "ask" ? MB_YESNO : kind == "confirm" ? MB_OKCANCEL : MB_OK;
  return buttons | icon | MB_APPLMODAL;
}

void show_dialog(HWND parent, const std::string& kind, const Json& options, shell::HostServices::DialogDone done) {
  // Both dialogs are modal: the answer is there when they return, and the
  // loop they run meanwhile keeps the main loop's work flowing.
  if (kind == "open" || kind == "save") return done(choose_file(parent, kind == "save", options));
  done(ask(parent, kind, options));
}

}  // namespace tv::win32
