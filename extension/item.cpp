/*
 * Turns one listing entry into the host's item: version, type and dates come from the entry alone,
 * while the identifiers come from the state, which may gain new paths by it.
 */
#include "extension/item.h"

namespace vellora::ext {

namespace fp = platform::fp;

fp::ItemVersion item_version(const DavEntry& entry) {
  std::string v = entry.version();
  // Version "x" at "/a.txt" gives metadata "x|/a.txt".
  return {v, v + "|" + entry.path};
}

std::string path_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

fp::Item make_item(const DavEntry& entry, State& state, std::string_view display_name) {
  fp::Item item;
  item.identifier = state.id(entry.path);
  item.parent_identifier = state.id(parent_path(entry.path));
  item.filename = entry.path == "/" ? std::string(display_name) : entry.name();
  if (entry.is_dir) {
    item.content_type = std::string(fp::kTypeFolder);
  } else {
    item.content_type = fp::content_type_for_extension(path_extension(entry.name()));
    // Set for files only; a folder's size never reaches the host.
    item.document_size = entry.size;
  }
  item.content_modification_date = entry.modified;
  item.creation_date = entry.modified;
  item.version = item_version(entry);
  item.capabilities = kItemCapabilities;
  return item;
}

}  // namespace vellora::ext
