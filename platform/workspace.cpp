#include "platform/workspace.h"

#include <atomic>

namespace vellora::platform {

namespace {

class NoDesktop final : public Workspace {
 public:
  std::expected<void, std::string> open_uri(std::string_view) override {
    return std::unexpected("no desktop session");
  }
  std::expected<void, std::string> reveal(std::string_view) override {
    return std::unexpected("no desktop session");
  }
};

std::atomic<Workspace*>& slot() {
  static std::atomic<Workspace*> s{nullptr};
  return s;
}

}  // namespace

Workspace& workspace() {
  if (auto* w = slot().load(std::memory_order_acquire)) return *w;
  static NoDesktop none;
  return none;
}

void set_workspace(Workspace* installed) { slot().store(installed, std::memory_order_release); }

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vellora::platform
