// A private X server (Xvfb) for tests of the desktop program: it picks a free
// display number itself, listens on no TCP port, and is stopped by the
// destructor.
//
//   vellora::test::XvfbPeer x;
//   auto display = x.start();   // ":N", the value for DISPLAY
#pragma once

#include <expected>
#include <string>

#include "support/child_process.h"
#include "support/temp_env.h"

namespace vellora::test {

class XvfbPeer {
 public:
  XvfbPeer() = default;
  ~XvfbPeer() { stop(); }
  XvfbPeer(const XvfbPeer&) = delete;
  XvfbPeer& operator=(const XvfbPeer&) = delete;

  std::expected<std::string, std::string> start(int width = 1280, int height = 800);
  void stop() { process_.stop(); }
  const std::string& display() const { return display_; }

 private:
  TempDir dir_;
  ChildProcess process_;
  std::string display_;
};

}  // namespace vellora::test
