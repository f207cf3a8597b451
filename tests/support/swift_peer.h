// A real OpenStack Swift cluster for tests, with a Keystone v3 stand-in in
// front of it, all on 127.0.0.1 high ports in a temporary folder:
//   - one-replica rings of one device, swift.conf and the server
//     configurations (mount_check off, workers = 0) in the folder;
//   - account, container and object servers, and a proxy with bulk,
//     tempauth (account "vellora", user "tester"), slo, dlo,
//     listing_formats and container_quotas, caching in a private memcached;
//     a second such proxy whose tempauth user "short" gets short-lived
//     tokens (the proxies share memcached, so each accepts the other's);
//   - tests/scripts/keystone_fake.py, whose tokens are tempauth tokens of
//     those proxies.
// When the tests run as root the servers run as nobody (setpriv).
//
//   vellora::test::SwiftPeer swift;
//   auto up = swift.start();
//   Connection c = swift.connection("photos");   // or "" for the account
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/connection.h"
#include "support/child_process.h"

namespace vellora::test {

class SwiftPeer {
 public:
  struct Options {
    // Seconds a tempauth token lives: the main proxy's and the second one's,
    // whose tokens the stand-in hands out in its "short" mode.
    int token_life = 86400;
    int short_token_life = 3;
  };

  // The Keystone identity the stand-in accepts.
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "swift pass \xC3\xA9";
  static constexpr const char* kDomain = "Default";
  static constexpr const char* kProject = "vellora";
  static constexpr const char* kRegion = "RegionOne";
  // The proxy's limit of names per bulk deletion.
  static constexpr int kBulkDeleteLimit = 50;
  // The proxy's limit of segments per static large object.
  static constexpr int kMaxManifestSegments = 5;

  SwiftPeer();
  ~SwiftPeer();
  SwiftPeer(const SwiftPeer&) = delete;
  SwiftPeer& operator=(const SwiftPeer&) = delete;

  // Starts everything, or says why it did not come up (with log tails).
  std::expected<void, std::string> start(const Options& options);
  std::expected<void, std::string> start() { return start(Options{}); }
  void stop();

  std::string keystone_url() const;  // http://127.0.0.1:PORT (no /v3)
  std::string proxy_url() const;     // http://127.0.0.1:PORT

  // An "openstack" connection through the stand-in, opening at the container
  // (the account when empty).
  Connection connection(const std::string& container) const {
    return connection_at(keystone_url(), container);
  }
  // The same for a stand-in at keystone_url (a child process of a test).
  static Connection connection_at(const std::string& keystone_url, const std::string& container) {
    Connection c;
    c.id = "swift-peer";
    c.name = "swift";
    c.type = ConnType::OpenStack;
    c.endpoint = keystone_url;
    c.region = kRegion;
    c.access_key = kUser;
    c.bucket = container;
    c.fields = {{"project", kProject}, {"user_domain", kDomain}, {"project_domain", kDomain}};
    return c;
  }

  // Knobs of the stand-in (see keystone_fake.py): the JSON of POST /control,
  // the number of sign-ins so far, and both back to their start.
  std::expected<void, std::string> keystone_control(const std::string& json);
  std::expected<int, std::string> keystone_signins();
  std::expected<void, std::string> keystone_reset();

  // The tails of the servers' logs, for failure messages.
  std::string logs() const;

 private:
  std::filesystem::path state_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t keystone_port_ = 0;
};

}  // namespace vellora::test
