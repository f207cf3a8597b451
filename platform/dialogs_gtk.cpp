/*
 * Builds GTK file choosers and message boxes from JSON options and shows them without blocking.
 * Both entry points move the caller's callback into a heap object, connect it to the dialog's
 * response signal and return while the dialog is still open. The main loop later delivers the
 * response, whose handler answers the callback, frees that object and releases the dialog, in that
 * order.
 */
#include <gtk/gtk.h>

#include <vector>

#include "platform/dialogs.h"
#include "src/base/json.h"

namespace vellora::platform::dialogs {

namespace {

using json::Value;

// Options the dialog does not understand, or of another type, are left out.
Value parse_options(std::string_view text) { return json::parse(text).value_or(Value()); }

// The fallback covers a missing key or a value that is not a string; an empty string that is
// present comes back empty.
std::string text_of(const Value& options, const char* key, const char* fallback = "") {
  const Value* v = options.find(key);
  return v && v->string() ? *v->string() : std::string(fallback);
}

bool flag_of(const Value& options, const char* key) {
  const Value* v = options.find(key);
  return v && v->boolean().value_or(false);
}

// Keeps the callback alive between showing a dialog and its response. The response handler deletes
// it, so it serves one response only.
struct Pending {
  std::function<void(std::string)> done;
  bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Stays unset unless the user accepts, so cancelling or closing answers null, while accepting
  // with no files is an empty list.
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    chosen.emplace();
    for (GSList* f = files; f; f = f->next) {
      // The list and its strings belong to the caller: each name is copied before it is freed, and
      // g_slist_free then releases only the nodes.
      chosen->push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  pending->done(chosen_answer(chosen, pending->multiple));
  delete pending;
  // A native chooser is not a widget, so it is released by dropping the reference its constructor
  // returned.
  g_object_unref(dialog);
}

}  // namespace

void open_file(void* parent, std::string_view options_json, bool save,
               std::function<void(std::string json)> done) {
  const Value options = parse_options(options_json);
  const bool directory = flag_of(options, "directory");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN);
  const std::string title = text_of(options, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, save ? "_Save" : "_Open",
      "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // Saving yields a single path even if the options ask for several. The handler gets this
  // adjusted value, so the answer's shape matches what the chooser allowed.
  const bool multiple = !save && flag_of(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // An existing folder is opened as the starting place. Otherwise saving fills in the name field,
  // since the file need not exist yet, and opening preselects the file.
  if (auto def = text_of(options, "defaultPath"); !def.empty()) {
    if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    else if (save)
      gtk_file_chooser_set_current_name(chooser, def.c_str());
    else
      gtk_file_chooser_set_filename(chooser, def.c_str());
  }
  if (const Value* filters = options.find("filters"); filters && filters->array()) {
    for (const auto& f : *filters->array()) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
      // An extension is given without its dot: "png" becomes the pattern "*.png". Entries that are
      // not strings are skipped.
      if (const Value* ex = f.find("extensions"); ex && ex->array())
        for (const auto& e : *ex->array())
          if (e.string()) gtk_file_filter_add_pattern(filter, ("*." + *e.string()).c_str());
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* pending = new Pending{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message(void* parent, std::string_view options_json, std::function<void(std::string json)> done) {
  const Value options = parse_options(options_json);
  const std::string kind = text_of(options, "kind", "info");
  const std::string buttons = text_of(options, "buttons", "ok");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  const std::string ok_label = text_of(options, "okLabel");
  const std::string cancel_label = text_of(options, "cancelLabel");
  // One label is enough to leave the stock buttons: okLabel "Delete" alone gives "_Cancel" and
  // "Delete". Labels are ignored for the other button sets.
  const bool labelled = buttons == "okcancel" && (!ok_label.empty() || !cancel_label.empty());
  GtkButtonsType set = labelled                  ? GTK_BUTTONS_NONE
                       : buttons == "okcancel" ? GTK_BUTTONS_OK_CANCEL
                       : buttons == "yesno"  ? GTK_BUTTONS_YES_NO
                                             : GTK_BUTTONS_OK;
  // The text is passed as an argument to "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                             GTK_DIALOG_MODAL, type, set, "%s",
                                             text_of(options, "message").c_str());
  if (labelled) {
    // The hand-made buttons use the stock response ids, because the handler tells the answers
    // apart by id and not by label.
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.empty() ? "_Cancel" : cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.empty() ? "_OK" : ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  if (auto title = text_of(options, "title"); !title.empty())
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new Pending{std::move(done), false};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Closing the box or pressing Escape gives another response id, so it answers
                     // false, even when OK is the only button.
                     bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                     p->done(yes ? "true" : "false");
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace vellora::platform::dialogs
