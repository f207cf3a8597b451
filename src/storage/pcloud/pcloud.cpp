#include "src/storage/pcloud/pcloud.h"

#include <array>

#include "src/base/text.h"
#include "src/storage/paths.h"

namespace vellora::pcloud {

std::string api_base(std::string_view endpoint) {
  std::string_view e = text::trim(endpoint);
  while (e.ends_with('/')) e.remove_suffix(1);
  if (e.empty()) return std::string(kUsApi);
  std::string url = e.find("://") != std::string_view::npos ? std::string(e) : "https://" + std::string(e);
  static constexpr std::array<std::string_view, 3> kUsWeb{
      "https://pcloud.com", "https://www.pcloud.com", "https://my.pcloud.com"};
  static constexpr std::array<std::string_view, 2> kEuWeb{"https://e.pcloud.com",
                                                          "https://e1.pcloud.com"};
  for (auto w : kUsWeb)
    if (url == w) return std::string(kUsApi);
  for (auto w : kEuWeb)
    if (url == w) return std::string(kEuApi);
  return url;
}

std::string full_path(std::string_view base_folder, std::string_view path) {
  if (backend::names_start_folder(path)) return std::string(base_folder);
  return backend::join_path(base_folder, path);
}

}  // namespace vellora::pcloud
