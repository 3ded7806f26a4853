#include "desktop/gtk/dialogs.hpp"

#include <filesystem>

#include "desktop/gtk/gobject.hpp"
#include "platform/paths.hpp"

namespace tv::gtk {
namespace {

using shell::Json;

struct Pending {
  std::string kind;
  bool multiple = false;
  shell::HostServices::DialogDone done;
};

Json chosen_files(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    GCharPtr name(gtk_file_chooser_get_filename(chooser));
    return name ? Json(name.get()) : Json(nullptr);
  }
  Json list = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) list.push_back(static_cast<const char*>(n->data));
  g_slist_free_full(names, g_free);
  return list;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  Json answer =
      response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(dialog), pending->multiple) : Json(nullptr);
  g_object_unref(dialog);
  pending->done(std::move(answer));
}

void show_chooser(GtkWindow* parent, const std::string& kind, const Json& options,
                  shell::HostServices::DialogDone done) {
  const bool save = kind == "save";
  const bool directory = !save && options.value("directory", false);
  const bool multiple = !save && options.value("multiple", false);
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = shell::dialog_text(options, "title",
                                               save        ? "Save File"
                                               : directory ? "Select Folder"
                                                           : "Open File");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  const std::filesystem::path start = platform::path_from_utf8(shell::dialog_text(options, "defaultPath", ""));
  if (!start.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      if (start.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
      if (save)
        gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      else
        gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  auto* pending = new Pending{kind, multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (pending->kind == "ask") return pending->done(response == GTK_RESPONSE_YES);
  if (pending->kind == "confirm") return pending->done(response == GTK_RESPONSE_OK);
  pending->done(nullptr);
}

void show_message(GtkWindow* parent, const std::string& kind, const Json& options,
                  shell::HostServices::DialogDone done) {
  const std::string level = shell::dialog_text(options, "kind", "info");
  const GtkMessageType type = level == "warning"  ? GTK_MESSAGE_WARNING
                              : level == "error"  ? GTK_MESSAGE_ERROR
                              : kind == "message" ? GTK_MESSAGE_INFO
                                                  : GTK_MESSAGE_QUESTION;
  const GtkButtonsType buttons = kind == "ask"       ? GTK_BUTTONS_YES_NO
                                 : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                     : GTK_BUTTONS_OK;
  const std::string message = shell::dialog_text(options, "message", "");
  // The text goes in as a "%s" argument, never as the format itself.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, buttons, "%s", message.c_str());
  if (auto it = options.find("title"); it != options.end() && it->is_string())
    gtk_window_set_title(GTK_WINDOW(dialog), it->get_ref<const std::string&>().c_str());
  auto* pending = new Pending{kind, false, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace

void show_dialog(GtkWindow* parent, const std::string& kind, const Json& options,
                 shell::HostServices::DialogDone done) {
  if (kind == "open" || kind == "save") return show_chooser(parent, kind, options, std::move(done));
  show_message(parent, kind, options, std::move(done));
}

}  // namespace tv::gtk
