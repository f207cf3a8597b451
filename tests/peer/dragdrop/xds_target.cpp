// A drop target that takes XDS (XdndDirectSave0) drags, as file managers do:
// it names the place FOLDER/{the promised name}, asks the source to write it
// and prints "XDS {S|E} {path}". Also "READY" once its window is shown.
//
//   vellora_xds_target FOLDER X Y
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string folder;
// Written by on_drop and read by on_received, which runs later, once the source has answered; it
// holds the latest drop only.
std::string place;

// The same atom names the drag target and the property on the source's window that carries first
// the file name, then the full URI.
GdkAtom xds() { return gdk_atom_intern_static_string("XdndDirectSave0"); }

// The area is set up without GtkDestDefaults, so this handler accepts the drag itself: the status
// offers a copy, and TRUE says the pointer is over a valid drop zone.
gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  GdkWindow* source = gdk_drag_context_get_source_window(context);
  guchar* data = nullptr;
  gint length = 0;
  GdkAtom type;
  gint format = 0;
  std::string name;
  if (gdk_property_get(source, xds(), GDK_NONE, 0, 4096, FALSE, &type, &format, &length, &data) && data)
    name.assign(reinterpret_cast<char*>(data), length);
  g_free(data);
  place = folder + "/" + name;
  gchar* uri = g_filename_to_uri(place.c_str(), nullptr, nullptr);
  // Has to come before gtk_drag_get_data: the source reads the property when it is asked for the
  // data, to learn where to write.
  gdk_property_change(source, xds(), gdk_atom_intern_static_string("text/plain"), 8,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<guchar*>(uri), static_cast<gint>(strlen(uri)));
  g_free(uri);
  gtk_drag_get_data(widget, context, xds(), time);
  return TRUE;
}

void on_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                 guint time, gpointer) {
  gint length = 0;
  const guchar* answer = gtk_selection_data_get_data_with_length(data, &length);
  // The first byte of the answer is its status; an empty or failed answer has a length of 0 or
  // less and is shown as '?'.
  const char c = length > 0 ? static_cast<char>(answer[0]) : '?';
  std::printf("XDS %c %s\n", c, place.c_str());
  std::fflush(stdout);
  // Only S ends the drag as a success; FALSE tells the source to keep its data.
  gtk_drag_finish(context, c == 'S', FALSE, time);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  folder = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "XDS target");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 250);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry entry = {const_cast<gchar*>("XdndDirectSave0"), 0, 0};
  gtk_drag_dest_set(area, GtkDestDefaults(0), &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(area, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(area, "drag-data-received", G_CALLBACK(on_received), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("READY\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
