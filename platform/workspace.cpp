#include "platform/workspace.h"

#include <atomic>

#include "src/base/percent.h"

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

// The release pairs with the acquire in workspace(), so a reader sees the object fully built.
void set_workspace(Workspace* installed) { slot().store(installed, std::memory_order_release); }

std::string file_uri(std::string_view path) {
  static constexpr percent::Keep kKeep = percent::kUnreserved.with("/");
  return "file://" + percent::encode(path, kKeep);
}

}  // namespace vellora::platform
