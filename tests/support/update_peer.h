// The update tests' peers: a loopback HTTPS file server
// (tests/scripts/update_server.py, its certificate from a test CA made with
// openssl) that serves the manifest and the archives the test puts in place,
// and release keys and signatures made by Debian's `minisign` (keys without a
// password, -W), each in a temporary folder removed with it.
//
//   vellora::test::UpdatePeer server;
//   ASSERT_TRUE(server.start()) << ...;
//   http::ScopedTrustedCa ca(server.ca_file());
//   server.put("latest.json", R"({"version":"9.0.0", ...})");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_env.h"

namespace vellora::test {

class UpdatePeer {
 public:
  UpdatePeer() = default;
  ~UpdatePeer();
  UpdatePeer(const UpdatePeer&) = delete;
  UpdatePeer& operator=(const UpdatePeer&) = delete;

  std::expected<void, std::string> start();
  void stop() { process_.stop(); }

  // https://127.0.0.1:<port>/<path>
  std::string url(const std::string& path) const;
  std::string ca_file() const { return (spool_ / "ca.pem").string(); }
  std::filesystem::path www() const { return spool_ / "www"; }

  // Serves content (or a copy of a file) at path; answers `status` with no
  // body instead; waits `seconds` before answering.
  void put(const std::string& path, const std::string& content) const;
  void put_file(const std::string& path, const std::filesystem::path& from) const;
  void set_status(const std::string& path, int status) const;
  void set_delay(const std::string& path, double seconds) const;
  // "GET /path" lines, one per request so far.
  std::string requests() const;

 private:
  std::filesystem::path spool_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

// A minisign key pair made with `minisign -G -W`.
class ReleaseKey {
 public:
  ReleaseKey();
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  // Empty when the key pair was made, else why not.
  const std::string& problem() const { return problem_; }
  // Base64 of the public-key file, as the built-in context carries it.
  std::string public_key() const;
  // Base64 of the signature file of `file`, as the manifest carries it, made
  // with `minisign -S` (-l for the legacy form) and the trusted comment.
  std::expected<std::string, std::string> sign(const std::filesystem::path& file,
                                               const std::string& trusted_comment,
                                               bool legacy = false) const;

 private:
  TempDir dir_;
  std::string problem_;
};

// Runs a program to its end (at most 60 s): empty on exit status 0, else its
// output's tail.
std::string run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log);

}  // namespace vellora::test
