// The Dropbox and OAuth fake (tests/scripts/dropbox_fake_server.py) as a test
// peer on two 127.0.0.1 ports of the system's choice (API and content), its
// file bodies in a temporary folder removed with it.
//
//   vellora::test::DropboxPeer dropbox;
//   ASSERT_TRUE(dropbox.start()) << ...;
//   backend::ScopedApiBases bases(dropbox.bases());
//   dropbox.control("knobs?drop_cursor=1");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "src/storage/api_bases.h"
#include "support/child_process.h"

namespace vellora::test {

class DropboxPeer {
 public:
  DropboxPeer() = default;
  ~DropboxPeer();
  DropboxPeer(const DropboxPeer&) = delete;
  DropboxPeer& operator=(const DropboxPeer&) = delete;

  std::expected<void, std::string> start();
  void stop() { process_.stop(); }

  // "http://127.0.0.1:PORT" of the API host and of the content host.
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(api_port_); }
  std::string content_url() const { return "http://127.0.0.1:" + std::to_string(content_port_); }
  // Every base at the API port but the content base at the content port
  // (inline: the launchers' library does not link the storage layer).
  backend::ApiBases bases() const {
    backend::ApiBases b = backend::all_at(api_url());
    b.dropbox_content = content_url();
    return b;
  }
  // GET /_control/<op_and_query> on the API port: the body, or why it failed.
  std::expected<std::string, std::string> control(const std::string& op_and_query) const;

 private:
  std::filesystem::path spool_;
  ChildProcess process_;
  std::uint16_t api_port_ = 0;
  std::uint16_t content_port_ = 0;
};

}  // namespace vellora::test
