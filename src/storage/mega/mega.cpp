#include "src/storage/mega/mega.h"

#include <openssl/sha.h>

#include <map>

#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::mega {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> path_segments(const std::vector<std::string>& start_folder,
                                       std::string_view path) {
  auto out = start_folder;
  for (auto& p : split_path(path)) out.push_back(std::move(p));
  return out;
}

std::string session_key(std::string_view email, std::string_view secret) {
  std::string material = text::to_lower(text::trim(email)) + "\n" + std::string(secret);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return util::hex_lower(digest, sizeof digest);
}

namespace {
struct SessionMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SessionSlot>> slots;
};
SessionMap& session_map() {
  static SessionMap m;
  return m;
}
}  // namespace

std::shared_ptr<SessionSlot> session_slot(const std::string& key) {
  auto& m = session_map();
  std::lock_guard lock(m.mu);
  auto& slot = m.slots[key];
  if (!slot) slot = std::make_shared<SessionSlot>();
  return slot;
}

std::vector<std::shared_ptr<SessionSlot>> session_slots() {
  auto& m = session_map();
  std::lock_guard lock(m.mu);
  std::vector<std::shared_ptr<SessionSlot>> out;
  for (auto& [k, v] : m.slots) out.push_back(v);
  return out;
}

}  // namespace vellora::mega
