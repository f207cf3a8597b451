// A desktop that records what it is asked to open or show, installed as the
// platform's Workspace for the life of the object.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace vellora::test {

class RecordingWorkspace final : public platform::Workspace {
 public:
  RecordingWorkspace() { platform::set_workspace(this); }
  ~RecordingWorkspace() override { platform::set_workspace(nullptr); }
  RecordingWorkspace(const RecordingWorkspace&) = delete;
  RecordingWorkspace& operator=(const RecordingWorkspace&) = delete;

  std::expected<void, std::string> open_uri(std::string_view uri) override {
    ops.push_back("open " + std::string(uri));
    if (refuse.contains(std::string(uri))) return std::unexpected("no handler");
    return {};
  }
  std::expected<void, std::string> reveal(std::string_view path) override {
    ops.push_back("reveal " + std::string(path));
    if (!reveals) return std::unexpected("no file manager");
    return {};
  }

  // "open {uri}" and "reveal {path}", in order.
  std::vector<std::string> ops;
  // URIs that no application opens.
  std::set<std::string> refuse;
  // False: no file manager shows a file, nor opens its folder.
  bool reveals = true;
};

}  // namespace vellora::test
