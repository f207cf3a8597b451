// The GIO checks behind opening links and files. Plain GIO (no display), so
// they live in vellora_platform beside the Workspace slot.
#include <gio/gio.h>

#include <string>

#include "platform/workspace.h"

namespace vellora::platform {

bool is_valid_uri(std::string_view text) {
  const std::string uri(text);
  return g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
}

bool may_run_as_program(std::string_view path) {
  const std::string p(path);
  GFile* file = g_file_new_for_path(p.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (!info) return true;
  const char* type = g_file_info_get_content_type(info);
  const bool runs = !type || g_content_type_can_be_executable(type);
  g_object_unref(info);
  return runs;
}

}  // namespace vellora::platform
