/*
 * Opens URIs with the desktop's default application and shows files in the file manager, through
 * GIO and the session D-Bus, returning GLib failures as error text.
 */
#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "platform/desktop_gtk.h"

namespace vellora::platform {

namespace {

// Takes ownership of the error: the message is copied before the free, so the caller must not
// touch the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class GioWorkspace final : public Workspace {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    GError* error = nullptr;
    const std::string text(uri);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
      return std::unexpected(take_error(error));
    return {};
  }

  std::expected<void, std::string> reveal(std::string_view path) override {
    const std::string uri = file_uri(path);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", uri.c_str());
      // g_variant_new has used up the builder and the call takes the floating parameters, so
      // neither is freed here. The call blocks for at most 3000 ms before it counts as failed.
      GVariant* result = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(bus);
      if (result) {
        g_variant_unref(result);
        return {};
      }
    }
    // Reached without a bus or after a failed call; that error is dropped, since the fallback
    // reports its own.
    if (error) g_error_free(error);
    // No file manager service: open the folder that holds it.
    return open_uri(file_uri(std::filesystem::path(std::string(path)).parent_path().string()));
  }
};

}  // namespace

std::unique_ptr<Workspace> make_gio_workspace() { return std::make_unique<GioWorkspace>(); }

}  // namespace vellora::platform
