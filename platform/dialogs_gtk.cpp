#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "platform/dialogs.h"

namespace vellora::platform::dialogs {

namespace {

using json = nlohmann::json;

json parse_options(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string text_of(const json& j, const char* key, const char* fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

bool flag_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

struct Pending {
  std::function<void(std::string)> done;
  bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (pending->multiple)
      answer = paths;
    else if (!paths.empty())
      answer = paths.front();
  }
  pending->done(answer.dump());
  delete pending;
  g_object_unref(dialog);
}

}  // namespace

void open_file(void* parent, std::string_view options_json, bool save,
               std::function<void(std::string json)> done) {
  const json options = parse_options(options_json);
  const bool directory = flag_of(options, "directory");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN);
  const std::string title = text_of(options, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, save ? "_Save" : "_Open",
      "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = !save && flag_of(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto def = text_of(options, "defaultPath"); !def.empty()) {
    if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    else if (save)
      gtk_file_chooser_set_current_name(chooser, def.c_str());
    else
      gtk_file_chooser_set_filename(chooser, def.c_str());
  }
  if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
      if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
        for (const auto& e : *ex)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* pending = new Pending{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message(void* parent, std::string_view options_json, std::function<void(std::string json)> done) {
  const json options = parse_options(options_json);
  const std::string kind = text_of(options, "kind", "info");
  const std::string buttons = text_of(options, "buttons", "ok");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "okcancel" ? GTK_BUTTONS_OK_CANCEL
                       : buttons == "yesno"  ? GTK_BUTTONS_YES_NO
                                             : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                             GTK_DIALOG_MODAL, type, set, "%s",
                                             text_of(options, "message").c_str());
  if (auto title = text_of(options, "title"); !title.empty())
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new Pending{std::move(done), false};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                     p->done(yes ? "true" : "false");
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace vellora::platform::dialogs
