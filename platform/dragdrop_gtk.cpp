// Drag and drop between the web view and the file manager.
//
// In: file drops (text/uri-list) from other programs are taken before WebKit
// sees them and reach the page as three events with local paths, since the
// page's own drop events carry no paths. WebKit's drop handlers are connected
// when the view is made and claim every motion, so they are blocked and
// called through only for drags this layer leaves to WebKit.
//
// Out: one promised item per drag over XDS (XdndDirectSave0): the name goes
// into the property of the drag's source window, the drop target writes the
// file:// URI of the place it chose back into it and asks for the
// XdndDirectSave0 selection; the item is written there and the answer is "S"
// or "E". The window keeps running while the item is written.
#include <gdk/gdkx.h>
#include <glib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_gtk_internal.h"
#include "platform/webview_bridge.h"

namespace vellora::platform::gtk {

namespace {

GdkAtom xds_atom() { return gdk_atom_intern_static_string("XdndDirectSave0"); }
GdkAtom text_plain_atom() { return gdk_atom_intern_static_string("text/plain"); }
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// ---- out ----

struct OutDrag {
  GdkDragContext* context = nullptr;
  DragOutItem item;
};

// One drag at a time per process (there is one pointer).
std::shared_ptr<OutDrag>& current_out() {
  static std::shared_ptr<OutDrag> out;
  return out;
}

bool is_our_drag_out(GdkDragContext* context) {
  auto& out = current_out();
  return out && out->context == context;
}

// The local path of a file:// URI naming this machine; empty otherwise.
std::string local_path_of(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  std::string out;
  if (path && (!host || !*host || std::strcmp(host, "localhost") == 0 ||
               std::strcmp(host, g_get_host_name()) == 0))
    out = path;
  g_free(path);
  g_free(host);
  return out;
}

std::string read_place(GdkDragContext* context) {
  GdkWindow* source = gdk_drag_context_get_source_window(context);
  if (!source) return {};
  guchar* data = nullptr;
  gint length = 0;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  std::string uri;
  if (gdk_property_get(source, xds_atom(), GDK_NONE, 0, 65536, FALSE, &type, &format, &length,
                       &data) &&
      data && format == 8)
    uri.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  // Some targets end the URI with a line break or a NUL.
  while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r' || uri.back() == '\0'))
    uri.pop_back();
  return uri.empty() ? std::string() : local_path_of(uri);
}

void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint,
                      guint, gpointer) {
  if (!is_our_drag_out(context) || gtk_selection_data_get_target(data) != xds_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-get");
  auto out = current_out();  // kept while the item is written
  auto result = std::make_shared<std::atomic<int>>(-1);
  out->item.write(read_place(context), [result](bool ok) {
    result->store(ok ? 1 : 0);
    g_main_context_wakeup(nullptr);
  });
  // The drop target waits for the answer; the window goes on meanwhile.
  while (result->load() < 0) g_main_context_iteration(nullptr, TRUE);
  const guchar answer = result->load() == 1 ? 'S' : 'E';
  gtk_selection_data_set(data, xds_atom(), 8, &answer, 1);
}

void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer) {
  if (!is_our_drag_out(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-end");
  if (GdkWindow* source = gdk_drag_context_get_source_window(context))
    gdk_property_delete(source, xds_atom());
  current_out().reset();
}

// ---- in ----

// The signals of a drop target, each with the handlers WebKit connected.
enum Signal { Motion, Leave, Drop, Received, kSignals };
constexpr const char* kSignalNames[kSignals] = {"drag-motion", "drag-leave", "drag-drop",
                                                "drag-data-received"};

struct FileDrops {
  GtkWidget* view = nullptr;
  std::vector<gulong> webkit[kSignals];
  gulong own[kSignals] = {};
  GdkDragContext* over = nullptr;      // a file drag of ours is over the view
  GdkDragContext* dropping = nullptr;  // its paths have been asked for
};

bool offers_files(GdkDragContext* context) {
  return g_list_find(gdk_drag_context_list_targets(context), uri_list_atom()) != nullptr;
}

// A drag for this layer: files from another program.
bool ours(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_files(context);
}

// Runs WebKit's own handlers of one signal for a drag this layer leaves to it.
template <class... A>
void forward(FileDrops& d, Signal s, A... args) {
  g_signal_handler_block(d.view, d.own[s]);
  for (gulong id : d.webkit[s]) g_signal_handler_unblock(d.view, id);
  g_signal_emit_by_name(d.view, kSignalNames[s], args...);
  for (gulong id : d.webkit[s]) g_signal_handler_block(d.view, id);
  g_signal_handler_unblock(d.view, d.own[s]);
}

void send_to_page(FileDrops& d, std::string_view event, const std::string& payload) {
  expect_main_thread("a drag event was sent to the page");
  const std::string script = bridge::emit_script(event, payload);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(d.view), script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Widget coordinates as the page wants them: device pixels.
std::pair<int, int> device(FileDrops& d, gint x, gint y) {
  const int scale = gtk_widget_get_scale_factor(d.view);
  return {x * scale, y * scale};
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto& d = *static_cast<FileDrops*>(p);
  if (is_our_drag_out(context)) {
    gdk_drag_status(context, GdkDragAction(0), time);  // no drop onto itself
    return TRUE;
  }
  if (!ours(context)) {
    gboolean handled = FALSE;
    forward(d, Motion, context, x, y, time, &handled);
    return handled;
  }
  d.over = context;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  auto [dx, dy] = device(d, x, y);
  send_to_page(d, bridge::kDragOverEvent, bridge::drag_over_payload(dx, dy));
  return TRUE;
}

void on_leave(GtkWidget*, GdkDragContext* context, guint time, gpointer p) {
  auto& d = *static_cast<FileDrops*>(p);
  if (d.over != context) {
    if (!is_our_drag_out(context)) forward(d, Leave, context, time);
    return;
  }
  // GTK sends leave before a drop too; the page clears its highlight either way.
  d.over = nullptr;
  send_to_page(d, bridge::kDragLeaveEvent, "null");
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto& d = *static_cast<FileDrops*>(p);
  if (is_our_drag_out(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  if (!ours(context)) {
    gboolean handled = FALSE;
    forward(d, Drop, context, x, y, time, &handled);
    return handled;
  }
  d.dropping = context;
  gtk_drag_get_data(d.view, context, uri_list_atom(), time);
  return TRUE;
}

void on_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                 guint info, guint time, gpointer p) {
  auto& d = *static_cast<FileDrops*>(p);
  if (d.dropping != context) {
    forward(d, Received, context, x, y, data, info, time);
    return;
  }
  d.dropping = nullptr;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Only local files are dropped in; other URIs are left out.
      if (std::string path = local_path_of(*u); !path.empty()) paths.push_back(std::move(path));
    }
    g_strfreev(uris);
  }
  auto [dx, dy] = device(d, x, y);
  send_to_page(d, bridge::kDropEvent, bridge::drop_payload(paths, dx, dy));
  gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace

void install_drag_and_drop(GtkWindowHandle& window) {
  GtkWidget* view = GTK_WIDGET(window.view());
  auto* d = new FileDrops{view};
  // WebKit's handlers, connected when the view was made, are held back.
  for (int s = 0; s < kSignals; ++s) {
    const guint id = g_signal_lookup(kSignalNames[s], GTK_TYPE_WIDGET);
    while (gulong h = g_signal_handler_find(
               view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id, 0, nullptr,
               nullptr, nullptr)) {
      g_signal_handler_block(view, h);
      d->webkit[s].push_back(h);
    }
  }
  d->own[Motion] = g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), d);
  d->own[Leave] = g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), d);
  d->own[Drop] = g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), d);
  d->own[Received] = g_signal_connect(view, "drag-data-received", G_CALLBACK(on_received), d);
  // The view lives as long as its window; the record goes with it.
  g_object_set_data_full(G_OBJECT(view), "vellora-file-drops", d,
                         +[](gpointer p) { delete static_cast<FileDrops*>(p); });
  g_signal_connect(view, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(view, "drag-end", G_CALLBACK(on_drag_end), nullptr);
}

DesktopStatus begin_drag_out(GtkWindowHandle& window, std::vector<DragOutItem> items) {
  expect_main_thread("a drag out began");
  GtkWidget* view = window.view() ? GTK_WIDGET(window.view()) : nullptr;
  GdkWindow* gdk_window = view ? gtk_widget_get_window(view) : nullptr;
  if (!gdk_window) return std::unexpected(std::string(kNoContentView));
  GdkDisplay* display = gtk_widget_get_display(view);
  if (!GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string(kDragNeedsX11));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = 0, y = 0;
  GdkModifierType mask = GdkModifierType(0);
  if (pointer) gdk_window_get_device_position(gdk_window, pointer, &x, &y, &mask);
  // The drag belongs to a press that is still held.
  if (!pointer || !(mask & GDK_BUTTON1_MASK)) return std::unexpected(std::string(kNoMouseEvent));
  if (items.empty()) return std::unexpected(std::string(kNothingToDrag));

  auto out = std::make_shared<OutDrag>();
  out->item = std::move(items.front());
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, xds_atom(), 0, 0);
  current_out() = out;
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(view, targets, GDK_ACTION_COPY, 1, nullptr, x, y);
  gtk_target_list_unref(targets);
  if (!context) {
    current_out().reset();
    return std::unexpected("the drag could not start");
  }
  out->context = context;
  if (GdkWindow* source = gdk_drag_context_get_source_window(context)) {
    const std::string& name = out->item.name;
    gdk_property_change(source, xds_atom(), text_plain_atom(), 8, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(name.data()), static_cast<gint>(name.size()));
  }
  gchar* type = out->item.is_dir ? g_strdup("inode/directory")
                                 : g_content_type_guess(out->item.name.c_str(), nullptr, 0, nullptr);
  if (GIcon* icon = g_content_type_get_icon(type)) {
    gtk_drag_set_icon_gicon(context, icon, 0, 0);
    g_object_unref(icon);
  }
  g_free(type);
  return {};
}

}  // namespace vellora::platform::gtk
