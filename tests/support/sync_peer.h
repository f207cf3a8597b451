// The fake sync server (tests/scripts/fake_sync_server.py) as a test peer, on
// 127.0.0.1 with its state in a private folder; it can stop and start again
// on the same port with the same state.
//
//   vellora::test::SyncPeer sync;
//   auto base = sync.start();              // "http://127.0.0.1:PORT/api/v1/"
//   sync.test_call("POST", "script", R"({"path":"api/v1/vault","status":503})");
//   ...                                    // stopped by the destructor
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "support/child_process.h"

namespace vellora::test {

class SyncPeer {
 public:
  SyncPeer() = default;
  ~SyncPeer();
  SyncPeer(const SyncPeer&) = delete;
  SyncPeer& operator=(const SyncPeer&) = delete;

  // Starts the fake (again on the port it had, keeping its state, when it ran
  // before). The base URL or why it did not come up. max_blob: the vault
  // size limit of a fresh state (0: the server's default).
  std::expected<std::string, std::string> start(std::uint64_t max_blob = 0);
  void stop() { process_.stop(); }

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // A call to one of the fake's /_test/ routes: status and body text.
  std::pair<int, std::string> test_call(const std::string& method, const std::string& route,
                                        const std::string& json_body = {}) const;

 private:
  std::filesystem::path state_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
