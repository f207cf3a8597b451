/*
 * Drives the HTTPS file server through files rather than calls: the setters write below www(), and
 * requests() reads the log from the spool folder. start() comes first, because until then spool_
 * is empty and www() would be a relative path. ReleaseKey is separate: its constructor makes the
 * key pair through run_tool(), and sign() and public_key() read the files that leaves, so check
 * problem() before using them.
 */
#include "support/update_peer.h"

#include <cstdlib>
#include <fstream>

#include "src/base/base64.h"
#include "support/http_fake_server.h"
#include "support/temp_env.h"

namespace vellora::test {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

std::string run_tool(const std::vector<std::string>& argv, const fs::path& log) {
  ChildProcess p;
  auto spawned = p.spawn(argv, {.log = log});
  if (!spawned) return spawned.error();
  auto status = p.wait_exit(std::chrono::seconds(60));
  // A timeout and a non-zero exit status both fall through to the message with the log's tail.
  if (status && *status == 0) return {};
  return argv[0] + " failed: " + p.log_tail();
}

UpdatePeer::~UpdatePeer() {
  process_.stop();
  if (!spool_.empty()) {
    std::error_code ec;
    fs::remove_all(spool_, ec);
  }
}

std::expected<void, std::string> UpdatePeer::start() {
  auto ports = start_spooled_fake(process_, "update_server.py", "update", spool_, "PORTS ", 1,
                                  std::chrono::seconds(30));
  if (!ports) return std::unexpected(ports.error());
  port_ = (*ports)[0];
  return {};
}

std::string UpdatePeer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void UpdatePeer::put(const std::string& path, const std::string& content) const {
  std::error_code ec;
  // Drops the status set earlier, so that after set_status("a.json", 404) a put("a.json", ...)
  // serves content again. A delay set for the path stays.
  fs::remove(www() / (path + ".status"), ec);
  write(www() / path, content);
}

void UpdatePeer::put_file(const std::string& path, const fs::path& from) const {
  put(path, read_file(from));
}

void UpdatePeer::set_status(const std::string& path, int status) const {
  write(www() / (path + ".status"), std::to_string(status));
}

void UpdatePeer::set_delay(const std::string& path, double seconds) const {
  // The seconds are written as decimal text: 0.5 becomes "0.500000".
  write(www() / (path + ".delay"), std::to_string(seconds));
}

std::string UpdatePeer::requests() const { return read_file(spool_ / "requests.log"); }

ReleaseKey::ReleaseKey() {
  if (!fs::is_directory(dir_.path())) {
    problem_ = "no temporary folder";
    return;
  }
  problem_ = run_tool({"minisign", "-G", "-W", "-f", "-p", (dir_ / "k.pub").string(), "-s",
                       (dir_ / "k.key").string()},
                      dir_ / "minisign.log");
}

std::string ReleaseKey::public_key() const { return base64::encode(read_file(dir_ / "k.pub")); }

std::expected<std::string, std::string> ReleaseKey::sign(const fs::path& file,
                                                         const std::string& trusted_comment,
                                                         bool legacy) const {
  const fs::path sig = dir_ / "last.minisig";
  std::error_code ec;
  // Signatures share one file name, so the previous one is removed and the text read back below
  // comes from this run.
  fs::remove(sig, ec);
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "k.key").string(),
                                   "-m", file.string(), "-x", sig.string(), "-t",
                                   trusted_comment};
  // Position 2 is right after "-S", which gives "minisign -S -l -s ...".
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (auto problem = run_tool(argv, dir_ / "minisign.log"); !problem.empty())
    return std::unexpected(problem);
  return base64::encode(read_file(sig));
}

}  // namespace vellora::test
